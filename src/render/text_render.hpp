#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "render/colour.hpp"
#include "render/font.hpp"
#include "render/raster.hpp"

namespace wrenlet {

// At most n characters (code points): longer texts keep n − 1 and end in "…".
std::string shorten_chars(std::string_view text, std::size_t n);

// The width the laid-out text covers: the right edge of its rightmost glyph bitmap.
float measure_text(const Font& font, std::u32string_view text, float size);

// The text, or its longest start that fits `max_width` together with a trailing "…".
std::u32string fit_width(const Font& font, std::u32string_view text, float size, float max_width);

// Blends the glyphs of one run with their top-left at (x, y).
void draw_text(PopupSurface& surface, const Font& font, std::u32string_view text, float size, float x, float y,
               Rgb colour, std::uint8_t alpha);

}  // namespace wrenlet
