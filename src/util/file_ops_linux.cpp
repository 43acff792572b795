/*
 * Carries out the file operations with POSIX calls and turns a failure into text from errno right
 * where the call fails, before another call can change it. Writing goes through WritableFile,
 * which owns one descriptor and uses -1 for "none"; write_file_synced takes it through create,
 * write, flush and close in that order. The readers open first and then examine the open
 * descriptor with fstat, so what was checked is what gets read or mapped, even if the path is
 * switched in between.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/fd_linux.hpp"
#include "util/file_ops.hpp"

namespace wrenlet::fs {
namespace {

using wrenlet::Fd;

// Reads errno at the moment of the call, so it has to come directly after the failed system call.
std::string last_error() { return os_error_text(std::error_code(errno, std::generic_category())); }

}  // namespace

Result<void> make_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    // Kept aside because is_directory makes system calls of its own, which may overwrite errno;
    // the error reported is the one from mkdir.
    const int mkdir_error = errno;
    // Lost a race with another creator: fine as long as a folder is there now.
    std::error_code ec;
    if (mkdir_error == EEXIST && std::filesystem::is_directory(path, ec)) return {};
    return fail(os_error_text(std::error_code(mkdir_error, std::generic_category())));
}

Result<WritableFile> WritableFile::create(const std::filesystem::path& path, bool owner_only) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          owner_only ? 0600 : 0644);
    if (fd < 0) return fail(last_error());
    // Takes ownership before fchmod, so the descriptor is closed if that fails. The error text is
    // built before the destructor runs, so closing cannot change it.
    WritableFile file(fd);
    // An existing file keeps its old mode through O_TRUNC; narrow it as asked.
    if (owner_only && ::fchmod(fd, 0600) != 0) return fail(last_error());
    return file;
}

Result<WritableFile> WritableFile::append(const std::filesystem::path& path, bool owner_only) {
    // O_APPEND makes the kernel move to the end of the file at each write, so no seek is needed
    // here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          owner_only ? 0600 : 0644);
    if (fd < 0) return fail(last_error());
    return WritableFile(fd);
}

// The moved-from object is left with -1, which close() ignores, so the descriptor is closed once
// only.
WritableFile::WritableFile(WritableFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

// Closes the file held so far, dropping any error from that; a caller who needs to know must call
// close() first. Without the self-check, assigning a file to itself would close it.
WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

WritableFile::~WritableFile() { (void)close(); }

// write may accept fewer bytes than asked, so the loop goes on from where it stopped: of 10 bytes
// with 6 taken, the next call offers the last 4. A signal before anything was written (EINTR) just
// repeats the call. After a failure part of the bytes may already be in the file.
Result<void> WritableFile::write_all(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> WritableFile::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return fail(last_error());
    return {};
}

Result<void> WritableFile::sync_data() {
    if (::fdatasync(static_cast<int>(handle_)) != 0) return fail(last_error());
    return {};
}

// The handle is set to -1 before the result is looked at, so a failed close is not repeated: Linux
// frees the descriptor even then, and a second try could close a file opened since by another
// thread. Closing twice is harmless and succeeds.
Result<void> WritableFile::close() {
    if (handle_ < 0) return {};
    if (::close(static_cast<int>(std::exchange(handle_, -1))) != 0) return fail(last_error());
    return {};
}

// Closes explicitly at the end so that an error from close is returned; on the early returns the
// destructor closes the file and its result is lost. A failure can leave a partly written file at
// the path.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                               bool owner_only) {
    auto file = WritableFile::create(path, owner_only);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(bytes); !written) return written;
    if (auto synced = file->sync(); !synced) return synced;
    return file->close();
}

Result<void> sync_directory(const std::filesystem::path& path) {
    // O_DIRECTORY makes the open fail when the path is not a folder. A folder can be synced
    // through a read-only descriptor.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(last_error());
    if (::fsync(fd.get()) != 0) return fail(last_error());
    return {};
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes) {
    const auto os_failure = [](int code) {
        return std::unexpected(ReadError{ReadError::Kind::os_error,
                                         os_error_text(std::error_code(code, std::generic_category()))});
    };
    // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer for ever.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return os_failure(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
    if (S_ISDIR(info.st_mode)) {
        return std::unexpected(ReadError{ReadError::Kind::not_regular,
                                         os_error_text(std::error_code(EISDIR, std::generic_category()))});
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected(ReadError{ReadError::Kind::not_regular, "not a regular file"});
    const auto too_large = [&] {
        return std::unexpected(
            ReadError{ReadError::Kind::too_large, fmt::format("file larger than {} bytes", max_bytes)});
    };
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large();

    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // Reads until read returns 0 rather than trusting the size from fstat. A file of 1000 bytes
    // fills the buffer, which then grows to 1000 + 4096 + 500 = 5596; the next read returns 0 and
    // the string is cut back to 1000.
    for (;;) {
        if (filled == bytes.size()) {
            // The file may have grown since fstat; read on, within the limit.
            if (bytes.size() >= max_bytes) {
                // The buffer is at the limit and full, so one byte is read aside: end of file
                // means the content fits exactly, a byte means it is too large.
                char probe = 0;
                const ssize_t n = ::read(fd.get(), &probe, 1);
                if (n == 0) break;
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return os_failure(errno);
                return too_large();
            }
            // Growing by half plus 4096 keeps the number of reads low and also gets an empty
            // buffer started; the cap keeps it from passing max_bytes.
            bytes.resize(std::min<std::uint64_t>(max_bytes, bytes.size() + 4096 + bytes.size() / 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        filled += static_cast<std::size_t>(n);
    }
    // Drops the zero bytes past what was read, which are there after growing or when the file
    // shrank since fstat.
    bytes.resize(filled);
    return bytes;
}

std::expected<void, ReplaceFailure> replace_file_once(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
    std::error_code ec;
    // The rename replaces an existing file at `to` in one step; both paths must be on the same
    // file system. `held` stays false, as an open file does not stop a rename here.
    std::filesystem::rename(from, to, ec);
    if (ec) return std::unexpected(ReplaceFailure{os_error_text(ec), false});
    return {};
}

std::string system_error_text(int code) { return os_error_text(std::error_code(code, std::generic_category())); }

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    // The path copies the text, so it stays valid if the environment changes later.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(os_error_text(ec));
    std::error_code ignored;
    // If the check itself fails, exists gives false and the marked name counts as missing.
    return without_deleted_mark(path, std::filesystem::exists(path, ignored));
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a named pipe, which the S_ISREG check then turns
    // down.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fail(os_error_text(std::error_code(errno, std::generic_category())));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(std::error_code(errno, std::generic_category())));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    // mmap refuses a length of 0, so an empty file gets its own message.
    if (info.st_size == 0) return fail("empty file");
    void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return fail(os_error_text(std::error_code(errno, std::generic_category())));
    // The mapping stays valid once the descriptor is closed; the object must keep the exact size,
    // which munmap needs.
    return MappedFile(data, static_cast<std::size_t>(info.st_size));
}

MappedFile::~MappedFile() {
    // Null marks a moved-from object, which has nothing to unmap.
    if (data_) ::munmap(data_, size_);
}

}  // namespace wrenlet::fs
