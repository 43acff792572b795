#include "render/text_layout.hpp"

#include <fribidi.h>
#include <hb.h>

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "render/font_fallback.hpp"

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

// Joiners, selectors and other characters that shaping hides when a face lacks them.
bool default_ignorable(char32_t c) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable;
}

// Each code point's face: a character goes whole to its first code point's face when that face
// has all of it, else each code point to its own face (a Latin letter with a skin-tone swatch
// after it). A character that asks for emoji presentation (a selector, a keycap) tries the face
// of its emoji first, which joins "1️⃣" into one keycap. A joiner or selector a face lacks stays
// with the code point before it.
std::vector<const Font*> faces_of(const FontSet& fonts, std::u32string_view text, const std::vector<std::size_t>& starts) {
    std::vector<const Font*> faces(text.size());
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t from = starts[k], to = k + 1 < starts.size() ? starts[k + 1] : text.size();
        const std::u32string_view character = text.substr(from, to - from);
        const auto has_all = [&](const Font& font) {
            return std::ranges::all_of(character, [&](char32_t c) { return font.covers(c) || default_ignorable(c); });
        };
        const Font* whole = nullptr;
        if (std::ranges::any_of(character, [](char32_t c) { return c == 0xFE0F || c == 0x20E3; })) {
            for (const char32_t c : character) {
                if (emoji_presentation(c) && has_all(fonts.font_for(c))) {
                    whole = &fonts.font_for(c);
                    break;
                }
            }
        }
        if (!whole && has_all(fonts.font_for(text[from]))) whole = &fonts.font_for(text[from]);
        for (std::size_t i = from; i < to; ++i) {
            if (whole) {
                faces[i] = whole;
            } else if (i > from && default_ignorable(text[i]) && !fonts.font_for(text[i]).covers(text[i])) {
                faces[i] = faces[i - 1];
            } else {
                faces[i] = &fonts.font_for(text[i]);
            }
        }
    }
    return faces;
}

bool takes_neighbours_script(hb_script_t script) {
    return script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN;
}

// A glyph as shaped, before the line is put together.
struct RunGlyph {
    unsigned index = 0;
    std::size_t cluster = 0;
    float advance = 0;
    float dx = 0;
    float dy = 0;
};

struct Run {
    std::size_t start = 0;
    std::size_t length = 0;
    FriBidiLevel level = 0;
    const Font* font = nullptr;
    hb_script_t script = HB_SCRIPT_COMMON;
    std::vector<RunGlyph> glyphs;  // in visual order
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
    run.glyphs.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        run.glyphs.push_back(RunGlyph{infos[i].codepoint, infos[i].cluster,
                                      static_cast<float>(positions[i].x_advance) * k,
                                      static_cast<float>(positions[i].x_offset) * k,
                                      -static_cast<float>(positions[i].y_offset) * k});
    }
}

// The runs' visual order: from the highest level down to the lowest odd one, every stretch of
// runs at that level or above is reversed (rule L2 of the bidirectional algorithm).
std::vector<const Run*> visual_order(std::vector<const Run*> runs) {
    FriBidiLevel highest = 0, lowest_odd = 255;
    for (const Run* run : runs) {
        highest = std::max(highest, run->level);
        if (run->level % 2) lowest_odd = std::min(lowest_odd, run->level);
    }
    for (int level = highest; level >= lowest_odd && level > 0; --level) {
        for (std::size_t i = 0; i < runs.size();) {
            if (runs[i]->level < level) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < runs.size() && runs[end]->level >= level) ++end;
            std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(end));
            i = end;
        }
    }
    return runs;
}

// A text shaped once, from which lines of any start of it are put together without shaping
// again.
struct Shaped {
    std::vector<Run> runs;  // in logical order
    std::vector<FriBidiLevel> levels;
    FriBidiLevel paragraph = 0;
};

// The line of the text's first `kept` code points, with `ellipsis` after them when given.
ShapedLine compose(const Shaped& shaped, std::size_t kept, const Run* ellipsis, float size, float ascent) {
    ShapedLine line;
    line.size = size;
    line.ascent = ascent;
    line.right_to_left = shaped.paragraph % 2 == 1;
    line.kept = kept;
    line.cut = ellipsis != nullptr;

    std::vector<const Run*> pieces;
    std::optional<Run> trimmed;
    for (const Run& run : shaped.runs) {
        if (run.start >= kept) break;
        if (run.start + run.length <= kept) {
            pieces.push_back(&run);
            continue;
        }
        trimmed = run;
        std::erase_if(trimmed->glyphs, [&](const RunGlyph& g) { return g.cluster >= kept; });
        pieces.push_back(&*trimmed);
    }
    std::optional<Run> mark;
    if (ellipsis) {
        // At the level of the last character kept: beside it, on the side its direction reads on.
        mark = *ellipsis;
        mark->level = kept > 0 ? shaped.levels[kept - 1] : shaped.paragraph;
        mark->start = kept;
        for (RunGlyph& g : mark->glyphs) g.cluster = kept;
        pieces.push_back(&*mark);
    }

    float pen = 0;
    for (const Run* run : visual_order(std::move(pieces))) {
        for (const RunGlyph& g : run->glyphs) {
            line.glyphs.push_back(ShapedGlyph{run->font, g.index, pen + g.dx, g.dy, g.cluster});
            pen += g.advance;
        }
    }
    line.width = pen;
    for (const ShapedGlyph& glyph : line.glyphs) {
        const Font::Glyph& g = glyph.font->glyph(glyph.index, size);
        if (g.width > 0) line.width = std::max(line.width, glyph.x + static_cast<float>(g.left + g.width));
    }
    return line;
}

}  // namespace

