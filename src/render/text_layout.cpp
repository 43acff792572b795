#include "render/text_layout.hpp"

#include <fribidi.h>
#include <hb.h>

#include <algorithm>
#include <cmath>

#include "util/text.hpp"

namespace wrenlet {

FontSet::FontSet(std::vector<Font> own, Fallback fallback) : own_(std::move(own)), fallback_(std::move(fallback)) {}

FontSet FontSet::of(Font font, Fallback fallback) {
    std::vector<Font> own;
    own.push_back(std::move(font));
    return FontSet(std::move(own), std::move(fallback));
}

const Font& FontSet::font_for(char32_t c) const {
    if (auto found = chosen_.find(c); found != chosen_.end()) return *found->second;
    const Font* chosen = nullptr;
    for (const Font& font : own_) {
        if (font.covers(c)) {
            chosen = &font;
            break;
        }
    }
    if (!chosen && fallback_) {
        // A face already borrowed for another character may have this one too.
        for (const auto& font : borrowed_) {
            if (font->covers(c)) {
                chosen = font.get();
                break;
            }
        }
        if (!chosen) {
            if (auto found = fallback_(c)) {
                borrowed_.push_back(std::make_unique<Font>(std::move(*found)));
                chosen = borrowed_.back().get();
            }
        }
    }
    if (!chosen) chosen = &own_.front();
    chosen_.emplace(c, chosen);
    return *chosen;
}

namespace {

bool regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Whether the character at i belongs to the user-perceived character before it.
bool continues_grapheme(std::u32string_view text, std::size_t i) {
    if (i == 0) return false;
    const char32_t c = text[i];
    const char32_t before = text[i - 1];
    if (c == 0x200D || c == 0x200C || before == 0x200D) return true;            // joiners
    if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return true;  // variation selectors
    if (c >= 0x1F3FB && c <= 0x1F3FF) return true;                             // skin tones
    if (c >= 0xE0020 && c <= 0xE007F) return true;                             // tag sequences (flags)
    if (regional_indicator(c)) {
        std::size_t run = 0;
        for (std::size_t j = i; j > 0 && regional_indicator(text[j - 1]); --j) ++run;
        return run % 2 == 1;  // the second of a pair
    }
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
        case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
            return true;
        default:
            return false;
    }
}

bool takes_neighbours_script(hb_script_t script) {
    return script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN;
}

struct Run {
    std::size_t start = 0;
    std::size_t length = 0;
    FriBidiLevel level = 0;
    const Font* font = nullptr;
    hb_script_t script = HB_SCRIPT_COMMON;
    std::vector<ShapedGlyph> glyphs;
    float advance = 0;
};

struct BufferDeleter {
    void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};

void shape_run(Run& run, std::u32string_view text, float size, hb_buffer_t* buffer) {
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(text.data()), static_cast<int>(text.size()),
                        static_cast<unsigned>(run.start), static_cast<int>(run.length));
    hb_buffer_set_direction(buffer, run.level % 2 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, run.script);
    hb_buffer_set_language(buffer, hb_language_get_default());
    hb_shape(run.font->shaping_font(), buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
    const float k = run.font->scale(size);
    float pen = 0;
    run.glyphs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        run.glyphs.push_back(ShapedGlyph{run.font, infos[i].codepoint,
                                         pen + static_cast<float>(positions[i].x_offset) * k,
                                         -static_cast<float>(positions[i].y_offset) * k});
        pen += static_cast<float>(positions[i].x_advance) * k;
    }
    run.advance = pen;
}

// The runs' visual order: from the highest level down to the lowest odd one, every stretch of
// runs at that level or above is reversed (rule L2 of the bidirectional algorithm).
std::vector<std::size_t> visual_order(const std::vector<Run>& runs) {
    std::vector<std::size_t> order(runs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    FriBidiLevel highest = 0, lowest_odd = 255;
    for (const Run& run : runs) {
        highest = std::max(highest, run.level);
        if (run.level % 2) lowest_odd = std::min(lowest_odd, run.level);
    }
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        for (std::size_t i = 0; i < order.size();) {
            if (runs[order[i]].level < level) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < order.size() && runs[order[end]].level >= level) ++end;
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
        }
    }
    return order;
}

}  // namespace

