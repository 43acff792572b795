/*
 * Carries out the same file operations with the wide-character Windows calls, so names outside the
 * ANSI code page work. A failed call's code is fetched with GetLastError before other calls can
 * replace it and becomes UTF-8 text through windows_error_text. WritableFile keeps its handle as
 * an integer, with INVALID_HANDLE_VALUE for "none", and write_file_synced takes it through create,
 * write, flush and close. The readers hold theirs in Handle, which closes it on each way out. Byte
 * counts passed to the system are 32 bits wide, so long reads and writes go in pieces.
 */
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "util/file_ops.hpp"
#include "util/handle_windows.hpp"

namespace wrenlet::fs {
namespace {

// The system's own message for a Windows error code, as UTF-8, "(os error N)" after it.
std::string windows_error_text(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, hence the cast of a pointer to the pointer; LocalFree must release it.
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 alone, since no arguments are
    // given for them.
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length > 0 && message) {
        // The first call only measures the UTF-8 size and the second fills the string. The length
        // is passed explicitly, so no terminating zero is counted or written.
        const int size = WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), size, nullptr, nullptr);
    }
    if (message) LocalFree(message);
    // System messages end in a full stop and a line break, which would split the line: "Access is
    // denied." with its line break becomes "Access is denied (os error 5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "unknown error";
    return fmt::format("{} (os error {})", text, code);
}

// Must come directly after the failed call, as later system calls may set a new code.
std::string last_error() { return windows_error_text(GetLastError()); }

// The class stores an integer so that its header does not need windows.h; this turns it back for
// the system calls.
HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

// Folders under the user's profile already admit only the user (and administrators).
Result<void> make_private_directory(const std::filesystem::path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return {};
    // Saved before is_directory runs, which makes system calls of its own and may replace the
    // code. An existing folder counts as success, an existing file at the path does not.
    const DWORD error = GetLastError();
    std::error_code ec;
    if (error == ERROR_ALREADY_EXISTS && std::filesystem::is_directory(path, ec)) return {};
    return fail(windows_error_text(error));
}

// The share mode of 0 keeps other programs from opening the file until it is closed. `owner_only`
// has no effect here: with no security attributes given, access follows from the folder the file
// is created in.
Result<WritableFile> WritableFile::create(const std::filesystem::path& path, bool /*owner_only*/) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the path is replaced, never followed.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(last_error());
    return WritableFile(reinterpret_cast<std::intptr_t>(handle));
}

Result<WritableFile> WritableFile::append(const std::filesystem::path& path, bool /*owner_only*/) {
    // GENERIC_WRITE, which FlushFileBuffers asks for, and the position at the end: the callers
    // are the file's only writer.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(last_error());
    // Owns the handle before the seek, so a failed seek closes it again. The position is set just
    // once; each write then moves it on, which is right only while nobody else appends.
    // FILE_SHARE_READ lets others read the file meanwhile.
    WritableFile file(reinterpret_cast<std::intptr_t>(handle));
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_END)) return fail(last_error());
    return file;
}

// The moved-from object is left with INVALID_HANDLE_VALUE, which close() skips, so the handle is
// closed once only.
WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {}

// Closes the file held so far and drops any error from that; call close() first where the error
// matters. The self-check keeps an object assigned to itself from closing its own file.
WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE));
    }
    return *this;
}

WritableFile::~WritableFile() { (void)close(); }

Result<void> WritableFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so at most 1 GiB goes at a time: 2.5 GiB are offered as
        // 1, 1 and 0.5 GiB. Casting the whole size instead would cut off its upper bits.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) return fail(last_error());
        // Moves on by what was really written, not by what was offered.
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> WritableFile::sync() {
    if (!FlushFileBuffers(as_handle(handle_))) return fail(last_error());
    return {};
}

// Uses the full flush, which covers at least what is asked for.
Result<void> WritableFile::sync_data() { return sync(); }

// Clears the stored handle before closing, so the destructor or a second call does not close it
// again, even after a failure. A handle value can be reused by the system for something else.
Result<void> WritableFile::close() {
    if (as_handle(handle_) == INVALID_HANDLE_VALUE) return {};
    const HANDLE handle = as_handle(std::exchange(handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)));
    if (!CloseHandle(handle)) return fail(last_error());
    return {};
}

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
    auto file = WritableFile::create(path, owner_only);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(bytes); !written) return written;
    if (auto synced = file->sync(); !synced) return synced;
    // Closed explicitly so that an error is returned; after an earlier failure the destructor
    // closes the file, which may be left partly written.
    return file->close();
}

