#include <fmt/format.h>


#include "util/file_ops.hpp"

#include <algorithm>
#include <exception>
#include <chrono>
#include <thread>

#include "util/log.hpp"

namespace wrenlet::fs {

std::string os_error_text(const std::error_code& error) {
    // The C++ library's own text of a system error is in the ANSI code page under MinGW (a
    // Russian Windows gives Windows-1251 bytes in a UTF-8 log); the system's text is asked for
    // in UTF-16 instead.
    if (error.category() == std::system_category() && error.value() != 0) return system_error_text(error.value());
    return fmt::format("{} (os error {})", error.message(), error.value());
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

Result<void> create_private_directories(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto parent = create_private_directories(path.parent_path()); !parent) return parent;
    }
    return make_private_directory(path);
}

std::filesystem::path without_deleted_mark(const std::filesystem::path& link_target, bool marked_name_exists) {
    constexpr std::string_view mark = " (deleted)";
    const std::string text = path_to_utf8(link_target);
    if (marked_name_exists || !text.ends_with(mark) || text.size() == mark.size()) return link_target;
    return path_from_utf8(text.substr(0, text.size() - mark.size()));
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 2s;
    std::chrono::milliseconds wait = 10ms;
    for (int retries = 0;; ++retries) {
        auto done = replace_file_once(from, to);
        if (done) {
            if (retries > 0) {
                log::out(fmt::format("[FILES] {} replaced after {} retries: another program held it", path_to_utf8(to),
                                     retries));
            }
            return {};
        }
        if (!done.error().held || std::chrono::steady_clock::now() + wait > until) {
            if (retries > 0) {
                log::err(fmt::format("[FILES] {} not replaced after {} retries: another program holds it",
                                     path_to_utf8(to), retries));
            }
            return fail(done.error().text);
        }
        std::this_thread::sleep_for(wait);
        wait = std::min(wait * 2, std::chrono::milliseconds(200));
    }
}

Result<void> replace_file_atomically(const std::filesystem::path& path, const std::filesystem::path& temp,
                                     std::string_view bytes, bool owner_only) {
    auto replaced = write_file_synced(temp, bytes, owner_only);
    if (replaced) replaced = replace_file(temp, path);
    if (!replaced) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return replaced;
    }
    // The new content is on disk; syncing the folder entry only makes the rename survive a
    // power cut, so a failure here does not undo a successful replacement.
    (void)sync_directory(path.parent_path());
    return {};
}

namespace {

// The library reports "not found" both as the status's type and, with it, an error code.
Result<bool> exists_in(std::filesystem::file_status status, const std::error_code& error) {
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (error) return fail(os_error_text(error));
    return true;
}

}  // namespace

Result<bool> entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    return exists_in(status, error);
}

Result<bool> target_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return exists_in(status, error);
}

std::vector<std::string> list_directory(const std::filesystem::path& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A Windows name need not be valid UTF-16 (a lone surrogate left by some program in
        // %TEMP%): it has no UTF-8 form, and nothing of ours is named so. Skipped.
        try {
            names.push_back(path_to_utf8(it->path().filename()));
        } catch (const std::exception&) {
        }
    }
    return names;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = read_regular_file(path, max_bytes);
    if (!bytes) return fail(std::move(bytes.error().text));
    return std::move(*bytes);
}

}  // namespace wrenlet::fs
