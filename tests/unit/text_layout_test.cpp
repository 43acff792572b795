#include <gtest/gtest.h>

#include <algorithm>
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
        const std::u32string fitted = fit_line(body_fonts(), text, 12.5f, 120.0f);
        ASSERT_EQ(fitted.back(), U'…') << c.unit;
        EXPECT_EQ((fitted.size() - 1) % c.code_points, 0u) << c.unit;
        EXPECT_LE(shape_line(body_fonts(), fitted, 12.5f).width, 120.0f) << c.unit;
        EXPECT_GT(fitted.size(), 1u) << c.unit;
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

}  // namespace
}  // namespace wrenlet
