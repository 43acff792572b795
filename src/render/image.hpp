#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace wrenlet {

// A decoded picture: straight (not premultiplied) 8-bit RGBA, rows top-down.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Pictures wider or taller than this are refused from their header, before decoding. Covers
// are shown at 64 x 64 and sampled on a 24 x 24 grid; real ones are at most a few thousand
// pixels a side, and 4096 x 4096 still decodes in 64 MiB.
inline constexpr int max_image_side = 4096;

inline bool too_large_to_decode(int width, int height) { return width > max_image_side || height > max_image_side; }

enum class ImageFormat { Png, Jpeg, Webp, Unknown };

// Recognises the format from the content, not from a name.
ImageFormat sniff_image_format(std::string_view bytes);

// Decodes PNG, JPEG or WebP into RGBA.
Result<RgbaImage> decode_image(std::string_view bytes);

// WebP, decoded by the platform's decoder.
Result<RgbaImage> decode_webp(std::string_view bytes);

}  // namespace wrenlet