ShapedLine shape_line(const FontSet& fonts, std::u32string_view text, float size) {
    ShapedLine line;
    line.size = size;
    line.ascent = fonts.primary().ascent(size);
    const std::size_t n = text.size();
    if (n == 0) return line;

    // Directions.
    const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
    const auto length = static_cast<FriBidiStrIndex>(n);
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> levels(n, 0);
    fribidi_get_bidi_types(chars, length, types.data());
    fribidi_get_bracket_types(chars, length, types.data(), brackets.data());
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &base, levels.data())) {
        std::fill(levels.begin(), levels.end(), FriBidiLevel{0});
        base = FRIBIDI_PAR_LTR;
    }
    line.right_to_left = FRIBIDI_IS_RTL(base);

    // Faces and scripts: a mark, a joiner or a selector stays with the character it belongs to;
    // punctuation and spaces take the script around them.
    std::vector<const Font*> faces(n);
    std::vector<hb_script_t> scripts(n);
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    for (std::size_t i = 0; i < n; ++i) {
        faces[i] = continues_grapheme(text, i) ? faces[i - 1] : &fonts.font_for(text[i]);
        scripts[i] = hb_unicode_script(unicode, text[i]);
    }
    hb_script_t last = HB_SCRIPT_INVALID;
    for (std::size_t i = 0; i < n; ++i) {
        if (takes_neighbours_script(scripts[i])) {
            if (last != HB_SCRIPT_INVALID) scripts[i] = last;
        } else {
            last = scripts[i];
        }
    }
    last = HB_SCRIPT_INVALID;
    for (std::size_t i = n; i-- > 0;) {
        if (takes_neighbours_script(scripts[i])) {
            if (last != HB_SCRIPT_INVALID) scripts[i] = last;
        } else {
            last = scripts[i];
        }
    }

    std::vector<Run> runs;
    for (std::size_t i = 0; i < n; ++i) {
        if (runs.empty() || runs.back().level != levels[i] || runs.back().font != faces[i] ||
            runs.back().script != scripts[i]) {
            runs.push_back(Run{i, 0, levels[i], faces[i], scripts[i], {}, 0});
        }
        ++runs.back().length;
    }
    std::unique_ptr<hb_buffer_t, BufferDeleter> buffer(hb_buffer_create());
    for (Run& run : runs) shape_run(run, text, size, buffer.get());

    float pen = 0;
    for (const std::size_t i : visual_order(runs)) {
        for (ShapedGlyph glyph : runs[i].glyphs) {
            glyph.x += pen;
            line.glyphs.push_back(glyph);
        }
        pen += runs[i].advance;
    }
    line.width = pen;
    for (const ShapedGlyph& glyph : line.glyphs) {
        const Font::Glyph& g = glyph.font->glyph(glyph.index, size);
        if (g.width > 0) line.width = std::max(line.width, glyph.x + static_cast<float>(g.left + g.width));
    }
    return line;
}

std::vector<std::size_t> grapheme_starts(std::u32string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!continues_grapheme(text, i)) starts.push_back(i);
    }
    return starts;
}

namespace {

// Unicode's stream-safe limit: no text anyone writes puts more than 30 combining marks on one
// character, and shaping a long run of them takes quadratic time with some fonts (a title of one
// letter and half a million marks held a popup's thread for minutes). The rest are dropped.
constexpr std::size_t max_marks_in_a_row = 30;

std::u32string without_excess_marks(std::u32string text) {
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    std::size_t in_a_row = 0;
    std::erase_if(text, [&](char32_t c) {
        if (hb_unicode_combining_class(unicode, c) == HB_UNICODE_COMBINING_CLASS_NOT_REORDERED) {
            in_a_row = 0;
            return false;
        }
        return ++in_a_row > max_marks_in_a_row;
    });
    return text;
}

}  // namespace

std::string shorten_chars(std::string_view text, std::size_t n) {
    const std::u32string chars = without_excess_marks(text::decode_utf8(text));
    const auto starts = grapheme_starts(chars);
    if (starts.size() <= n) return text::encode_utf8(chars);
    if (n <= 1) return "…";
    return text::encode_utf8(std::u32string_view(chars).substr(0, starts[n - 1])) + "…";
}

std::u32string fit_line(const FontSet& fonts, std::u32string_view text, float size, float max_width) {
    if (shape_line(fonts, text, size).width <= max_width) return std::u32string(text);
    const auto starts = grapheme_starts(text);
    const auto cut = [&](std::size_t kept) {
        const std::size_t end = kept < starts.size() ? starts[kept] : text.size();
        return std::u32string(text.substr(0, end)) + U"…";
    };
    // The most whole characters that fit with the ellipsis (none may, in a very narrow box).
    std::size_t fits = 0, too_many = starts.size();
    while (too_many - fits > 1) {
        const std::size_t middle = fits + (too_many - fits) / 2;
        if (shape_line(fonts, cut(middle), size).width <= max_width) {
            fits = middle;
        } else {
            too_many = middle;
        }
    }
    return cut(fits);
}

float line_start(const ShapedLine& line, float x, float box_width) {
    return line.right_to_left ? x + box_width - line.width : x;
}

void draw_line(PopupSurface& surface, const ShapedLine& line, float x, float y, Rgb colour, std::uint8_t alpha) {
    const float strength = static_cast<float>(alpha) / 255.0f;
    const float baseline = y + line.ascent;
    for (const ShapedGlyph& glyph : line.glyphs) {
        const Font::Glyph& g = glyph.font->glyph(glyph.index, line.size);
        const int left = static_cast<int>(std::round(x + glyph.x + static_cast<float>(g.left)));
        const int top = static_cast<int>(std::round(baseline + glyph.y + static_cast<float>(g.top)));
        for (int row = 0; row < g.height; ++row) {
            const int py = top + row;
            if (py < 0 || py >= surface.height()) continue;
            for (int col = 0; col < g.width; ++col) {
                const int px = left + col;
                if (px < 0 || px >= surface.width()) continue;
                const std::size_t at = static_cast<std::size_t>(row) * g.width + col;
                if (g.colour()) {
                    const std::uint8_t* p = g.rgba.data() + at * 4;
                    if (p[3] == 0) continue;
                    blend_over(surface, px, py, Rgb{p[0], p[1], p[2]},
                               round_to_byte(static_cast<float>(p[3]) * strength));
                } else {
                    const std::uint8_t v = g.coverage[at];
                    if (v == 0) continue;
                    blend_over(surface, px, py, colour, round_to_byte(static_cast<float>(v) * strength));
                }
            }
        }
    }
}

}  // namespace wrenlet
