#include <vector>

#include "util/random_bytes.hpp"

namespace wrenlet {

Result<std::string> random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (auto filled = random_bytes(raw); !filled) return fail(filled.error());
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (const unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace wrenlet
