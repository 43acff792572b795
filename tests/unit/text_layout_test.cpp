#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <string>

#include "popup/frame_renderer.hpp"
#include "render/text_layout.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// The body role's faces with the system's fallback, as a popup gets them.
const FontSet& body_fonts() {
    static PopupView view = *prepare_popup(track_popup_request("A", "B", std::nullopt, std::nullopt));
    return view.body_font;
}

std::vector<unsigned> glyphs_of(const ShapedLine& line) {
    std::vector<unsigned> indices;
    for (const auto& g : line.glyphs) indices.push_back(g.index);
    return indices;
}

// Titles in every script, through the real engine and the fonts installed with the tests: a
// face is found for every character, so no missing-glyph box is drawn.
TEST(TextEngine, EveryScriptIsDrawnFromAFaceThatHasIt) {
    const char* titles[] = {
        "米津玄師", "Lemon (レモン)", "周杰倫 稻香", "방탄소년단", "فيروز", "עומר אדם", "तुम ही हो", "ภาษาไทย",
        "🔥", "👩‍👩‍👧 family", "🇯🇵🇰🇷", "Cafe\u0301 Noe\u0308l", "Lemon 米津玄師 🔥", "Omer Adam — עומר אדם",
    };
    for (const char* title : titles) {
        const ShapedLine line = shape_line(body_fonts(), text::decode_utf8(title), 12.5f);
        ASSERT_FALSE(line.glyphs.empty()) << title;
        for (const auto& glyph : line.glyphs) EXPECT_NE(glyph.index, 0u) << "a missing glyph in " << title;
        EXPECT_GT(line.width, 0.0f) << title;
    }
}

TEST(TextEngine, ArabicIsJoinedAndRightToLeftRunsAreInVisualOrder) {
    const FontSet& fonts = body_fonts();
    // In a word the letters take their joined forms, not the ones they have alone.
    const std::u32string fairuz = text::decode_utf8("فيروز");
    std::vector<unsigned> alone;
    for (char32_t c : fairuz) alone.push_back(glyphs_of(shape_line(fonts, std::u32string(1, c), 12.5f)).front());
    std::reverse(alone.begin(), alone.end());  // drawn right to left
    const ShapedLine word = shape_line(fonts, fairuz, 12.5f);
    EXPECT_TRUE(word.right_to_left);
    EXPECT_NE(glyphs_of(word), alone);

    // Hebrew: the last letter of the word is drawn leftmost.
    const ShapedLine omer = shape_line(fonts, text::decode_utf8("עומר"), 12.5f);
    const ShapedLine resh = shape_line(fonts, text::decode_utf8("ר"), 12.5f);
    EXPECT_TRUE(omer.right_to_left);
    EXPECT_EQ(omer.glyphs.front().index, resh.glyphs.front().index);

    // A Latin line with a Hebrew name keeps its direction; the name is still drawn right to left.
    const ShapedLine mixed = shape_line(fonts, text::decode_utf8("Omer עומר"), 12.5f);
    EXPECT_FALSE(mixed.right_to_left);
    EXPECT_EQ(mixed.glyphs.front().index, shape_line(fonts, U"O", 12.5f).glyphs.front().index);
    EXPECT_EQ(mixed.glyphs.back().index, shape_line(fonts, text::decode_utf8("ע"), 12.5f).glyphs.front().index);
    EXPECT_GT(mixed.glyphs.back().x, mixed.glyphs.front().x);

    // Aligned by its direction: a right-to-left line ends at the box's right edge.
    EXPECT_FLOAT_EQ(line_start(omer, 100.0f, 200.0f) + omer.width, 300.0f);
    EXPECT_FLOAT_EQ(line_start(mixed, 100.0f, 200.0f), 100.0f);
}

TEST(TextEngine, CutsOnlyBetweenWholeCharacters) {
    const struct {
        const char* unit;  // one user-perceived character
        std::size_t code_points;
    } cases[] = {
        {"👩‍👩‍👧", 5}, {"🇯🇵", 2}, {"e\u0301", 2}, {"कि", 2}, {"👍🏽", 2}, {"米", 1},
    };
    for (const auto& c : cases) {
        std::u32string text;
        for (int i = 0; i < 40; ++i) text += text::decode_utf8(c.unit);
        EXPECT_EQ(grapheme_starts(text).size(), 40u) << c.unit;
        const ShapedLine fitted = shape_line(body_fonts(), text, 12.5f, 120.0f);
        ASSERT_TRUE(fitted.cut) << c.unit;
        EXPECT_EQ(fitted.kept % c.code_points, 0u) << c.unit;
        EXPECT_LE(fitted.width, 120.0f) << c.unit;
        EXPECT_GT(fitted.kept, 0u) << c.unit;
        const std::string shortened = shorten_chars(text::encode_utf8(text), 10);
        EXPECT_EQ(text::decode_utf8(shortened).size(), 9 * c.code_points + 1) << c.unit;
    }
}

