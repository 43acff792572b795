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

// Pictures whose decoded pixels would need more memory than this are refused before decoding.
inline constexpr std::uint64_t max_decoded_bytes = 512ull * 1024 * 1024;

enum class ImageFormat { Png, Jpeg, Webp, Unknown };

// Recognises the format from the content, not from a name.
ImageFormat sniff_image_format(std::string_view bytes);

// Decodes PNG, JPEG or WebP into RGBA.
Result<RgbaImage> decode_image(std::string_view bytes);

// WebP, decoded by the platform's decoder.
Result<RgbaImage> decode_webp(std::string_view bytes);

}  // namespace wrenlet
