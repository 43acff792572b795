#include "popup/frame_renderer.hpp"

#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "popup/cover.hpp"
#include "render/font_candidates.hpp"
#include "render/font_fallback.hpp"
#include "render/text_layout.hpp"
#include "util/file_ops.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// In design units: scaled_length turns both into pixels for the view's scale, so the decoded
// square and the slot it is drawn in agree in size.
constexpr int picture_side = 64;
constexpr int picture_radius = 12;

// A role's font is found and mapped once per process (a few megabytes for the four roles); each
// popup gets a Font sharing that face, with glyph caches of its own thread. A role with no
// usable font is looked for again next time: fonts may be installed meanwhile.
std::optional<Font> load_role(FontRole role) {
    // Popups are prepared on threads of their own, so the lock covers the lookup, the loading and
    // the share. Two popups that start together cannot both load the same role.
    static std::mutex mutex;
    static std::map<FontRole, Font> loaded;
    std::lock_guard lock(mutex);
    if (auto found = loaded.find(role); found != loaded.end()) return found->second.share();
    // Keeps the loaded face in the map and hands out a share of it. A font that failed to load
    // stores nothing, so the search below moves on to the next source.
    const auto adopt = [&](Result<Font> font) -> std::optional<Font> {
        if (!font) return std::nullopt;
        return loaded.emplace(role, std::move(*font)).first->second.share();
    };
    // The first candidate that opens wins. The system's font bytes are asked for only after every
    // candidate path has failed.
    for (const auto& path : font_candidates(role)) {
        if (auto font = adopt(Font::open(path))) return font;
    }
    if (auto bytes = system_font_bytes(role)) return adopt(Font::parse(std::move(*bytes)));
    return std::nullopt;
}

// Mixes the panel colour towards a grey level.
Rgb mix(Rgb panel, float level, float weight) {
    // Weight 0 leaves the panel's channel and weight 1 gives the level: a channel of 18 mixed
    // towards 220 at 0.5 becomes 9 + 110 = 119.
    const auto channel = [&](std::uint8_t c) {
        return round_to_byte((1.0f - weight) * static_cast<float>(c) + weight * level);
    };
    return Rgb{channel(panel.r), channel(panel.g), channel(panel.b)};
}

std::uint8_t alpha_of(float value) { return round_to_byte(value); }

}  // namespace

Rgb panel_colour(const std::optional<Rgb>& accent) {
    if (!accent) return Rgb{18, 18, 20};
    // This is 22% of the accent over 78% of the default panel (0.78 × 18 = 14.04, 0.78 × 20 =
    // 15.6). Even a white accent stays dark: 255 gives about 70 in red and green.
    return Rgb{round_to_byte(static_cast<float>(accent->r) * 0.22f + 14.04f),
               round_to_byte(static_cast<float>(accent->g) * 0.22f + 14.04f),
               round_to_byte(static_cast<float>(accent->b) * 0.22f + 15.6f)};
}

Rgb border_colour(Rgb panel) {
    // An 8% step towards white, as 0.08 × 255 = 20.4: the default panel's 18 becomes about 37, so
    // the rim is lighter than the panel it surrounds.
    const auto channel = [](std::uint8_t c) { return round_to_byte(static_cast<float>(c) * 0.92f + 20.4f); };
    return Rgb{channel(panel.r), channel(panel.g), channel(panel.b)};
}

