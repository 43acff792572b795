/*
 * Keeps a size-capped log as a current file and one older copy. append() drives the rest: it opens
 * the file when none is held, rotates if the new bytes would pass the limit, then writes them and
 * adds them to size_. An empty file_ makes the next append() open again, which is how a failed
 * step is retried.
 */
#include "util/log_file.hpp"

#include <system_error>

namespace wrenlet {

LogFile::LogFile(std::filesystem::path folder, std::uint64_t max_bytes)
    : folder_(std::move(folder)), path_(folder_ / "wrenlet_popup.log"), max_bytes_(max_bytes) {}

std::filesystem::path LogFile::older_path() const { return folder_ / "wrenlet_popup.log.1"; }

Result<void> LogFile::open() {
    if (auto made = fs::create_private_directories(folder_); !made) return fail(made.error());
    auto opened = fs::WritableFile::append(path_, true);
    if (!opened) return fail(opened.error());
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    // Bytes left by earlier runs count towards the limit; a size that cannot be read counts as 0.
    size_ = ec ? 0 : size;
    file_.emplace(std::move(*opened));
    return {};
}

Result<void> LogFile::rotate() {
    if (file_) {
        (void)file_->close();
        // Emptied before the move, so if that fails the next append() reopens path_ and tries to
        // rotate again.
        file_.reset();
    }
    if (auto moved = fs::replace_file(path_, older_path()); !moved) return fail(moved.error());
    size_ = 0;
    return open();
}

Result<void> LogFile::append(std::string_view bytes) {
    if (!file_) {
        if (auto opened = open(); !opened) return opened;
    }
    // A line longer than the whole file still goes in, alone.
    if (size_ > 0 && size_ + bytes.size() > max_bytes_) {
        // With a limit of 1,048,576, a file of 1,048,500 bytes is rotated before 100 more go in.
        if (auto rotated = rotate(); !rotated) return rotated;
    }
    if (auto written = file_->write_all(bytes); !written) {
        // Reopened at the next line: the folder may have been removed under us.
        file_.reset();
        return written;
    }
    size_ += bytes.size();
    return {};
}

Result<std::filesystem::path> log_dir() {
    constexpr const char* app_folder = "wrenlet_popup";
    // A relative path is passed over as if the variable were unset.
    if (auto local = fs::environment_path("LOCALAPPDATA"); local && local->is_absolute()) return *local / app_folder;
#if !defined(_WIN32)
    if (auto state = fs::environment_path("XDG_STATE_HOME"); state && state->is_absolute()) return *state / app_folder;
    if (auto home = fs::environment_path("HOME"); home && home->is_absolute()) {
        return *home / ".local" / "state" / app_folder;
    }
#endif
    return fail("no folder for the log: neither LOCALAPPDATA nor a home folder is set");
}

}  // namespace wrenlet
