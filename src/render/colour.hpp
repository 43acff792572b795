#pragma once

#include <cstdint>

namespace wrenlet {

// An opaque colour, 8 bits per channel.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

}  // namespace wrenlet
