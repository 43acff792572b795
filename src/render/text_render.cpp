/*
 * Shortens text by code points or by measured width, and blends glyph bitmaps onto a surface.
 * Measuring and drawing both take glyph positions from font.layout, so fit_width judges the same
 * bitmaps that draw_text paints. draw_text does no shortening; it only clips at the surface's
 * edges.
 */
#include "render/text_render.hpp"

#include <algorithm>
#include <cmath>

#include "util/text.hpp"

namespace wrenlet {

std::string shorten_chars(std::string_view text, std::size_t n) {
    const std::u32string chars = text::decode_utf8(text);
    if (chars.size() <= n) return std::string(text);
    // Handled apart so that n - 1 below cannot wrap around at zero.
    if (n <= 1) return "…";
    return text::encode_utf8(std::u32string_view(chars).substr(0, n - 1)) + "…";
}

float measure_text(const Font& font, std::u32string_view text, float size) {
    float width = 0.0f;
    for (const auto& placement : font.layout(text, size, 0.0f, 0.0f)) {
        // The maximum, because the last glyph need not reach furthest right.
        width = std::max(width, placement.x + static_cast<float>(font.glyph(placement.glyph, size).width));
    }
    return width;
}

std::u32string fit_width(const Font& font, std::u32string_view text, float size, float max_width) {
    if (measure_text(font, text, size) <= max_width) return std::u32string(text);
    const float ellipsis = measure_text(font, U"…", size);
    std::u32string kept;
    // Stops at the first character that overflows, so the result is an unbroken start: with
    // max_width 50 and an ellipsis of 8, a candidate 42 wide is kept and one of 43 ends the loop.
    for (const char32_t c : text) {
        std::u32string candidate = kept + c;
        if (max_width < measure_text(font, candidate, size) + ellipsis) break;
        kept = std::move(candidate);
    }
    return kept + U"…";
}

void draw_text(PopupSurface& surface, const Font& font, std::u32string_view text, float size, float x, float y,
               Rgb colour, std::uint8_t alpha) {
    const float strength = static_cast<float>(alpha) / 255.0f;
    for (const auto& placement : font.layout(text, size, x, y)) {
        const Font::Glyph& g = font.glyph(placement.glyph, size);
        const int left = static_cast<int>(std::round(placement.x));
        const int top = static_cast<int>(std::round(placement.y));
        for (int row = 0; row < g.height; ++row) {
            const int py = top + row;
            if (py < 0 || py >= surface.height()) continue;
            for (int col = 0; col < g.width; ++col) {
                const std::uint8_t v = g.coverage[static_cast<std::size_t>(row) * g.width + col];
                const int px = left + col;
                if (v == 0 || px < 0 || px >= surface.width()) continue;
                // Coverage scales the alpha: 128 under an alpha of 128 blends at about 64.
                blend_over(surface, px, py, colour, round_to_byte(static_cast<float>(v) / 255.0f * strength * 255.0f));
            }
        }
    }
}

}  // namespace wrenlet
