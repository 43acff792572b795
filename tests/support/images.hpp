#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "popup/popup_request.hpp"

namespace wrenlet::testing {

// RGBA of the pixel at (x, y).
using PixelFn = std::function<std::array<std::uint8_t, 4>(int x, int y)>;

std::string encode_png(int width, int height, const PixelFn& pixel);
std::string encode_jpeg(int width, int height, const PixelFn& pixel);
std::string encode_webp_lossless(int width, int height, const PixelFn& pixel);

inline PixelFn solid(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return [=](int, int) { return std::array<std::uint8_t, 4>{r, g, b, a}; };
}

}  // namespace wrenlet::testing
