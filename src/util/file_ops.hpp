#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

// The few file operations that differ between platforms. Errors are the operating system's
// own text; callers add their prefix and path.
namespace wrenlet::fs {

// "{message} (os error {code})", the way errors from the operating system are shown.
std::string os_error_text(const std::error_code& error);

// Creates `path` and any missing parents. Folders this call creates are private to the user
// where the platform has such a notion.
Result<void> create_private_directories(const std::filesystem::path& path);

// Creates or truncates `path`, writes `bytes` and flushes them to the disk before returning.
// `owner_only` restricts the new file to the user. Symbolic links are not followed.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                               bool owner_only);

// Flushes a folder's entries (a rename inside it) to disk; a no-op where not needed.
Result<void> sync_directory(const std::filesystem::path& path);

// Renames `from` over `to`, replacing it atomically.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

std::uint32_t process_id();

// The full path of the running executable.
Result<std::filesystem::path> current_exe();

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace wrenlet::fs
