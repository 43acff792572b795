/*
 * Checks the drawing primitives by reading back the bytes of a PopupSurface, which hold
 * premultiplied colour in the order blue, green, red, alpha. The blend cases fix the arithmetic
 * for single pixels. The rounded-rectangle cases build on it: a slow reference fill and the real
 * one draw the same shapes over equal pictures, and the buffers are compared. The picture cases
 * check how source alpha, opacity, rounded corners and clipping combine.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "render/raster.hpp"

namespace wrenlet {
namespace {

// The coordinates must lie on the surface, since the returned pointer is indexed without a check.
std::array<std::uint8_t, 4> at(const PopupSurface& s, int x, int y) {
    const auto* p = s.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// The rounded-rectangle fill written the plain way, pixel by pixel, as the reference the fast
// version must match byte for byte.
void reference_fill(PopupSurface& s, int x, int y, int w, int h, int radius, Rgb c, std::uint8_t alpha) {
    // Radius 20 gives 19.5. Radii 0 and 1 both give 0.5, which leaves a square corner: the corner
    // pixel's centre is then at distance 0 and fully covered.
    const float r = std::max(static_cast<float>(radius) - 0.5f, 0.5f);
    for (int j = std::max(0, y); j < std::min(s.height(), y + h); ++j) {
        for (int i = std::max(0, x); i < std::min(s.width(), x + w); ++i) {
            const float cx = static_cast<float>(i) + 0.5f, cy = static_cast<float>(j) + 0.5f;
            const float dx = cx - std::clamp(cx, static_cast<float>(x) + r, static_cast<float>(x + w) - r);
            const float dy = cy - std::clamp(cy, static_cast<float>(y) + r, static_cast<float>(y + h) - r);
            // Coverage falls from 1 to 0 within one pixel of distance. With r at 19.5, a pixel
            // halfway along a side is 19 away and gives 1.5, clamped to 1, while a corner pixel is
            // about 26.9 away and gives 0.
            const float cov = std::clamp(r + 1.0f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
            if (cov > 0.0f) blend_over(s, i, j, c, round_to_byte(cov * static_cast<float>(alpha)));
        }
    }
}

TEST(Blend, FollowsSourceOverOnPremultipliedPixels) {
    PopupSurface s(4, 1);
    blend_over(s, 0, 0, Rgb{18, 18, 20}, 165);
    // Colour is scaled by alpha before it is stored: 20 * 165 / 255 is 12.9 and 18 * 165 / 255 is
    // 11.6, kept as 13 and 12.
    EXPECT_EQ(at(s, 0, 0), (std::array<std::uint8_t, 4>{13, 12, 12, 165}));
    blend_over(s, 1, 0, Rgb{1, 2, 3}, 255);
    EXPECT_EQ(at(s, 1, 0), (std::array<std::uint8_t, 4>{3, 2, 1, 255}));
    s.pixel(2, 0)[0] = 9;
    s.pixel(2, 0)[3] = 40;
    blend_over(s, 2, 0, Rgb{200, 200, 200}, 0);
    EXPECT_EQ(at(s, 2, 0), (std::array<std::uint8_t, 4>{9, 0, 0, 40}));
    blend_over(s, 4, 0, Rgb{1, 1, 1}, 255);  // outside: ignored
    blend_over(s, -1, 0, Rgb{1, 1, 1}, 255);
}

TEST(RoundedRect, LeavesCornersAndCoversTheMiddle) {
    PopupSurface s;
    fill_rounded_rect(s, 16, 17, 348, 88, 20, Rgb{0, 0, 0}, 255);
    // The last column is 16 + 348 - 1 = 363 and the last row 17 + 88 - 1 = 104.
    for (const auto& [x, y] : {std::pair{16, 17}, {363, 17}, {16, 104}, {363, 104}}) {
        EXPECT_EQ(s.pixel(x, y)[3], 0) << x << "," << y;
    }
    EXPECT_EQ(s.pixel(190, 60)[3], 255);
    EXPECT_EQ(s.pixel(15, 60)[3], 0);  // nothing outside the rectangle
}

TEST(RoundedRect, FastFillMatchesThePlainFormulaEverywhere) {
    const struct {
        int x, y, w, h, r;
        std::uint8_t alpha;
    } cases[] = {
        {16, 17, 348, 88, 20, 3},  {17, 18, 347, 87, 19, 2},  {18, 18, 344, 84, 18, 165},
        {19, 19, 342, 82, 17, 52}, {-10, -5, 60, 40, 12, 200}, {350, 100, 60, 40, 8, 255},
        {0, 0, 380, 120, 0, 77},   {100, 50, 3, 3, 1, 255},    {5, 5, 40, 30, 40, 128},
    };
    for (const auto& c : cases) {
        PopupSurface fast, plain;
        // Start from a non-empty picture so blending against existing pixels is covered.
        for (PopupSurface* s : {&fast, &plain}) {
            fill_rounded_rect(*s, 10, 10, 300, 90, 10, Rgb{90, 40, 200}, 120);
        }
        fill_rounded_rect(fast, c.x, c.y, c.w, c.h, c.r, Rgb{70, 14, 16}, c.alpha);
        reference_fill(plain, c.x, c.y, c.w, c.h, c.r, Rgb{70, 14, 16}, c.alpha);
        EXPECT_EQ(fast.bytes(), plain.bytes()) << c.x << "," << c.y << " " << c.w << "x" << c.h << " r" << c.r;
    }
}

TEST(RoundedRect, ClipsAtEveryEdge) {
    PopupSurface s(20, 10);
    // The rectangle spans -5 to 34 by -5 to 24, so its rounded corners fall off the 20 by 10
    // surface and the visible corners are solid.
    fill_rounded_rect(s, -5, -5, 40, 30, 3, Rgb{255, 255, 255}, 255);
    EXPECT_EQ(s.pixel(0, 0)[3], 255);
    EXPECT_EQ(s.pixel(19, 9)[3], 255);
    fill_rounded_rect(s, 25, 0, 10, 10, 2, Rgb{1, 1, 1}, 255);  // wholly outside: nothing
    fill_rounded_rect(s, 0, 0, 0, 5, 2, Rgb{1, 1, 1}, 255);
}

TEST(RoundedPicture, UsesAlphaTimesOpacity) {
    RgbaImage transparent{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
    // Full colour with alpha 0: if any of it got through, a nonzero byte would remain.
    for (std::size_t i = 0; i < transparent.pixels.size(); i += 4) transparent.pixels[i] = 255;
    PopupSurface s;
    draw_rounded_picture(s, transparent, 29, 29, 64, 12, 1.0f);
    EXPECT_TRUE(std::all_of(s.bytes().begin(), s.bytes().end(), [](auto b) { return b == 0; }));

    RgbaImage opaque{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 255)};
    draw_rounded_picture(s, opaque, 29, 29, 64, 12, 0.6f);
    // 0.6 * 255 is 153, read near the picture's centre, away from the rounding.
    EXPECT_EQ(s.pixel(29 + 32, 29 + 32)[3], 153);
    EXPECT_EQ(s.pixel(29, 29)[3], 0);  // the rounded corner
    draw_rounded_picture(s, opaque, 350, 100, 64, 12, 1.0f);  // clipped at the right and bottom
    EXPECT_EQ(s.pixel(379, 119)[3], 255);
}

}  // namespace
}  // namespace wrenlet
