#include "util/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace wrenlet::log {
namespace {

std::mutex& output_lock() {
    static std::mutex lock;
    return lock;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::lock_guard guard(output_lock());
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

}  // namespace

void out(std::string_view line) { write_line(stdout, line); }
void err(std::string_view line) { write_line(stderr, line); }

}  // namespace wrenlet::log