namespace {

std::optional<RgbaImage> square_picture(const RgbaImage& image, int side);

// Both fields are empty when the file cannot be read or decoded. The square can also be missing
// alone, when scaling fails after the accent was taken.
struct Cover {
    std::optional<RgbaImage> square;
    std::optional<Rgb> accent;
};

// The picture file, decoded once: its square for the slot and, for a track's cover, the colour
// the panel is tinted with.
Cover read_cover(const std::string& path, int side, bool with_accent) {
    auto bytes = fs::read_file(fs::path_from_utf8(path));
    if (!bytes) return {};
    auto image = decode_image(*bytes);
    // square_picture divides by both sides, so an image without area has to stop here.
    if (!image || image->width <= 0 || image->height <= 0) return {};
    Cover cover;
    // The accent is taken from the whole decoded image, before the centre is cut out.
    if (with_accent) cover.accent = cover_accent(*image);
    cover.square = square_picture(*image, side);
    return cover;
}

// A track's panel takes its colour from the cover unless the request brings one.
bool accent_from_cover(const PopupRequest& request) {
    return request.kind == PopupKind::track && request.picture_is_temporary && !request.accent;
}

// The image made `factor` times smaller by averaging each factor × factor block, colours
// weighted by their alpha, the last partial row and column of blocks left out. A cover is
// usually many times larger than its slot: the resampler's cost goes with the pixels it reads,
// and it then reads a few thousand instead of a few hundred thousand.
RgbaImage reduce_by(const RgbaImage& image, int factor) {
    const int width = image.width / factor, height = image.height / factor;
    RgbaImage reduced{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(width) * 4);
    const auto area = static_cast<std::uint32_t>(factor * factor);
    for (int y = 0; y < height; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int dy = 0; dy < factor; ++dy) {
            const std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y * factor + dy) * image.width * 4;
            for (int x = 0; x < width; ++x) {
                std::uint32_t* sum = sums.data() + static_cast<std::size_t>(x) * 4;
                for (int dx = 0; dx < factor; ++dx) {
                    const std::uint8_t* p = row + static_cast<std::size_t>(x * factor + dx) * 4;
                    sum[0] += p[0] * static_cast<std::uint32_t>(p[3]);
                    sum[1] += p[1] * static_cast<std::uint32_t>(p[3]);
                    sum[2] += p[2] * static_cast<std::uint32_t>(p[3]);
                    sum[3] += p[3];
                }
            }
        }
        std::uint8_t* out = reduced.pixels.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t* sum = sums.data() + static_cast<std::size_t>(x) * 4;
            for (int c = 0; c < 3; ++c) {
                out[x * 4 + c] = sum[3] == 0 ? 0 : static_cast<std::uint8_t>((sum[c] + sum[3] / 2) / sum[3]);
            }
            out[x * 4 + 3] = static_cast<std::uint8_t>((sum[3] + area / 2) / area);
        }
    }
    return reduced;
}

std::optional<RgbaImage> square_picture(const RgbaImage& decoded, int side) {
    // Reduced first to no less than twice the slot, which the resampler then filters as before.
    const int reduction = std::min(decoded.width, decoded.height) / (2 * std::max(1, side));
    std::optional<RgbaImage> reduced;
    if (reduction >= 2) reduced = reduce_by(decoded, reduction);
    const RgbaImage* image = reduced ? &*reduced : &decoded;
    const float factor = std::max(static_cast<float>(side) / static_cast<float>(image->width),
                                  static_cast<float>(side) / static_cast<float>(image->height));
    const int scaled_w = std::max(1, static_cast<int>(std::round(static_cast<float>(image->width) * factor)));
    const int scaled_h = std::max(1, static_cast<int>(std::round(static_cast<float>(image->height) * factor)));
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(scaled_w) * scaled_h * 4);
    if (!stbir_resize_uint8_generic(image->pixels.data(), image->width, image->height, image->width * 4,
                                    scaled.data(), scaled_w, scaled_h, scaled_w * 4, 4, 3, 0, STBIR_EDGE_CLAMP,
                                    STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr)) {
        return std::nullopt;
    }
    const int off_x = std::max(0, (scaled_w - side) / 2);
    const int off_y = std::max(0, (scaled_h - side) / 2);
    const int copy_w = std::min(side, scaled_w), copy_h = std::min(side, scaled_h);
    RgbaImage square{copy_w, copy_h, std::vector<std::uint8_t>(static_cast<std::size_t>(copy_w) * copy_h * 4)};
    for (int y = 0; y < copy_h; ++y) {
        const auto* from = scaled.data() + (static_cast<std::size_t>(y + off_y) * scaled_w + off_x) * 4;
        std::copy(from, from + copy_w * 4, square.pixels.data() + static_cast<std::size_t>(y) * copy_w * 4);
    }
    return square;
}

}  // namespace

std::optional<RgbaImage> prepare_picture(const std::string& path, int side) {
    return read_cover(path, side, false).square;
}

