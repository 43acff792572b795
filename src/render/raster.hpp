#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "render/colour.hpp"
#include "render/image.hpp"

namespace wrenlet {

// A frame in memory: premultiplied B, G, R, A bytes, rows top-down, exactly what an ARGB
// window (X11 depth 32, or a layered window on Windows) takes.
class PopupSurface {
public:
    static constexpr int popup_width = 380;
    static constexpr int popup_height = 120;

    explicit PopupSurface(int width = popup_width, int height = popup_height)
        : width_(width), height_(height), bytes_(static_cast<std::size_t>(width) * height * 4, 0) {}

    int width() const { return width_; }
    int height() const { return height_; }
    std::uint8_t* pixel(int x, int y) { return bytes_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4; }
    const std::uint8_t* pixel(int x, int y) const {
        return bytes_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4;
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    void clear() { std::fill(bytes_.begin(), bytes_.end(), std::uint8_t{0}); }

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> bytes_;
};

// round(…) of the drawing code: single precision, halves away from zero, clamped to a byte.
std::uint8_t round_to_byte(float value);

// Source-over of a straight colour with `alpha` onto one premultiplied pixel.
void blend_over(PopupSurface& surface, int x, int y, Rgb colour, std::uint8_t alpha);

// Rows of a surface, from `first` up to but not including `end`.
struct RowSpan {
    int first = 0;
    int end = std::numeric_limits<int>::max();
};

// An anti-aliased rounded rectangle, clipped to the surface and to `rows`.
void fill_rounded_rect(PopupSurface& surface, int x, int y, int width, int height, int radius, Rgb colour,
                       std::uint8_t alpha, RowSpan rows = {});

// The rows of a rounded rectangle between its corners: there every row is drawn alike.
RowSpan straight_rows(int y, int height, int radius);

// A straight-RGBA picture sampled into a `side` × `side` square with corner radius `radius` at
// (x0, y0), its alpha scaled by `opacity`.
void draw_rounded_picture(PopupSurface& surface, const RgbaImage& picture, int x0, int y0, int side, int radius,
                          float opacity);


}  // namespace wrenlet
