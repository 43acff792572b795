// One animation frame of a track popup with a picture and a subtitle that must be cut, and
// one present of a frame to an X display when DISPLAY is set. The popup ticks every 16 ms.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "support/images.hpp"
#include "support/temp_env.hpp"
#include "popup/cover.hpp"
#include "popup/frame_renderer.hpp"
#include "render/image.hpp"
#include "popup/popup_timeline.hpp"

namespace {

using namespace wrenlet;

// The picture is written into the caller's directory, so the file remains after this function
// returns.
PopupView track_view(const testing::TempDir& temp) {
    const auto cover = temp.path() / "cover.png";
    testing::write_text(cover, testing::encode_png(600, 600, [](int x, int y) -> std::array<std::uint8_t, 4> {
        // The casts wrap at 256, so x = 300 gives 44: the picture is a repeating gradient, not one
        // flat colour.
        return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255};
    }));
    auto view = prepare_popup(track_popup_request(
        "Мумий Тролль", "Владивосток 2000 — a very long subtitle that has to be cut to fit the popup",
        cover.string(), Rgb{120, 60, 200}));
    if (!view) std::abort();
    return std::move(*view);
}

void BM_RenderFrame(benchmark::State& state) {
    testing::TempDir temp;
    const PopupView view = track_view(temp);
    PopupSurface surface;
    std::int64_t t = 0;
    for (auto _ : state) {
        const FrameTiming timing = frame_timing(t);
        render_frame(view, timing.opacity, timing.picture_progress, surface);
        benchmark::DoNotOptimize(surface.bytes().data());
        // Steps through the popup's life in ticks: 0, 16 and so on to 6992, then 7008 % 7000 = 8,
        // so the second lap samples times between those of the first.
        t = (t + 16) % 7000;
    }
}
BENCHMARK(BM_RenderFrame)->Unit(benchmark::kMicrosecond);

// What the popup window sends per tick: a move and one 380 × 120 depth-32 image.
void BM_PresentFrame(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY");
        return;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_visualtype_t* visual = nullptr;
    // A depth may be listed without visuals, so the search goes on until a 32-bit depth offers
    // one.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d)) {
        if (d.data->depth == 32 && xcb_depth_visuals_length(d.data) > 0) visual = xcb_depth_visuals_iterator(d.data).data;
    }
    if (!visual) {
        state.SkipWithError("no 32-bit visual");
        return;
    }
    const xcb_window_t window = xcb_generate_id(c);
    const xcb_colormap_t colormap = xcb_generate_id(c);
    // A window whose visual differs from its parent's cannot inherit the parent's colormap, so it
    // needs one made for this visual.
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual->visual_id);
    // X reads these in ascending order of the mask bits: background 0, border 0, override-redirect
    // 1, then the colormap. A reordered list would set the wrong attributes.
    const std::uint32_t values[] = {0, 0, 1, colormap};
    xcb_create_window(c, 32, window, screen->root, 10, 10, 380, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      visual->visual_id, XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
                      values);
    // Made for the window, so it has depth 32 too; xcb_put_image needs image, context and window
    // to agree on depth.
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    xcb_map_window(c, window);
    PopupSurface surface;
    std::fill(surface.bytes().begin(), surface.bytes().end(), std::uint8_t{128});
    for (auto _ : state) {
        const std::uint32_t position[] = {10, 10};
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        // At four bytes a pixel the image is 380 × 120 × 4 = 182,400 bytes; the server rejects a
        // request whose length does not fit its stated size.
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, 380, 120, 0, 0, 0, 32,
                      static_cast<std::uint32_t>(surface.bytes().size()), surface.bytes().data());
        // Wait for the server to have taken it, as the next tick would.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    // Closing the connection also makes the server free the window, colormap and graphics context.
    xcb_disconnect(c);
}
BENCHMARK(BM_PresentFrame)->Unit(benchmark::kMicrosecond);

// What a cover costs a popup, by step: decoding it, its colour, and its 64 × 64 picture (argument:
// 0 a 600 × 600 PNG, 1 a 400 × 400 JPEG, the usual kind of a web player's cover).
std::string cover_bytes(int kind) {
    const auto pixel = [](int x, int y) -> std::array<std::uint8_t, 4> {
        return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255};
    };
    return kind == 0 ? testing::encode_png(600, 600, pixel) : testing::encode_jpeg(400, 400, pixel);
}

void BM_CoverDecode(benchmark::State& state) {
    const std::string bytes = cover_bytes(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(decode_image(bytes));
}
BENCHMARK(BM_CoverDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CoverAccent(benchmark::State& state) {
    const auto image = decode_image(cover_bytes(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(cover_accent(*image));
}
BENCHMARK(BM_CoverAccent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CoverPicture(benchmark::State& state) {
    testing::TempDir temp;
    const auto path = temp.path() / "cover.img";
    testing::write_text(path, cover_bytes(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(prepare_picture(path.string()));
}
BENCHMARK(BM_CoverPicture)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
