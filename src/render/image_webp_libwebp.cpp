/*
 * Decodes WebP with libwebp, taking the dimensions from the header first so that an oversized
 * picture is refused before its buffer is allocated.
 */
#include <webp/decode.h>

#include "render/image.hpp"

namespace wrenlet {

Result<RgbaImage> decode_webp(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    int width = 0, height = 0;
    if (!WebPGetInfo(data, bytes.size(), &width, &height)) return fail("invalid WebP data");
    if (too_large_to_decode(width, height)) return fail("image too large");
    RgbaImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // The stride of width * 4 leaves no padding between rows, matching the buffer's size.
    if (!WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), width * 4)) {
        return fail("invalid WebP data");
    }
    return image;
}

}  // namespace wrenlet
