#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "render/text_layout.hpp"
#include "render/image.hpp"
#include "popup/popup_request.hpp"
#include "popup/popup_scale.hpp"
#include "popup/popup_timeline.hpp"
#include "render/raster.hpp"

namespace wrenlet {

// A popup ready to be drawn: shortened texts, its fonts and its 64 × 64 picture. Owned by
// the popup's thread for the popup's whole life.
struct PopupView {
    PopupRequest request;  // title and subtitle already shortened
    FontSet title_font;
    FontSet body_font;
    FontSet footer_font;
    FontSet symbol_font;
    std::optional<RgbaImage> picture;
    std::chrono::steady_clock::time_point start;

    // Shaped once, on the first frame, from the fields above: every frame is the same with or
    // without them.
    mutable std::optional<ShapedLine> title_line;
    mutable std::optional<ShapedLine> subtitle_line;
    mutable std::optional<ShapedLine> footer_line;
    mutable std::optional<ShapedLine> note_line;
    // The frame at full opacity without its picture: from the end of the fade-in to the start of
    // the fade-out only the picture moves, so the rest is drawn once.
    mutable std::optional<PopupSurface> still_layer;
    // Every length of the design is multiplied by it (a high-DPI screen); 1 draws the design as is.
    float scale = 1.0f;
    // A cover still to be read and scaled (see load_picture_later): until then its slot stays
    // empty, without the note.
    std::optional<std::string> picture_later = std::nullopt;

    int width() const { return scaled_length(PopupSurface::popup_width, scale); }
    int height() const { return scaled_length(PopupSurface::popup_height, scale); }
};

// When the cover is read: before the view is ready, or after the window is on screen. A popup
// starts fully transparent, so its window can be shown first and its cover decoded while the
// first frame is on its way: the popup appears as quickly with a large cover as without one.
enum class PictureLoad { with_the_view, after_the_first_frame };

// Shortens the texts, loads the picture (absent when it cannot be read) and the four fonts, for
// drawing at `scale`. Fails with "No usable system font found" when a font role has no usable
// file.
Result<PopupView> prepare_popup(PopupRequest request, float scale = 1.0f,
                                PictureLoad picture = PictureLoad::with_the_view);

// A track's cover also gives the panel its colour (unless the request brings one), from the
// same decoding.

// Reads the cover a view was prepared without (and the panel's colour from it); the note takes
// its place if it cannot be read.
void load_picture_later(PopupView& view);

// The picture file scaled to cover `side` × `side` (64 at scale 1) and cut to its centre;
// absent on any problem.
std::optional<RgbaImage> prepare_picture(const std::string& path, int side = 64);

// The timing as the view shows it: without a picture (and none on its way) the picture's rise
// changes nothing on screen, so those frames are the same frame, neither drawn nor sent again.
inline bool shows_picture(const PopupView& view) { return view.picture || view.picture_later; }
inline FrameTiming as_drawn(const PopupView& view, FrameTiming timing) {
    if (!shows_picture(view)) timing.picture_progress = 1.0f;
    return timing;
}

// Draws the whole popup at opacity `a` with the picture risen by progress `p`. At full opacity
// the frame is the view's still layer with the picture drawn over it: the same bytes as
// render_full_frame, since nothing else overlaps the picture.
void render_frame(const PopupView& view, float a, float p, PopupSurface& surface);

// Draws every layer of the frame anew.
void render_full_frame(const PopupView& view, float a, float p, PopupSurface& surface);

// A rectangle of a popup's surface, in pixels.
struct SurfaceBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const SurfaceBox&, const SurfaceBox&) = default;
};

SurfaceBox whole_surface(const PopupView& view);
SurfaceBox intersect(const SurfaceBox& a, const SurfaceBox& b);

// Where the frame for `next` can differ from the frame last drawn for `shown` from the same view:
// the whole surface when the opacity changed (or nothing was shown yet), only the picture's slot
// when the picture alone moved on, and nothing when only the window's place changed. Between
// the fade-in and the fade-out a frame thus sends about a ninth of its pixels, and a move none.
SurfaceBox changed_box(const PopupView& view, const std::optional<FrameTiming>& shown, const FrameTiming& next);

// The panel's own rectangle at `scale`: a window cut to the panel's outline (no compositor) shows
// nothing outside it.
SurfaceBox panel_box(float scale);

// The panel colour for an accent, and the rim colour derived from it.
Rgb panel_colour(const std::optional<Rgb>& accent);
Rgb border_colour(Rgb panel);

}  // namespace wrenlet