TEST(TextEngine, AColourEmojiIsDrawnInColour) {
    PopupSurface surface(60, 40);
    const ShapedLine fire = shape_line(body_fonts(), text::decode_utf8("🔥"), 24.0f);
    draw_line(surface, fire, 10.0f, 5.0f, Rgb{255, 255, 255}, 255);
    int coloured = 0;
    for (int y = 0; y < surface.height(); ++y) {
        for (int x = 0; x < surface.width(); ++x) {
            const auto* p = surface.pixel(x, y);  // B, G, R, A
            if (p[3] > 200 && p[2] > p[0] + 80) ++coloured;  // red or orange, not the white asked for
        }
    }
    EXPECT_GT(coloured, 20);
}

// Character boundaries by Unicode's rules, and the faces they are drawn with: a character goes
// whole to a face that has all of it, else each code point to its own face.
TEST(TextEngine, CharactersAreKeptWholeByUnicodesRules) {
    const struct {
        const char* text;
        std::vector<std::size_t> starts;
    } cases[] = {
        {"A🏽", {0}},                       // a skin tone extends the letter before it
        {"Tone 🏽", {0, 1, 2, 3, 4}},
        {"1️⃣#️⃣", {0, 3}},                  // keycaps
        {"X\u200D漢字", {0, 2, 3}},          // a joiner joins only a following emoji
        {"👩‍👩‍👧👍🏽", {0, 5}},
        {"🏴󠁧󠁢󠁳󠁣󠁴󠁿🇯", {0, 7}},  // a tag sequence, then a lone flag letter
        {"🇯🇵🇰", {0, 2}},                  // flag letters pair left to right
        {"🇯🇵🇰🇷", {0, 2}},
        {"🇯🇵🇰🇷🇺", {0, 2, 4}},
        {"\u1112\u1161\u11AB\u1100\u116E\u11A8", {0, 3}},  // decomposed Hangul syllables
        {"क्षत्र", {0, 3}},                  // Devanagari conjuncts
        {"क्‍षा", {0}},                     // a conjunct with a joiner, and a vowel sign
        {"ক্ষ", {0}},                       // Bengali
        {"e\u0301\u0323x", {0, 3}},
    };
    for (const auto& c : cases) {
        const std::u32string text = text::decode_utf8(c.text);
        EXPECT_EQ(grapheme_starts(text), c.starts) << c.text;
        const ShapedLine line = shape_line(body_fonts(), text, 12.5f);
        for (const auto& glyph : line.glyphs) EXPECT_NE(glyph.index, 0u) << "a missing glyph in " << c.text;
    }

    const FontSet& fonts = body_fonts();
    const auto font_of = [](const ShapedLine& line, std::size_t cluster) -> const Font* {
        for (const auto& g : line.glyphs) {
            if (g.cluster == cluster) return g.font;
        }
        return nullptr;
    };
    // The letter from the role's face, the swatch from the emoji face.
    const ShapedLine tone = shape_line(fonts, text::decode_utf8("A🏽"), 12.5f);
    ASSERT_EQ(tone.glyphs.size(), 2u);
    EXPECT_EQ(tone.glyphs[0].font, &fonts.primary());
    EXPECT_NE(tone.glyphs[1].font, &fonts.primary());
    // The keycap is one glyph of the emoji face (the selector, if kept, draws nothing).
    const ShapedLine keycap = shape_line(fonts, text::decode_utf8("1️⃣"), 12.5f);
    int drawn = 0;
    for (const auto& g : keycap.glyphs) {
        EXPECT_EQ(g.font, keycap.glyphs[0].font);
        drawn += g.font->glyph(g.index, 12.5f).width > 0 ? 1 : 0;
    }
    EXPECT_EQ(drawn, 1);
    EXPECT_NE(keycap.glyphs[0].font, &fonts.primary());
    // A swatch after a space: the space keeps the role's face (the emoji face's is wide).
    const ShapedLine spaced = shape_line(fonts, text::decode_utf8("Tone 🏽"), 12.5f);
    EXPECT_EQ(font_of(spaced, 4), &fonts.primary());
    EXPECT_NE(font_of(spaced, 5), &fonts.primary());
    // The character after a joiner that no emoji follows keeps its own face.
    const ShapedLine kanji = shape_line(fonts, text::decode_utf8("X\u200D漢字"), 12.5f);
    EXPECT_EQ(font_of(kanji, 0), &fonts.primary());
    EXPECT_EQ(font_of(kanji, 2), &fonts.font_for(U'漢'));
    EXPECT_NE(font_of(kanji, 2), &fonts.primary());
}

