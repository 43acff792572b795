// The popup's pixel arithmetic. Every result must match the straightforward formulas exactly
// (single precision, halves rounded away from zero), so the fast paths below only skip work
// whose outcome is known: pixels certainly fully covered or certainly empty need no square
// root, and a full-coverage blend of one colour depends on nothing but the destination byte,
// so it comes from small tables built with the very same expression.
#include "render/raster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace wrenlet {
namespace {

struct Box {
    float r;
    float left, right, top, bottom;  // the inner box
    // Squared distances from the inner box below which coverage is certainly 1 (the square root
    // stays at most r) and from which it is certainly 0 (at least r + 1). The margins keep both
    // sure despite the rounding of the squares.
    float full_below, empty_from;
};

Box inner_box(int x, int y, int width, int height, int radius) {
    const float r = std::max(static_cast<float>(radius) - 0.5f, 0.5f);
    const float inside = std::max(0.0f, r - 0.01f), outside = r + 1.01f;
    return Box{r, static_cast<float>(x) + r, static_cast<float>(x + width) - r, static_cast<float>(y) + r,
               static_cast<float>(y + height) - r, inside * inside, outside * outside};
}

// Distance of a pixel centre outside the inner box along one axis.
float outside(float centre, float low, float high) { return centre - std::clamp(centre, low, high); }

[[gnu::always_inline]] inline float coverage(const Box& box, float dx, float dy) {
    const float d2 = dx * dx + dy * dy;
    if (d2 <= box.full_below) return 1.0f;
    if (d2 >= box.empty_from) return 0.0f;
    return std::clamp(box.r + 1.0f - std::sqrt(d2), 0.0f, 1.0f);
}

// byte / 255 for every byte, computed once with the same division the formula uses.
const std::array<float, 256>& unit_fractions() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
        return t;
    }();
    return table;
}

[[gnu::always_inline]] inline void blend_pixel(std::uint8_t* px, Rgb colour, std::uint8_t alpha) {
    if (alpha == 0) return;
    const auto& fraction = unit_fractions();
    const float sa = fraction[alpha];
    const float da = fraction[px[3]];
    const float keep = 1.0f - sa;
    px[0] = round_to_byte(static_cast<float>(px[0]) * keep + static_cast<float>(colour.b) * sa);
    px[1] = round_to_byte(static_cast<float>(px[1]) * keep + static_cast<float>(colour.g) * sa);
    px[2] = round_to_byte(static_cast<float>(px[2]) * keep + static_cast<float>(colour.r) * sa);
    px[3] = round_to_byte((da * keep + sa) * 255.0f);
}

// blend_pixel for one colour and alpha, tabulated per destination byte.
class BlendTable {
public:
    BlendTable(Rgb colour, std::uint8_t alpha) {
        const float sa = static_cast<float>(alpha) / 255.0f;
        const float keep = 1.0f - sa;
        for (int v = 0; v < 256; ++v) {
            const float d = static_cast<float>(v);
            b_[v] = round_to_byte(d * keep + static_cast<float>(colour.b) * sa);
            g_[v] = round_to_byte(d * keep + static_cast<float>(colour.g) * sa);
            r_[v] = round_to_byte(d * keep + static_cast<float>(colour.r) * sa);
            a_[v] = round_to_byte((d / 255.0f * keep + sa) * 255.0f);
        }
    }
    void apply(std::uint8_t* px) const {
        px[0] = b_[px[0]];
        px[1] = g_[px[1]];
        px[2] = r_[px[2]];
        px[3] = a_[px[3]];
    }

    // A run of pixels: the inside of a panel is mostly one value, so a pixel equal to the one
    // before it gets the same result without looking it up again.
    void apply_run(std::uint8_t* px, int count) const {
        std::uint32_t last_in = 0, last_out = 0;
        bool have_last = false;
        for (int k = 0; k < count; ++k, px += 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, px, 4);
            if (!have_last || value != last_in) {
                last_in = value;
                apply(px);
                std::memcpy(&last_out, px, 4);
                have_last = true;
            } else {
                std::memcpy(px, &last_out, 4);
            }
        }
    }

private:
    std::array<std::uint8_t, 256> b_{}, g_{}, r_{}, a_{};
};

}  // namespace

