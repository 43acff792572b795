#include "render/font.hpp"

#include <stb/stb_truetype.h>

namespace wrenlet {

struct Font::Face {
    std::string bytes;
    stbtt_fontinfo info{};
};

Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

Result<Font> Font::parse(std::string bytes) {
    auto face = std::make_shared<Face>();
    face->bytes = std::move(bytes);
    const auto* data = reinterpret_cast<const unsigned char*>(face->bytes.data());
    if (face->bytes.size() < 12) return fail("not a font");
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || !stbtt_InitFont(&face->info, data, offset)) return fail("not a usable font");
    Font font;
    font.face_ = std::move(face);
    return font;
}

Font Font::share() const {
    Font font;
    font.face_ = face_;
    return font;
}

const stbtt_fontinfo* Font::info() const { return &face_->info; }

std::vector<Font::Placement> Font::layout(std::u32string_view text, float size, float x, float y) const {
    RunKey key{std::u32string(text), size, x, y};
    if (auto found = runs_.find(key); found != runs_.end()) return found->second;
    const float scale = stbtt_ScaleForMappingEmToPixels(info(), size);
    int ascent = 0, descent = 0, line_gap = 0;
    stbtt_GetFontVMetrics(info(), &ascent, &descent, &line_gap);
    const float line_height = static_cast<float>(ascent - descent + line_gap) * scale;
    float baseline = y + static_cast<float>(ascent) * scale;
    float pen = x;
    int previous = 0;
    std::vector<Placement> placements;
    placements.reserve(text.size());
    for (const char32_t c : text) {
        if (c == U'\n') {
            pen = x;
            baseline += line_height;
            previous = 0;
            continue;
        }
        const int index = stbtt_FindGlyphIndex(info(), static_cast<int>(c));
        if (previous != 0) pen += static_cast<float>(stbtt_GetGlyphKernAdvance(info(), previous, index)) * scale;
        const Glyph& g = glyph(index, size);
        placements.push_back(Placement{index, pen + static_cast<float>(g.left), baseline + static_cast<float>(g.top)});
        int advance = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(info(), index, &advance, &bearing);
        pen += static_cast<float>(advance) * scale;
        previous = index;
    }
    runs_.emplace(std::move(key), placements);
    return placements;
}

const Font::Glyph& Font::glyph(int index, float size) const {
    const auto key = std::make_pair(index, size);
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    const float scale = stbtt_ScaleForMappingEmToPixels(info(), size);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBox(info(), index, scale, scale, &x0, &y0, &x1, &y1);
    Glyph g;
    g.left = x0;
    g.top = y0;
    g.width = std::max(0, x1 - x0);
    g.height = std::max(0, y1 - y0);
    g.coverage.assign(static_cast<std::size_t>(g.width) * g.height, 0);
    if (g.width > 0 && g.height > 0) {
        stbtt_MakeGlyphBitmap(info(), g.coverage.data(), g.width, g.height, g.width, scale, scale, index);
    }
    return cache_.emplace(key, std::move(g)).first->second;
}

}  // namespace wrenlet