Result<PopupView> prepare_popup(PopupRequest request, float scale, PictureLoad load) {
    request.title = shorten_chars(request.title, 34);
    request.subtitle = shorten_chars(request.subtitle, 42);
    std::optional<RgbaImage> picture;
    std::optional<std::string> picture_later;
    // Only the path is kept here and no file is touched. Until the cover is read, the panel has
    // the request's accent or the default colour.
    if (request.image_path && load == PictureLoad::after_the_first_frame) {
        picture_later = request.image_path;
    } else if (request.image_path) {
        Cover cover = read_cover(*request.image_path, scaled_length(picture_side, scale), accent_from_cover(request));
        // The guard keeps an accent the request brought. An unreadable cover leaves the accent
        // empty, which panel_colour answers with the default panel.
        if (accent_from_cover(request)) request.accent = cover.accent;
        picture = std::move(cover.square);
    }
    // A missing picture still gives a popup, but a missing font does not: the first role without
    // one ends the preparation.
    auto title = load_role(FontRole::Title);
    if (!title) return fail("No usable system font found");
    auto body = load_role(FontRole::Body);
    if (!body) return fail("No usable system font found");
    auto footer = load_role(FontRole::Footer);
    if (!footer) return fail("No usable system font found");
    auto symbol = load_role(FontRole::Symbol);
    if (!symbol) return fail("No usable system font found");
    // A character the role's face lacks (a Japanese title, an emoji) comes from a face the
    // system has for it.
    return PopupView{std::move(request),
                     FontSet::of(std::move(*title), fallback_font),
                     FontSet::of(std::move(*body), fallback_font),
                     FontSet::of(std::move(*footer), fallback_font),
                     FontSet::of(std::move(*symbol), fallback_font),
                     std::move(picture),
                     std::chrono::steady_clock::now(),
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     scale,
                     std::move(picture_later)};
}

void load_picture_later(PopupView& view) {
    if (!view.picture_later) return;
    // Decided before the accent is written below, since the test itself asks whether the request
    // has one.
    const bool tint = accent_from_cover(view.request);
    Cover cover = read_cover(*view.picture_later, scaled_length(picture_side, view.scale), tint);
    if (tint) view.request.accent = cover.accent;
    view.picture = std::move(cover.square);
    // Cleared even when reading failed: an absent picture with nothing on its way is what makes
    // the drawing code show the note.
    view.picture_later.reset();
    // The layer also holds the panel in its colour from before the cover's accent. The shaped
    // lines can stay, because their colour is chosen when they are drawn.
    view.still_layer.reset();  // drawn without the note while the cover was on its way
}

// Texts start at x = 103 and end before the panel's right padding.
constexpr float text_width = 248.0f;

