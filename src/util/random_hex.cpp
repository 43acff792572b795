/*
 * Draws raw bytes, then encodes each as two digits, so 16 bytes give 32 characters.
 */
#include <vector>

#include "util/random_bytes.hpp"
#include "util/text.hpp"

namespace wrenlet {

Result<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (auto filled = random_bytes(raw); !filled) return fail(filled.error());
    return text::lower_hex(raw);
}

}  // namespace wrenlet
