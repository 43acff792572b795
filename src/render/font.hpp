#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/result.hpp"

struct hb_font_t;

namespace wrenlet {

// One face of a font file (a collection holds several): HarfBuzz shapes text with it and
// FreeType draws its glyphs, outlines without hinting, so the same file gives the same pixels on
// every system. Colour glyphs come as colour bitmaps: layered outlines (COLR) from FreeType, PNG
// strikes (CBDT, sbix) decoded by our image code and scaled to the size asked for.
//
// The file's bytes and shaping tables are shared, read-only, by every Font made with share();
// the FreeType face and the glyph cache belong to one Font and so to one thread.
class Font {
public:
    struct Glyph {
        int width = 0;
        int height = 0;
        int left = 0;  // from the pen position on the baseline to the bitmap's first column
        int top = 0;   // from the baseline to the bitmap's first row (negative above it)
        std::vector<std::uint8_t> coverage;  // width × height, 0 empty … 255 covered (grey glyphs)
        std::vector<std::uint8_t> rgba;      // width × height × 4, straight alpha (colour glyphs)
        bool colour() const { return !rgba.empty(); }
    };

    // Face `index` of a font file's bytes.
    static Result<Font> parse(std::string bytes, unsigned index = 0);
    // Face `index` of a font file.
    static Result<Font> open(const std::filesystem::path& file, unsigned index = 0);

    // Another Font over the same face, with a FreeType face and caches of its own.
    Font share() const;

    Font(Font&&) noexcept;
    Font& operator=(Font&&) noexcept;
    ~Font();

    bool covers(char32_t c) const;
    // Every character the face has, as inclusive ranges in order.
    std::vector<std::pair<char32_t, char32_t>> coverage() const;
    // The distance from the top of a line to its baseline at `size` pixels per em.
    float ascent(float size) const;
    // Font units to pixels at `size`.
    float scale(float size) const;

    // Outline glyphs are drawn at quarter-pixel steps so that small text keeps the spacing it was
    // laid out with: `quarter` (0 to 3) moves the outline that many quarters right. Colour
    // glyphs have one position.
    static constexpr int subpixel_steps = 4;
    const Glyph& glyph(unsigned index, float size, int quarter = 0) const;

    // HarfBuzz's font at the face's own units, for shaping.
    hb_font_t* shaping_font() const;

    // The shared face and one thread's rasteriser (defined where they are used).
    struct Face;
    struct Rasteriser;

    Font(std::shared_ptr<const Face> face, std::unique_ptr<Rasteriser> rasteriser);

private:
    Font();
    std::shared_ptr<const Face> face_;
    std::unique_ptr<Rasteriser> rasteriser_;
    // The glyphs this Font has drawn or taken from the face's shared cache.
    mutable std::map<std::tuple<unsigned, float, int>, std::shared_ptr<const Glyph>> cache_;
};

}  // namespace wrenlet