ShapedLine shape_line(const FontSet& fonts, std::u32string_view text, float size, float max_width) {
    const float ascent = fonts.primary().ascent(size);
    const std::size_t n = text.size();
    Shaped shaped;
    if (n == 0) return compose(shaped, 0, nullptr, size, ascent);

    // Directions.
    const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
    const auto length = static_cast<FriBidiStrIndex>(n);
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    shaped.levels.assign(n, 0);
    fribidi_get_bidi_types(chars, length, types.data());
    fribidi_get_bracket_types(chars, length, types.data(), brackets.data());
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &base, shaped.levels.data())) {
        std::fill(shaped.levels.begin(), shaped.levels.end(), FriBidiLevel{0});
        base = FRIBIDI_PAR_LTR;
    }
    shaped.paragraph = FRIBIDI_IS_RTL(base) ? 1 : 0;
    // A text that ends in "…" (one shortened to a number of characters) keeps it beside its last
    // character, as a cut to the panel's width does, not at the paragraph's far end; spaces
    // between them go with them.
    if (n >= 2 && text[n - 1] == U'…') {
        std::size_t last = n - 2;
        while (last > 0 && types[last] == FRIBIDI_TYPE_WS) --last;
        for (std::size_t i = last + 1; i < n; ++i) shaped.levels[i] = shaped.levels[last];
    }

    // Faces and scripts: punctuation, spaces and marks take the script around them.
    const std::vector<std::size_t> starts = grapheme_starts(text);
    const std::vector<const Font*> faces = faces_of(fonts, text, starts);
    std::vector<hb_script_t> scripts(n);
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    for (std::size_t i = 0; i < n; ++i) scripts[i] = hb_unicode_script(unicode, text[i]);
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

    // A character's code points share its first one's script, so that a keycap or a base with its
    // marks is shaped in one piece.
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : n;
        for (std::size_t i = starts[k] + 1; i < to; ++i) scripts[i] = scripts[starts[k]];
    }

    for (std::size_t i = 0; i < n; ++i) {
        Run* back = shaped.runs.empty() ? nullptr : &shaped.runs.back();
        if (!back || back->level != shaped.levels[i] || back->font != faces[i] || back->script != scripts[i]) {
            shaped.runs.push_back(Run{i, 0, shaped.levels[i], faces[i], scripts[i], {}});
        }
        ++shaped.runs.back().length;
    }
    std::unique_ptr<hb_buffer_t, BufferDeleter> buffer(hb_buffer_create());
    for (Run& run : shaped.runs) shape_run(run, text, size, buffer.get());

    ShapedLine whole = compose(shaped, n, nullptr, size, ascent);
    if (whole.width <= max_width) return whole;

    // The most whole characters that fit with the ellipsis (none may, in a very narrow box).
    static constexpr char32_t ellipsis_text[] = U"…";
    Run ellipsis{0, 1, 0, &fonts.font_for(U'…'), HB_SCRIPT_COMMON, {}};
    shape_run(ellipsis, ellipsis_text, size, buffer.get());
    std::size_t fits = 0, too_many = starts.size();
    while (too_many - fits > 1) {
        const std::size_t middle = fits + (too_many - fits) / 2;
        if (compose(shaped, starts[middle], &ellipsis, size, ascent).width <= max_width) {
            fits = middle;
        } else {
            too_many = middle;
        }
    }
    return compose(shaped, fits < starts.size() ? starts[fits] : n, &ellipsis, size, ascent);
}

float line_start(const ShapedLine& line, float x, float box_width) {
    return line.right_to_left ? x + box_width - line.width : x;
}

void draw_line(PopupSurface& surface, const ShapedLine& line, float x, float y, Rgb colour, std::uint8_t alpha) {
    const float strength = static_cast<float>(alpha) / 255.0f;
    const float baseline = y + line.ascent;
    constexpr float steps = Font::subpixel_steps;
    for (const ShapedGlyph& glyph : line.glyphs) {
        const float at = std::round((x + glyph.x) * steps);
        const float whole = std::floor(at / steps);
        const int quarter = static_cast<int>(at - whole * steps);
        const Font::Glyph& g = glyph.font->glyph(glyph.index, line.size, quarter);
        const int left = static_cast<int>(whole) + g.left;
        const int top = static_cast<int>(std::round(baseline + glyph.y)) + g.top;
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
