#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/colour.hpp"
#include "render/font.hpp"
#include "render/raster.hpp"

namespace wrenlet {

// The faces one role draws with: its own, best first, then, for a character none of them has,
// the face the system offers for it. Belongs to one thread, like its Fonts.
class FontSet {
public:
    using Fallback = std::function<std::optional<Font>(char32_t)>;

    // `own` must hold at least one face; without `fallback` a missing character is drawn as the
    // first face's missing-glyph box.
    FontSet(std::vector<Font> own, Fallback fallback);
    static FontSet of(Font font, Fallback fallback = nullptr);

    const Font& primary() const { return own_.front(); }
    // The face that draws `c`.
    const Font& font_for(char32_t c) const;

private:
    std::vector<Font> own_;
    Fallback fallback_;
    mutable std::vector<std::unique_ptr<Font>> borrowed_;  // stable addresses for chosen_
    mutable std::map<char32_t, const Font*> chosen_;
};

// One glyph of a shaped line: its face, its index there, and its origin on the baseline
// relative to the line's left end.
struct ShapedGlyph {
    const Font* font = nullptr;
    unsigned index = 0;
    float x = 0;
    float y = 0;
};

// A line shaped and put in visual order.
struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;
    float size = 0;
    float ascent = 0;  // of the role's first face: the design's baseline for every script
    float width = 0;   // to the right end of its last advance or its rightmost ink, whichever is further
    bool right_to_left = false;  // the paragraph's direction, from its first strong character
};

// Splits the line into runs by direction (the Unicode bidirectional algorithm), script and
// face, shapes each run and lays the runs out left to right in visual order.
ShapedLine shape_line(const FontSet& fonts, std::u32string_view text, float size);

// Where each user-perceived character (a base with its marks, an emoji sequence, a flag)
// starts, in code points.
std::vector<std::size_t> grapheme_starts(std::u32string_view text);

// At most n user-perceived characters: longer texts keep n − 1 of them and end in "…". No
// character keeps more than 30 combining marks in a row (the rest are dropped).
std::string shorten_chars(std::string_view text, std::size_t n);

// The text, or its longest start of whole characters that fits `max_width` (as shaped) with "…"
// at its logical end.
std::u32string fit_line(const FontSet& fonts, std::u32string_view text, float size, float max_width);

// Where a line starts in a box of `box_width` at `x`: the left edge for left-to-right text, so
// that it ends at the right edge for right-to-left text.
float line_start(const ShapedLine& line, float x, float box_width);

// Blends the line with its left end at x and the top of its line box at y.
void draw_line(PopupSurface& surface, const ShapedLine& line, float x, float y, Rgb colour, std::uint8_t alpha);

}  // namespace wrenlet
