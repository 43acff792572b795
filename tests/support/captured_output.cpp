/*
 * Diverts standard output or error to a file by swapping the descriptor underneath stdio, and
 * swaps it back to collect the text. Working on descriptors means that output written past stdio
 * is caught too. Each descriptor has one slot, filled by start, read by peek and emptied by
 * finish, so captures do not nest and a call out of turn throws.
 */
#include "support/captured_output.hpp"

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet::testing {
namespace {

struct Capture {
    // A duplicate of the original descriptor, kept open so that finish can put it back.
    int saved = -1;
    std::filesystem::path file;
};

std::optional<Capture> captures[3];

void start(int fd) {
    if (captures[fd]) throw std::logic_error("output already captured");
    // Text buffered before the capture must reach the old target, not the file.
    std::fflush(nullptr);
    Capture capture;
    capture.file = std::filesystem::temp_directory_path() /
                   ("wrenlet-captured-" + std::to_string(fs::process_id()) + "-" + std::to_string(fd) + ".txt");
#if defined(_WIN32)
    const int into = ::_wopen(capture.file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int into = ::open(capture.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
    if (into < 0) throw std::runtime_error("cannot create " + fs::path_to_utf8(capture.file));
    capture.saved = ::dup(fd);
    ::dup2(into, fd);
    ::close(into);
    captures[fd] = std::move(capture);
}

std::string peek(int fd) {
    if (!captures[fd]) throw std::logic_error("output not captured");
    std::fflush(nullptr);
    return read_text(captures[fd]->file);
}

std::string finish(int fd) {
    if (!captures[fd]) throw std::logic_error("output not captured");
    // Buffered output has to go out while the descriptor still points at the file.
    std::fflush(nullptr);
    const Capture capture = std::move(*captures[fd]);
    captures[fd].reset();
    ::dup2(capture.saved, fd);
    ::close(capture.saved);
    std::string text = read_text(capture.file);
    std::error_code ignored;
    std::filesystem::remove(capture.file, ignored);
    return text;
}

}  // namespace

void capture_stdout() { start(1); }
std::string captured_stdout() { return finish(1); }
std::string peek_stdout() { return peek(1); }
void capture_stderr() { start(2); }
std::string captured_stderr() { return finish(2); }

}  // namespace wrenlet::testing
