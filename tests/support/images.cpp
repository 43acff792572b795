#include "support/images.hpp"

#include <webp/encode.h>

#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace wrenlet::testing {
namespace {

std::vector<std::uint8_t> pixels(int width, int height, const PixelFn& pixel) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto p = pixel(x, y);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

std::string encode_png(int width, int height, const PixelFn& pixel) {
    const auto rgba = pixels(width, height, pixel);
    std::string out;
    stbi_write_png_to_func(&append, &out, width, height, 4, rgba.data(), width * 4);
    return out;
}

std::string encode_jpeg(int width, int height, const PixelFn& pixel) {
    const auto rgba = pixels(width, height, pixel);
    std::string out;
    stbi_write_jpg_to_func(&append, &out, width, height, 4, rgba.data(), 100);
    return out;
}

std::string encode_webp_lossless(int width, int height, const PixelFn& pixel) {
    const auto rgba = pixels(width, height, pixel);
    std::uint8_t* data = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &data);
    std::string out(reinterpret_cast<const char*>(data), size);
    WebPFree(data);
    return out;
}

}  // namespace wrenlet::testing
