/*
 * Fills the span by calling getrandom until nothing is left, because one call may return fewer
 * bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "util/file_ops.hpp"
#include "util/random_bytes.hpp"

namespace wrenlet {

Result<void> random_bytes(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("random source error: " + fs::system_error_text(errno));
        // If 256 of 300 bytes arrive, the next call asks for the remaining 44.
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace wrenlet