namespace {

// The shadow and the panel, on a cleared surface. Between the rounded corners every row is drawn
// alike, so one of those rows is drawn and copied to the others.
void draw_backdrop(const PopupView& view, float a, PopupSurface& surface) {
    surface.clear();
    struct Rect {
        int x, y, w, h, r;
        Rgb colour;
        std::uint8_t alpha;
    };
    const float k = view.scale;
    const auto rect = [&](int x, int y, int w, int h, int r, Rgb colour, std::uint8_t alpha) {
        return Rect{scaled_length(x, k), scaled_length(y, k), scaled_length(w, k), scaled_length(h, k),
                    scaled_length(r, k), colour, alpha};
    };
    const Rgb black{0, 0, 0};
    // At full opacity s is 8, so the four shadow layers get alphas of 2.8, 2.1, 1.4 and 0.7 before
    // rounding.
    const float s = static_cast<float>(round_to_byte(8.2f * a));
    const Rgb panel = panel_colour(view.request.accent);
    // Listed from back to front: four shadows, the panel, the rim colour over the same area, then
    // the panel again one unit further in. That last layer leaves the rim showing as a thin edge.
    const Rect layers[] = {
        rect(16, 17, 348, 88, 20, black, alpha_of(s * 0.35f)),
        rect(17, 18, 347, 87, 19, black, alpha_of((0.75f * s) * 0.35f)),
        rect(17, 18, 346, 86, 19, black, alpha_of((0.5f * s) * 0.35f)),
        rect(18, 19, 345, 85, 18, black, alpha_of((s * 0.25f) * 0.35f)),
        rect(18, 18, 344, 84, 18, panel, alpha_of(165.0f * a)),
        rect(18, 18, 344, 84, 18, border_colour(panel), alpha_of(52.0f * a)),
        rect(19, 19, 342, 82, 17, panel, alpha_of(165.0f * a)),
    };
    // Narrowed to the rows that are straight in every layer at once; a row crossing one layer's
    // corner differs from its neighbours and must be drawn.
    RowSpan alike{0, surface.height()};
    for (const Rect& l : layers) {
        const RowSpan straight = straight_rows(l.y, l.h, l.r);
        alike = RowSpan{std::max(alike.first, straight.first), std::min(alike.end, straight.end)};
    }
    // With fewer than two such rows there is nothing to copy. An end of 0 then marks that each
    // layer is drawn in full.
    if (alike.end - alike.first < 2) alike = RowSpan{0, 0};
    for (const Rect& l : layers) {
        if (alike.end == 0) {
            fill_rounded_rect(surface, l.x, l.y, l.w, l.h, l.r, l.colour, l.alpha);
            continue;
        }
        // Draws down to and including the first alike row, then from the end of the alike rows on.
        // The rows between stay cleared until the copy below.
        fill_rounded_rect(surface, l.x, l.y, l.w, l.h, l.r, l.colour, l.alpha, RowSpan{0, alike.first + 1});
        fill_rounded_rect(surface, l.x, l.y, l.w, l.h, l.r, l.colour, l.alpha, RowSpan{alike.end});
    }
    if (alike.end == 0) return;
    // Copying waits until every layer is blended, so the source row is already final.
    const std::size_t row = static_cast<std::size_t>(surface.width()) * 4;
    const auto first = surface.bytes().begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(alike.first));
    for (int y = alike.first + 1; y < alike.end; ++y) {
        std::copy(first, first + static_cast<std::ptrdiff_t>(row),
                  surface.bytes().begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y)));
    }
}

// The picture, risen by `p`, at x 29 to 93 and y 29 to 107: left of every text.
void draw_picture(const PopupView& view, float a, float p, PopupSurface& surface) {
    const float k = view.scale;
    // Offset downwards: 14 units at p = 0, 7 at p = 0.5 and none at p = 1, all times the scale.
    const int d = static_cast<int>(std::round((1.0f - p) * 14.0f * k));
    draw_rounded_picture(surface, *view.picture, scaled_length(29, k), scaled_length(29, k) + d,
                         scaled_length(picture_side, k), scaled_length(picture_radius, k),
                         std::clamp(a * p * 0.6f, 0.0f, 1.0f));
}

// The note that stands in for a missing picture.
void draw_note(const PopupView& view, float a, PopupSurface& surface) {
    const Rgb panel = panel_colour(view.request.accent);
    // About 0.71 at full opacity. It drives both the colour and the alpha, so the note fades in
    // each: on a channel of 18 it is drawn at about 161 with alpha 180.
    const float u = std::clamp(a * 180.0f / 255.0f, 0.0f, 1.0f);
    const float k = view.scale;
    if (!view.note_line) view.note_line = shape_line(view.symbol_font, U"♪", 30.0f * k);
    // 61 is the middle of the picture slot (29 + 32); half the line's width is taken off to centre
    // the note there.
    draw_line(surface, *view.note_line, 61.0f * k - view.note_line->width / 2.0f, 44.5f * k, mix(panel, 220.0f, u),
              alpha_of(u * 255.0f));
}

// A line of the text column, cut with "…" to fit it and shaped once.
ShapedLine column_line(const FontSet& fonts, const std::string& text, float size, float k) {
    // The size arrives already scaled, so k applies only to the column's width.
    return shape_line(fonts, text::decode_utf8(text), size, text_width * k);
}

