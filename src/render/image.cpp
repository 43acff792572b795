/*
 * Recognises a picture by its leading bytes and decodes it to RGBA. WebP goes to decode_webp; PNG
 * and JPEG go through stb_image, which reads the dimensions first so that an oversized picture is
 * refused before its pixels are decoded.
 */
#include "render/image.hpp"

#include <stb/stb_image.h>

#include <memory>

namespace wrenlet {

ImageFormat sniff_image_format(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
    if (b.starts_with("\xFF\xD8\xFF")) return ImageFormat::Jpeg;
    // Bytes 4 to 7 hold the RIFF chunk's size, which varies, so they are not compared.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageFormat::Webp;
    return ImageFormat::Unknown;
}

Result<RgbaImage> decode_image(std::string_view bytes) {
    const ImageFormat format = sniff_image_format(bytes);
    if (format == ImageFormat::Webp) return decode_webp(bytes);
    if (format == ImageFormat::Unknown) return fail("unknown image format");

    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, size, &width, &height, &channels)) return fail(stbi_failure_reason());
    if (too_large_to_decode(width, height)) return fail("image too large");
    // The final 4 makes stb_image return RGBA whatever the file holds; channels receives the
    // file's own count, so the copy below multiplies by 4 instead.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, size, &width, &height, &channels, 4),
                                                     stbi_image_free);
    if (!pixels) return fail(stbi_failure_reason());
    RgbaImage image{width, height, {}};
    image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    return image;
}

}  // namespace wrenlet
