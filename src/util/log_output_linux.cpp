#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "util/log_output.hpp"

namespace wrenlet::log::output {
namespace {

int fd_of(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool ready_for(Stream stream, std::size_t bytes) {
    const int fd = fd_of(stream);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return true;  // closed: writing fails at once, it never waits
    if (S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && !::isatty(fd))) return true;
    // A pipe, socket or terminal that reports room takes up to PIPE_BUF bytes without waiting.
    if (bytes > PIPE_BUF) return false;
    pollfd watched{fd, POLLOUT, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLOUT) != 0;
}

void write_all(Stream stream, std::string_view bytes) {
    const int fd = fd_of(stream);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace wrenlet::log::output