// MOVEFILE_WRITE_THROUGH makes the rename itself durable; there is no folder to sync.
Result<void> sync_directory(const std::filesystem::path&) { return {}; }

std::expected<void, ReplaceFailure> replace_file_once(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which would not replace the target in one step.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    // These codes are what a rename gets while another program has one of the files open or
    // locked, so the caller can wait and try again; other codes are reported as final.
    const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    return std::unexpected(ReplaceFailure{windows_error_text(code), held});
}

// Shares reading, writing and deleting, so this read does not stop others from changing, renaming
// or removing the file meanwhile. The size may therefore be out of date by the time the bytes are
// read, which the loop below allows for.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const auto os_failure = [](DWORD code) {
        return std::unexpected(ReadError{ReadError::Kind::os_error, windows_error_text(code)});
    };
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open, so that it is told apart from a file.
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return os_failure(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return os_failure(GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return std::unexpected(ReadError{ReadError::Kind::not_regular, windows_error_text(ERROR_DIRECTORY)});
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(ReadError{ReadError::Kind::not_regular, "not a regular file"});
    }
    // The size comes in two 32-bit halves: a high half of 1 and a low half of 0 make 4 GiB. The
    // cast must come before the shift, or the upper half would be lost.
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const auto too_large = [&] {
        return std::unexpected(ReadError{ReadError::Kind::too_large, fmt::format("file larger than {} bytes", max_bytes)});
    };
    if (size > max_bytes) return too_large();
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    for (;;) {
        // A full buffer does not prove the end of the file. Below the limit it grows and reading
        // goes on; at the limit a single byte is read aside, and only if there is none does the
        // content fit.
        if (filled == bytes.size()) {
            if (bytes.size() >= max_bytes) {
                char probe = 0;
                DWORD n = 0;
                if (!ReadFile(file.get(), &probe, 1, &n, nullptr)) return os_failure(GetLastError());
                if (n == 0) break;
                return too_large();
            }
            bytes.resize(std::min<std::uint64_t>(max_bytes, bytes.size() + 4096 + bytes.size() / 2));
        }
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        if (!ReadFile(file.get(), bytes.data() + filled, want, &n, nullptr)) return os_failure(GetLastError());
        if (n == 0) break;
        filled += n;
    }
    // Cuts off the unused zero bytes, left by growing or by a file that shrank after its size was
    // taken.
    bytes.resize(filled);
    return bytes;
}

std::string system_error_text(int code) { return windows_error_text(static_cast<DWORD>(code)); }

std::optional<std::filesystem::path> environment_path(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // names are ASCII
    // Asked with no buffer, the call returns the size needed including the terminating zero: 0
    // when unset, 1 when empty, so both give nothing.
    const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (needed <= 1) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), needed);
    // On success the length excludes the terminating zero: a value of 4 characters needs 5 and
    // returns 4. A result of `needed` or more means the variable grew between the two calls, and 0
    // that it went away or is now empty.
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    return std::filesystem::path(value);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

Result<std::filesystem::path> current_exe() {
    // Long paths: grow the buffer until the whole path fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(last_error());
        // A cut-off path returns the full buffer size, so only a smaller length proves that the
        // whole path fitted.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // The buffer doubles from 260 through 520 and so on to 33280, the first size past this
        // bound; if the path does not fit there, the loop ends with an error.
        if (buffer.size() >= 32768) return fail(windows_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(windows_error_text(GetLastError()));
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return fail("not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return fail(windows_error_text(GetLastError()));
    // Windows cannot map a file of size 0, so it gets its own message before the attempt.
    if (size.QuadPart == 0) return fail("empty file");
    // The view keeps the mapping, and the mapping the file, open after their handles close.
    Handle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.valid()) return fail(windows_error_text(GetLastError()));
    // Offset 0 and length 0 map the file from its start to its end.
    void* data = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (!data) return fail(windows_error_text(GetLastError()));
    return MappedFile(data, static_cast<std::size_t>(size.QuadPart));
}

MappedFile::~MappedFile() {
    // Null marks a moved-from object. The view is released by its address alone, without the size.
    if (data_) UnmapViewOfFile(data_);
}

}  // namespace wrenlet::fs