void draw_texts(const PopupView& view, float a, PopupSurface& surface) {
    const Rgb panel = panel_colour(view.request.accent);
    // At full opacity the title is drawn with alpha 255, the subtitle with 220 and the footer with
    // 180, which ranks the three lines by strength.
    const float u = std::clamp(a * 180.0f / 255.0f, 0.0f, 1.0f);
    const float t = std::clamp(a, 0.0f, 1.0f);
    const float k = view.scale;
    const float left = 103.0f * k;
    // Shortened by characters first; a title of wide letters may still need cutting to the panel.
    if (!view.title_line) view.title_line = column_line(view.title_font, view.request.title, 13.0f * k, k);
    draw_line(surface, *view.title_line, line_start(*view.title_line, left, text_width * k), 31.0f * k,
              mix(panel, 255.0f, t), alpha_of(t * 255.0f));

    const float m = std::clamp(a * 220.0f / 255.0f, 0.0f, 1.0f);
    if (!view.subtitle_line) view.subtitle_line = column_line(view.body_font, view.request.subtitle, 12.5f * k, k);
    draw_line(surface, *view.subtitle_line, line_start(*view.subtitle_line, left, text_width * k), 54.0f * k,
              mix(panel, 220.0f, m), alpha_of(m * 255.0f));

    // The source label was not shortened by characters, so this cut to the column's width is its
    // only limit.
    if (!view.footer_line) view.footer_line = column_line(view.footer_font, view.request.source_label, 9.0f * k, k);
    draw_line(surface, *view.footer_line, line_start(*view.footer_line, left, text_width * k), 78.0f * k,
              mix(panel, 170.0f, u), alpha_of(u * 255.0f));
}

}  // namespace

SurfaceBox whole_surface(const PopupView& view) { return SurfaceBox{0, 0, view.width(), view.height()}; }

SurfaceBox intersect(const SurfaceBox& a, const SurfaceBox& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return SurfaceBox{};
    return SurfaceBox{left, top, right - left, bottom - top};
}

SurfaceBox changed_box(const PopupView& view, const std::optional<FrameTiming>& shown, const FrameTiming& next) {
    if (!shown || shown->opacity != next.opacity) return whole_surface(view);
    if (shown->picture_progress == next.picture_progress) return SurfaceBox{};
    // At one opacity everything but the picture is drawn alike, whichever way the frame was drawn
    // (render_frame's still layer or every layer anew); the picture stays inside its slot from
    // where it starts, 14 pixels low, to where it rests.
    if (!view.picture) return SurfaceBox{};
    const float k = view.scale;
    const int side = scaled_length(picture_side, k);
    const int drop = static_cast<int>(std::round(14.0f * k));
    return intersect(SurfaceBox{scaled_length(29, k), scaled_length(29, k), side, side + drop}, whole_surface(view));
}

SurfaceBox panel_box(float k) {
    return SurfaceBox{scaled_length(18, k), scaled_length(18, k), scaled_length(344, k), scaled_length(84, k)};
}

void render_full_frame(const PopupView& view, float a, float p, PopupSurface& surface) {
    draw_backdrop(view, a, surface);
    if (view.picture) {
        draw_picture(view, a, p, surface);
    } else if (!view.picture_later) {
        draw_note(view, a, surface);
    }
    draw_texts(view, a, surface);
}

void render_frame(const PopupView& view, float a, float p, PopupSurface& surface) {
    // The still layer serves only an opacity of exactly 1 and a surface of the view's own size,
    // because the copy below writes the whole layer without checking the target's length.
    if (a != 1.0f || surface.width() != view.width() || surface.height() != view.height()) {
        render_full_frame(view, a, p, surface);
        return;
    }
    if (!view.still_layer) {
        PopupSurface layer(view.width(), view.height());
        draw_backdrop(view, 1.0f, layer);
        // Has to match the choice in render_full_frame, or the popup would change when the fade-in
        // ends.
        if (!view.picture && !view.picture_later) draw_note(view, 1.0f, layer);
        draw_texts(view, 1.0f, layer);
        view.still_layer = std::move(layer);
    }
    // Overwrites every byte of the last frame, so the surface needs no clearing. The picture then
    // goes onto this copy and never into the layer, which would otherwise keep it at an old
    // height.
    std::copy(view.still_layer->bytes().begin(), view.still_layer->bytes().end(), surface.bytes().begin());
    if (view.picture) draw_picture(view, 1.0f, p, surface);
}

}  // namespace wrenlet
