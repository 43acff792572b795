#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/colour.hpp"
#include "render/font.hpp"
#include "render/graphemes.hpp"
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
// relative to the line's left end, in fractions of a pixel as laid out.
struct ShapedGlyph {
    const Font* font = nullptr;
    unsigned index = 0;
    float x = 0;
    float y = 0;
    std::size_t cluster = 0;  // the first code point of the text it draws
};

// A line shaped and put in visual order.
struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;
    float size = 0;
    float ascent = 0;  // of the role's first face: the design's baseline for every script
    float width = 0;   // to the right end of its last advance or its rightmost ink, whichever is further
    bool right_to_left = false;  // the paragraph's direction, from its first strong character
    std::size_t kept = 0;        // code points of the text drawn: all of them unless it was cut
    bool cut = false;            // cut to fit, with "…" after its last whole character
};

// Splits the line into runs by direction (the Unicode bidirectional algorithm), script and
// face, shapes each run once and lays the runs out left to right in visual order. A character
// (a grapheme cluster) is drawn by one face when the face of one of its code points has them
// all, else each code point by its own.
//
// Wider than `max_width`, the line keeps its longest start of whole characters that fits with
// "…", which stands beside the last character kept, on the side that character's direction
// reads on.
ShapedLine shape_line(const FontSet& fonts, std::u32string_view text, float size,
                      float max_width = std::numeric_limits<float>::infinity());

// Where a line starts in a box of `box_width` at `x`: the left edge for left-to-right text, so
// that it ends at the right edge for right-to-left text.
float line_start(const ShapedLine& line, float x, float box_width);

// Blends the line with its left end at x and the top of its line box at y; glyphs stand at the
// nearest quarter pixel of where they were laid out.
void draw_line(PopupSurface& surface, const ShapedLine& line, float x, float y, Rgb colour, std::uint8_t alpha);

}  // namespace wrenlet