// Cut in a line of two directions, the ellipsis stands beside the last character kept.
TEST(TextEngine, TheEllipsisStandsAtTheCut) {
    const FontSet& fonts = body_fonts();
    const struct {
        const char* text;
        bool ends_right_to_left;  // the part where the cut falls
    } cases[] = {
        {"שיר ארוך מאוד של להקה — The Very Long English Name Of It", false},
        {"A long English name — שיר ארוך מאוד של להקה ישראלית ידועה", true},
    };
    for (const auto& c : cases) {
        const std::u32string text = text::decode_utf8(c.text);
        const float full = shape_line(fonts, text, 12.5f).width;
        const ShapedLine line = shape_line(fonts, text, 12.5f, full * 0.75f);
        ASSERT_TRUE(line.cut) << c.text;
        EXPECT_LE(line.width, full * 0.75f) << c.text;
        // The last character kept is in the part we meant, the ellipsis right beside it.
        const auto last = std::find_if(line.glyphs.begin(), line.glyphs.end(),
                                       [&](const ShapedGlyph& g) { return g.cluster == line.kept - 1; });
        const auto mark = std::find_if(line.glyphs.begin(), line.glyphs.end(),
                                       [&](const ShapedGlyph& g) { return g.cluster == line.kept; });
        ASSERT_NE(last, line.glyphs.end()) << c.text;
        ASSERT_NE(mark, line.glyphs.end()) << c.text;
        const bool rtl_char = text[line.kept - 1] >= 0x0590 && text[line.kept - 1] <= 0x05FF;
        EXPECT_EQ(rtl_char, c.ends_right_to_left) << c.text;
        EXPECT_EQ(std::abs(mark - last), 1) << c.text;  // neighbours in visual order
        if (c.ends_right_to_left) {
            EXPECT_LT(mark->x, last->x) << c.text;
        } else {
            EXPECT_GT(mark->x, last->x) << c.text;
        }
    }
}

// A title shortened by characters ends in "…", which stands beside its last character too, not
// at the far end of a right-to-left paragraph.
TEST(TextEngine, TheEllipsisOfAShortenedTitleStandsBesideItsLastCharacter) {
    for (const std::size_t n : {17, 16}) {  // cut after a letter, and after a space
        const std::u32string text = shorten_chars(text::decode_utf8("שיר ארוך — The Very Long Name"), n);
        ASSERT_EQ(text.back(), U'…');
        const ShapedLine line = shape_line(body_fonts(), text, 12.5f);
        EXPECT_TRUE(line.right_to_left);
        const auto at = [&](std::size_t cluster) {
            return std::find_if(line.glyphs.begin(), line.glyphs.end(),
                                [&](const ShapedGlyph& g) { return g.cluster == cluster; });
        };
        const std::size_t letter = text[text.size() - 2] == U' ' ? text.size() - 3 : text.size() - 2;
        const auto last = at(letter), mark = at(text.size() - 1);
        ASSERT_NE(mark, line.glyphs.end()) << n;
        EXPECT_EQ(mark - last, static_cast<std::ptrdiff_t>(text.size() - 1 - letter)) << n;  // right of it
    }
}

// Small Hebrew is drawn where it was laid out, to a quarter of a pixel: compared with the same
// glyphs drawn by FreeType at their exact positions, no pixel is off by much. Rounding each glyph
// to a whole pixel (which drew "א רוך" for "ארוך") is off by up to half a pixel's coverage.
TEST(TextEngine, SmallTextKeepsItsFractionalSpacing) {
#if defined(_WIN32)
    const std::string file = "Z:/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#else
    const std::string file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
#endif
    auto font = Font::open(file);
    ASSERT_TRUE(font) << font.error();
    const FontSet fonts = FontSet::of(font->share());
    const float size = 12.5f;
    const ShapedLine line = shape_line(fonts, text::decode_utf8("ארוך ארוך"), size);
    const float x = 3.0f, y = 2.0f;
    PopupSurface drawn(80, 20);
    draw_line(drawn, line, x, y, Rgb{255, 255, 255}, 255);

    // The reference: each glyph's outline moved by its exact position, rendered, summed.
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(library, file.c_str(), 0, &face), 0);
    ASSERT_EQ(FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size * 64), 72, 72), 0);
    std::vector<int> reference(80 * 20, 0);
    const float baseline = y + line.ascent;
    for (const ShapedGlyph& g : line.glyphs) {
        ASSERT_EQ(FT_Load_Glyph(face, g.index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
        const float gx = x + g.x;
        const float whole = std::floor(gx);
        FT_Outline_Translate(&face->glyph->outline, static_cast<FT_Pos>(std::lround((gx - whole) * 64)), 0);
        ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        const int left = static_cast<int>(whole) + face->glyph->bitmap_left;
        const int top = static_cast<int>(std::round(baseline + g.y)) - face->glyph->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            for (unsigned col = 0; col < bitmap.width; ++col) {
                const int px = left + static_cast<int>(col), py = top + static_cast<int>(row);
                if (px < 0 || px >= 80 || py < 0 || py >= 20) continue;
                int& v = reference[static_cast<std::size_t>(py) * 80 + px];
                v = std::min(255, v + bitmap.buffer[row * bitmap.pitch + col]);
            }
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);

    int worst = 0, ink = 0;
    for (int py = 0; py < 20; ++py) {
        for (int px = 0; px < 80; ++px) {
            const int alpha = drawn.pixel(px, py)[3];
            const int want = reference[static_cast<std::size_t>(py) * 80 + px];
            ink += want;
            worst = std::max(worst, std::abs(alpha - want));
        }
    }
    EXPECT_GT(ink, 255 * 20);
    EXPECT_LE(worst, 72) << "a glyph drawn away from where it was laid out";
}

}  // namespace
}  // namespace wrenlet
