#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct stbtt_fontinfo;

namespace wrenlet {

// One TrueType face (stb_truetype: the same rasteriser, and so the same frames, everywhere).
// Glyph bitmaps are cached per glyph and size; a cached bitmap is the same bytes a fresh
// rasterisation would give.
class Font {
public:
    struct Glyph {
        int width = 0;
        int height = 0;
        int left = 0;  // offset of the bitmap from the pen position on the baseline
        int top = 0;
        std::vector<std::uint8_t> coverage;  // width × height, 0 empty … 255 covered
    };
    struct Placement {
        int glyph = 0;
        float x = 0;  // top-left corner of the glyph's bitmap
        float y = 0;
    };

    // The first face of a font file's bytes.
    static Result<Font> parse(std::string bytes);

    // Another Font over the same face, with empty caches of its own. The face is read-only and
    // may be shared between threads; the caches belong to one thread.
    Font share() const;

    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();

    // One run of text with its top-left at (x, y): the baseline lies at y + ascent, the pen
    // advances by each glyph's advance (with kerning), a line feed starts a new line.
    std::vector<Placement> layout(std::u32string_view text, float size, float x, float y) const;

    const Glyph& glyph(int index, float size) const;

private:
    struct Face;
    Font() = default;
    std::shared_ptr<const Face> face_;
    const stbtt_fontinfo* info() const;
    mutable std::map<std::pair<int, float>, Glyph> cache_;
    // Laying out a run (glyph lookup, kerning tables) costs more than drawing it; a popup lays
    // out the same few runs at the same places every frame.
    struct RunKey {
        std::u32string text;
        float size, x, y;
        auto operator<=>(const RunKey&) const = default;
    };
    mutable std::map<RunKey, std::vector<Placement>> runs_;
};

}  // namespace wrenlet
