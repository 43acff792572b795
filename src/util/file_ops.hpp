#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <utility>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

// The few file operations that differ between platforms. Errors are the operating system's
// own text; callers add their prefix and path.
namespace wrenlet::fs {

// A path made from UTF-8 text, and a path as UTF-8 text. The narrow std::string forms of
// std::filesystem::path use the ANSI code page on Windows, which turns every name outside it
// (a Cyrillic profile, a CJK folder) into a file that is not found; these never do.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// "{message} (os error {code})", the way errors from the operating system are shown.
std::string os_error_text(const std::error_code& error);

// The same for an error code of the system's own calls and sockets (errno on Linux, a Windows
// error or Winsock code on Windows), with the system's own message.
std::string system_error_text(int code);

// Creates `path` and any missing parents. Folders this call creates are private to the user
// where the platform has such a notion.
Result<void> create_private_directories(const std::filesystem::path& path);

// The system's part of the above: makes the one folder `path` (its parent exists), readable by
// the user only; fine when a folder is already there.
Result<void> make_private_directory(const std::filesystem::path& path);

// A file opened for writing; closed when the object goes.
class WritableFile {
public:
    // Creates or truncates `path` without following a symbolic link there. `owner_only`
    // restricts the file to the user.
    static Result<WritableFile> create(const std::filesystem::path& path, bool owner_only);
    // Opens `path` at its end for appending, creating it when missing, without following a
    // symbolic link there. For a file with one writer at a time.
    static Result<WritableFile> append(const std::filesystem::path& path, bool owner_only);

    WritableFile(WritableFile&& other) noexcept;
    WritableFile& operator=(WritableFile&& other) noexcept;
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;
    ~WritableFile();

    Result<void> write_all(std::string_view bytes);
    // Flushes the file's data to the disk.
    Result<void> sync();
    // Flushes the file's data and its size, not the rest of its metadata (cheaper than sync).
    Result<void> sync_data();
    Result<void> close();

private:
    explicit WritableFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

// Whether there is an entry at `path`: `entry_exists` looks at a symbolic link itself,
// `target_exists` at what it leads to. Only "not found" is absence; any other failure to read
// the entry (no access, an I/O error, a file being deleted) is an error, never "absent": the
// callers would otherwise start from nothing and write over what is there.
Result<bool> entry_exists(const std::filesystem::path& path);
Result<bool> target_exists(const std::filesystem::path& path);

// Lists the names of the entries in a folder (empty when it cannot be read).
std::vector<std::string> list_directory(const std::filesystem::path& path);

// Creates or truncates `path`, writes `bytes` and flushes them to the disk before returning.
// `owner_only` restricts the new file to the user. Symbolic links are not followed.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                               bool owner_only);

// Replaces `path` with `bytes` through the synced sibling `temp` renamed over it, so a crash or
// power cut leaves the old content or the new, never half of one. The sibling is removed when
// the replacement fails; the folder is synced afterwards on a best-effort basis.
Result<void> replace_file_atomically(const std::filesystem::path& path, const std::filesystem::path& temp,
                                     std::string_view bytes, bool owner_only);

// Flushes a folder's entries (a rename inside it) to disk; a no-op where not needed.
Result<void> sync_directory(const std::filesystem::path& path);

// Renames `from` over `to`, replacing it atomically. A file another program holds for a moment
// (a virus scanner reading what was just written, an indexer) is waited for: tried again for up
// to two seconds with short waits, the retries counted in the log.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// One try of the above: the failure's text, and whether another program holds one of the files
// (Windows refuses to rename a file opened without delete sharing; Linux never does).
struct ReplaceFailure {
    std::string text;
    bool held = false;
};
std::expected<void, ReplaceFailure> replace_file_once(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

std::uint32_t process_id();

// The value of an environment variable as a path, read in the system's own encoding (UTF-16 on
// Windows, so a profile folder with any name works); nothing when unset or empty.
std::optional<std::filesystem::path> environment_path(const char* name);

// The full path of the running executable.
Result<std::filesystem::path> current_exe();

// The program's path from what the link to the running executable reads. A file replaced
// while it runs (a package upgrade) reads "<path> (deleted)" on Linux; the program is then the
// new file at <path>, so the mark goes unless a file by the marked name really exists.
std::filesystem::path without_deleted_mark(const std::filesystem::path& link_target, bool marked_name_exists);

// Why a whole-file read failed. Callers that keep their own files treat something that is not
// a regular file, or is larger than any file they write, like a damaged file.
struct ReadError {
    enum class Kind { os_error, not_regular, too_large };
    Kind kind = Kind::os_error;
    std::string text;
};

// Reads a whole regular file of at most `max_bytes`. Never blocks on a named pipe or device
// at `path` and never throws; a folder is `not_regular` with the system's "Is a directory" text.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes);

inline constexpr std::uint64_t default_read_limit = 64ull << 20;

// read_regular_file with the failure as its text.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes = default_read_limit);

// A regular file's bytes mapped read-only into memory: its pages are read when first touched,
// so a large file (a font collection) costs nothing until used. Move-only; unmapped on
// destruction.
class MappedFile {
public:
    static Result<MappedFile> open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    MappedFile& operator=(MappedFile&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace wrenlet::fs