std::uint8_t round_to_byte(float value) {
    // Equal to clamp(roundf(value), 0, 255) for every float, without a libm call: below 0.5
    // everything ends at 0 (negatives clamp), from 255 on at 255, and in between the fraction
    // v - trunc(v) is exact.
    if (!(value >= 0.5f)) return 0;
    if (value >= 255.0f) return 255;
    const int whole = static_cast<int>(value);
    return static_cast<std::uint8_t>(whole + (value - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

void blend_over(PopupSurface& surface, int x, int y, Rgb colour, std::uint8_t alpha) {
    if (x < 0 || y < 0 || x >= surface.width() || y >= surface.height()) return;
    blend_pixel(surface.pixel(x, y), colour, alpha);
}

RowSpan straight_rows(int y, int height, int radius) {
    const Box box = inner_box(0, y, 1, height, radius);
    RowSpan rows{std::max(y, static_cast<int>(std::floor(box.top)) - 1), y + height};
    while (rows.first < rows.end && outside(static_cast<float>(rows.first) + 0.5f, box.top, box.bottom) != 0.0f) ++rows.first;
    int end = rows.first;
    while (end < rows.end && outside(static_cast<float>(end) + 0.5f, box.top, box.bottom) == 0.0f) ++end;
    rows.end = end;
    return rows;
}

void fill_rounded_rect(PopupSurface& surface, int x, int y, int width, int height, int radius, Rgb colour,
                       std::uint8_t alpha, RowSpan rows) {
    const int row_begin = std::max({0, y, rows.first});
    const int row_end = std::min({surface.height(), y + height, rows.end});
    const int col_begin = std::max(0, x), col_end = std::min(surface.width(), x + width);
    if (row_begin >= row_end || col_begin >= col_end || alpha == 0) return;
    const Box box = inner_box(x, y, width, height, radius);
    const BlendTable full(colour, alpha);

    // Columns whose centre lies within the inner box horizontally (dx = 0): on one row they all
    // share one coverage, so they are done as a run; only the bands left and right of it need
    // a coverage per pixel.
    int run_begin = std::max(col_begin, static_cast<int>(std::floor(box.left)) - 1);
    while (run_begin < col_end && static_cast<float>(run_begin) + 0.5f < box.left) ++run_begin;
    int run_end = run_begin;  // one past the last column of the run
    while (run_end < col_end && static_cast<float>(run_end) + 0.5f <= box.right) ++run_end;

    const auto edge_pixel = [&](std::uint8_t* px, int i, float dy) {
        const float c = coverage(box, outside(static_cast<float>(i) + 0.5f, box.left, box.right), dy);
        if (c >= 1.0f) {
            full.apply(px);
        } else if (c > 0.0f) {
            blend_pixel(px, colour, round_to_byte(c * static_cast<float>(alpha)));
        }
    };
    for (int j = row_begin; j < row_end; ++j) {
        const float dy = outside(static_cast<float>(j) + 0.5f, box.top, box.bottom);
        std::uint8_t* px = surface.pixel(col_begin, j);
        int i = col_begin;
        for (; i < std::min(run_begin, col_end); ++i, px += 4) edge_pixel(px, i, dy);
        const float c = coverage(box, 0.0f, dy);
        if (c >= 1.0f) {
            if (run_end > i) {
                full.apply_run(px, run_end - i);
                px += 4 * (run_end - i);
                i = run_end;
            }
        } else if (c > 0.0f) {
            const std::uint8_t a = round_to_byte(c * static_cast<float>(alpha));
            for (; i < run_end; ++i, px += 4) blend_pixel(px, colour, a);
        } else {
            px += 4 * (run_end - i);
            i = run_end;
        }
        for (; i < col_end; ++i, px += 4) edge_pixel(px, i, dy);
    }
}

void draw_rounded_picture(PopupSurface& surface, const RgbaImage& picture, int x0, int y0, int side, int radius,
                          float opacity) {
    if (picture.width <= 0 || picture.height <= 0 || side <= 0) return;
    const Box box = inner_box(x0, y0, side, side, radius);
    for (int i = 0; i < side; ++i) {
        const int row = y0 + i;
        if (row < 0 || row >= surface.height()) continue;
        const int src_row = std::min(i * picture.height / side, picture.height - 1);
        const float dy = outside(static_cast<float>(row) + 0.5f, box.top, box.bottom);
        for (int k = 0; k < side; ++k) {
            const int col = x0 + k;
            if (col < 0 || col >= surface.width()) continue;
            const int src_col = std::min(k * picture.width / side, picture.width - 1);
            const float dx = outside(static_cast<float>(col) + 0.5f, box.left, box.right);
            const float c = coverage(box, dx, dy);
            if (c <= 0.0f) continue;
            const std::uint8_t* src =
                picture.pixels.data() + (static_cast<std::size_t>(src_row) * picture.width + src_col) * 4;
            const std::uint8_t a = round_to_byte(c * (static_cast<float>(src[3]) * opacity));
            blend_pixel(surface.pixel(col, row), Rgb{src[0], src[1], src[2]}, a);
        }
    }
}

}  // namespace wrenlet
