#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "support/images.hpp"
#include "support/temp_env.hpp"
#include "popup/popup_placement.hpp"
#include "popup/frame_renderer.hpp"
#include "popup/popup_timeline.hpp"
#include "popup/popup_window.hpp"
#include "popup/x_error_rule.hpp"
#include "render/text_layout.hpp"
#include "util/file_ops.hpp"
#include "util/md5.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

PopupView view_for(PopupRequest request) {
    auto view = prepare_popup(std::move(request));
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return std::move(*view);
}

Rgb colour_at(const PopupSurface& s, int x, int y) {
    // Un-premultiply the stored B, G, R, A.
    const auto* p = s.pixel(x, y);
    const auto un = [&](int c) { return static_cast<std::uint8_t>(std::lround(c * 255.0 / p[3])); };
    return Rgb{un(p[2]), un(p[1]), un(p[0])};
}

TEST(ShortenChars, CountsCharactersNotBytes) {
    const std::string cyrillic34 = "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ";
    EXPECT_EQ(shorten_chars(cyrillic34, 34), cyrillic34);
    EXPECT_EQ(shorten_chars(std::string(35, 'a'), 34), std::string(33, 'a') + "…");
    EXPECT_EQ(shorten_chars(std::string(42, 'b'), 42), std::string(42, 'b'));
    EXPECT_EQ(shorten_chars(std::string(43, 'b'), 42), std::string(41, 'b') + "…");
    EXPECT_EQ(shorten_chars("abc", 1), "…");
}

// A title made to hang the shaper (one letter under hundreds of thousands of marks) keeps 30
// marks on its letter, the stream-safe limit; real text with stacked marks is left whole.
TEST(ShortenChars, NoCharacterKeepsMoreThanThirtyMarks) {
    std::string acute;  // U+0301 COMBINING ACUTE ACCENT
    for (int i = 0; i < 200'000; ++i) acute += "\u0301";
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "\u0301";
    EXPECT_EQ(shorten_chars("a" + acute + "b", 34), "a" + thirty + "b");
    const std::string stacked = "Tiếng Việt ặ ở श्री";  // a few marks per letter
    EXPECT_EQ(shorten_chars(stacked, 34), stacked);
}

TEST(PopupTimeline, FadesSlidesAndEnds) {
    const FrameTiming start = frame_timing(0);
    EXPECT_EQ(start.opacity, 0.0f);
    EXPECT_EQ(start.glide_offset, 36);
    const FrameTiming shown = frame_timing(180);
    EXPECT_EQ(shown.opacity, 1.0f);
    EXPECT_EQ(shown.glide_offset, 0);
    EXPECT_NEAR(frame_timing(90).opacity, 0.52f, 0.01f);
    EXPECT_EQ(frame_timing(90).glide_offset, 17);
    EXPECT_NEAR(frame_timing(6890).opacity, 1.0f / 3.0f, 0.01f);
    EXPECT_NEAR(frame_timing(6999).opacity, 0.002f, 0.002f);
    EXPECT_EQ(frame_timing(660).picture_progress, 1.0f);
    EXPECT_FALSE(frame_timing(6999).finished);
    EXPECT_TRUE(frame_timing(7000).finished);
}

#if !defined(_WIN32)
// A session without an X display (Wayland without XWayland) is told at start-up, in the words a
// failing popup would use.
TEST(PopupDisplay, WithoutAnXDisplayTheCheckSaysSo) {
    testing::ScopedEnv env;
    env.set("DISPLAY", ":59999");
    const auto checked = check_popup_display();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "cannot connect to the X display");
}
#endif

TEST(PopupXErrors, OnlyErrorsAboutTheOwnWindowOrOurRequestsEndIt) {
    constexpr std::uint32_t own = 0x400001, other = 0x600001;
    struct Case {
        std::uint8_t code;
        std::uint32_t resource;
        bool ends;
    };
    for (const Case& c : {Case{3, other, false},   // BadWindow: a newer popup already gone
                          Case{9, other, false},   // BadDrawable about another window
                          Case{3, own, true}, Case{9, own, true},
                          Case{8, other, true},    // BadMatch: a request of ours was refused
                          Case{11, 0, true}}) {    // BadAlloc
        EXPECT_EQ(x_error_ends_popup(c.code, c.resource, own), c.ends) << int(c.code) << " " << c.resource;
    }
}

TEST(PopupTimeline, OnlyTheStillMiddleRepeatsAFrame) {
    struct Case {
        std::int64_t shown, next;
        bool same;
    };
    for (const Case& c : {Case{0, 16, false}, Case{170, 186, false}, Case{640, 656, false}, Case{660, 676, true},
                          Case{700, 6780, true}, Case{6780, 6796, false}, Case{6984, 7000, false}}) {
        SCOPED_TRACE(::testing::Message() << c.shown << " ms, then " << c.next << " ms");
        EXPECT_EQ(same_frame(frame_timing(c.shown), frame_timing(c.next)), c.same);
    }
    // The still phase the popup windows sleep through is exactly that middle.
    const FrameTiming still = frame_timing(still_from_ms);
    EXPECT_FALSE(same_frame(frame_timing(still_from_ms - 1), still));
    for (std::int64_t t = still_from_ms; t < still_until_ms; t += 7) EXPECT_TRUE(same_frame(frame_timing(t), still)) << t;
    EXPECT_TRUE(same_frame(frame_timing(still_until_ms - 1), still));
    EXPECT_FALSE(same_frame(frame_timing(still_until_ms), still));
}

TEST(PopupRender, PanelAndRimFollowTheAccent) {
    const struct {
        std::optional<Rgb> accent;
        Rgb panel, border;
    } cases[] = {{std::nullopt, {18, 18, 20}, {37, 37, 39}}, {Rgb{255, 0, 0}, {70, 14, 16}, {85, 33, 35}}};
    for (const auto& c : cases) {
        EXPECT_EQ(panel_colour(c.accent), c.panel);
        EXPECT_EQ(border_colour(c.panel), c.border);
        PopupView view = view_for(track_popup_request("Artist", "Title", std::nullopt, c.accent));
        PopupSurface s;
        render_frame(view, 1.0f, 1.0f, s);
        // An empty spot of the panel, right of the texts: the panel colour shows there.
        const Rgb seen = colour_at(s, 350, 60);
        EXPECT_NEAR(seen.r, c.panel.r, 2);
        EXPECT_NEAR(seen.g, c.panel.g, 2);
        EXPECT_NEAR(seen.b, c.panel.b, 2);
    }
}

TEST(PopupRender, ZeroOpacityIsFullyTransparent) {
    PopupView view = view_for(track_popup_request("Artist", "Title", std::nullopt, Rgb{1, 2, 3}));
    PopupSurface s;
    render_frame(view, 0.0f, 0.0f, s);
    EXPECT_TRUE(std::all_of(s.bytes().begin(), s.bytes().end(), [](auto b) { return b == 0; }));
}

// A cover many times its slot is averaged down before it is resampled: the picture must still be
// the cover's centre, in the cover's colours, with transparent parts adding no colour.
TEST(PopupRender, ALargeCoverKeepsItsCentreAndColours) {
    testing::TempDir temp;
    const auto cover = temp.path() / "large.png";
    // 900 × 600: a horizontal ramp of red, green rising downwards; in the top-left quarter a
    // checker of transparent white and opaque blue, which averages to blue.
    testing::write_text(cover, testing::encode_png(900, 600, [](int x, int y) -> std::array<std::uint8_t, 4> {
        if (x < 450 && y < 300) {
            return (x + y) % 2 ? std::array<std::uint8_t, 4>{255, 255, 255, 0} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
        }
        return {static_cast<std::uint8_t>(x * 255 / 899), static_cast<std::uint8_t>(y * 255 / 599), 40, 255};
    }));
    auto picture = prepare_picture(fs::path_to_utf8(cover));
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 64);
    ASSERT_EQ(picture->height, 64);
    const auto at = [&](int x, int y) { return picture->pixels.data() + (static_cast<std::size_t>(y) * 64 + x) * 4; };
    // The middle 600 × 600 (columns 150…749) scaled to 64: column c shows source column
    // 150 + (c + 0.5) × 600 / 64, row r source row (r + 0.5) × 600 / 64.
    for (const auto& [c, r] : {std::pair{40, 40}, std::pair{63, 63}, std::pair{50, 45}, std::pair{33, 60}}) {
        const float source_x = 150.0f + (static_cast<float>(c) + 0.5f) * 600.0f / 64.0f;
        const float source_y = (static_cast<float>(r) + 0.5f) * 600.0f / 64.0f;
        EXPECT_NEAR(at(c, r)[0], source_x * 255.0f / 899.0f, 4.0f) << c << "," << r;
        EXPECT_NEAR(at(c, r)[1], source_y * 255.0f / 599.0f, 4.0f) << c << "," << r;
        EXPECT_NEAR(at(c, r)[2], 40, 1) << c << "," << r;
        EXPECT_EQ(at(c, r)[3], 255);
    }
    // Inside the checker: half transparent, and blue only (the transparent white adds nothing).
    const std::uint8_t* checker = at(4, 4);
    EXPECT_NEAR(checker[3], 128, 2);
    EXPECT_LE(checker[0], 2);
    EXPECT_LE(checker[1], 2);
    EXPECT_GE(checker[2], 250);
}

TEST(PopupRender, NoteOnlyWithoutPictureAndCoverCropped) {
    testing::TempDir temp;
    // 200 × 100: red at the left, green in the middle, blue at the right.
    const auto cover = temp.path() / "cover.png";
    testing::write_text(cover, testing::encode_png(200, 100, [](int x, int) -> std::array<std::uint8_t, 4> {
        if (x < 40) return {255, 0, 0, 255};
        if (x < 160) return {0, 255, 0, 255};
        return {0, 0, 255, 255};
    }));
    auto picture = prepare_picture(fs::path_to_utf8(cover));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 64);
    EXPECT_EQ(picture->height, 64);
    // Scaled to 128 × 64 (green from column 26 to 102) and cut to columns 32…95: all green.
    EXPECT_EQ(picture->pixels[0 * 4 + 1], 255);
    EXPECT_EQ(picture->pixels[63 * 4 + 1], 255);
    EXPECT_FALSE(prepare_picture(fs::path_to_utf8(temp.path() / "missing.png")));

    PopupView with_picture = view_for(track_popup_request("A", "T", fs::path_to_utf8(cover), std::nullopt));
    PopupView without = view_for(track_popup_request("A", "T", fs::path_to_utf8(temp.path() / "missing.png"), std::nullopt));
    ASSERT_TRUE(with_picture.picture);
    EXPECT_FALSE(without.picture);
    PopupSurface a, b;
    render_frame(with_picture, 1.0f, 1.0f, a);
    render_frame(without, 1.0f, 1.0f, b);
    EXPECT_GT(a.pixel(61, 61)[1], 50);          // green picture in the slot
    EXPECT_NE(a.bytes(), b.bytes());
    // The note is light text in the middle of the slot.
    int light = 0;
    for (int y = 44; y < 80; ++y) {
        for (int x = 45; x < 78; ++x) light += b.pixel(x, y)[2] > 80 ? 1 : 0;
    }
    EXPECT_GT(light, 10);
}

TEST(PopupRender, WideSubtitleIsCutToFit) {
    PopupView view = view_for(track_popup_request("A", "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", std::nullopt, std::nullopt));
    const std::u32string subtitle = text::decode_utf8(view.request.subtitle);
    const ShapedLine fitted = shape_line(view.body_font, subtitle, 12.5f, 248.0f);
    ASSERT_TRUE(fitted.cut);
    ASSERT_LT(fitted.kept, subtitle.size());
    EXPECT_LE(fitted.width, 248.0f);
    // One more character would not fit; the ellipsis is drawn last.
    const ShapedLine longer = shape_line(view.body_font, subtitle.substr(0, fitted.kept + 1) + U"…", 12.5f);
    EXPECT_GT(longer.width, 248.0f);
    EXPECT_EQ(fitted.glyphs.back().index, longer.glyphs.back().index);
    const ShapedLine whole = shape_line(view.body_font, U"Short", 12.5f, 248.0f);
    EXPECT_FALSE(whole.cut);
    EXPECT_EQ(whole.kept, 5u);
}

TEST(PopupRender, LongCapitalTitleIsCutAtThePanelsTextEdge) {
    std::string artist;
    for (int i = 0; i < 60; ++i) artist += "Ж";
    PopupView view = view_for(track_popup_request(artist, "T", std::nullopt, std::nullopt));
    PopupSurface long_title;
    render_frame(view, 1.0f, 1.0f, long_title);
    ASSERT_TRUE(view.title_line);
    EXPECT_LE(view.title_line->width, 248.0f);

    // Right of the text edge the frame is what it is with a short title: nothing runs past.
    PopupView short_view = view_for(track_popup_request("Ж", "T", std::nullopt, std::nullopt));
    PopupSurface short_title;
    render_frame(short_view, 1.0f, 1.0f, short_title);
    for (int y = 0; y < PopupSurface::popup_height; ++y) {
        for (int x = 103 + 248; x < PopupSurface::popup_width; ++x) {
            ASSERT_EQ(std::memcmp(long_title.pixel(x, y), short_title.pixel(x, y), 4), 0) << x << "," << y;
        }
    }
}

TEST(PopupPlacement, PrimaryMonitorThenFirstLitOneThenTheScreen) {
    const ScreenRect screen{0, 0, 3840, 1080};
    const ScreenRect left{0, 0, 1920, 1080}, right{1920, 0, 1920, 1080}, tall{1920, 0, 1080, 1920};
    const struct {
        MonitorLayout layout;
        ScreenRect expected;
    } cases[] = {
        {{right, {left, right}, screen}, right},              // primary on the right
        {{left, {left, tall}, screen}, left},                 // primary of another height
        {{std::nullopt, {tall, left}, screen}, tall},         // no primary: the first lit one
        {{ScreenRect{0, 0, 0, 0}, {left}, screen}, left},     // a primary that is not lit
        {{std::nullopt, {}, screen}, screen},                 // no RandR answer
    };
    for (const auto& c : cases) EXPECT_EQ(popup_monitor(c.layout), c.expected);

    const FrameTiming settled = frame_timing(3000);
    EXPECT_EQ(popup_x(right, settled), 1920 + 1920 - 382 + settled.glide_offset);
    EXPECT_EQ(popup_y(tall), 1920 - 182);
}

// The popup keeps the design's margins from the bottom-right corner of what the taskbar
// leaves, wherever the taskbar is (work areas as Windows and _NET_WORKAREA give them).
TEST(PopupPlacement, InsideTheWorkAreaWhereverTheTaskbarIs) {
    const ScreenRect monitor{0, 0, 1920, 1080}, second{1920, 0, 1280, 1024};
    const struct {
        const char* taskbar;
        ScreenRect monitor;
        std::optional<ScreenRect> work;
        int x, y;  // the settled popup's top-left corner at scale 1
    } cases[] = {
        {"none known", monitor, std::nullopt, 1920 - 382, 1080 - 182},
        {"bottom", monitor, ScreenRect{0, 0, 1920, 1040}, 1920 - 382, 1040 - 182},
        {"bottom, two rows", monitor, ScreenRect{0, 0, 1920, 1000}, 1920 - 382, 1000 - 182},
        {"top", monitor, ScreenRect{0, 40, 1920, 1040}, 1920 - 382, 1080 - 182},
        {"left", monitor, ScreenRect{62, 0, 1858, 1080}, 1920 - 382, 1080 - 182},
        {"right", monitor, ScreenRect{0, 0, 1858, 1080}, 1858 - 382, 1080 - 182},
        // One work area over two monitors (X11): this monitor's share of it.
        {"panel across both", second, ScreenRect{0, 0, 3200, 1000}, 3200 - 382, 1000 - 182},
        // A work area off this monitor says nothing of it.
        {"elsewhere", second, ScreenRect{0, 0, 1920, 1040}, 3200 - 382, 1024 - 182},
    };
    for (const auto& c : cases) {
        const ScreenRect area = popup_area(c.monitor, c.work);
        EXPECT_EQ(popup_x(area, frame_timing(3000)) - frame_timing(3000).glide_offset, c.x) << c.taskbar;
        EXPECT_EQ(popup_y(area), c.y) << c.taskbar;
    }
    // At twice the scale the margins double too.
    const ScreenRect area = popup_area(monitor, ScreenRect{0, 0, 1858, 1080});
    EXPECT_EQ(popup_x(area, frame_timing(3000), 2.0f) - frame_timing(3000).glide_offset, 1858 - 764);
    EXPECT_EQ(popup_y(area, 2.0f), 1080 - 364);
}

// While a popup glides in from the right only what lies inside the work area is drawn: nothing
// spills onto a monitor to the right or over a taskbar at the right edge.
TEST(PopupPlacement, AGlidingPopupIsCutAtTheWorkAreasRightEdge) {
    const ScreenRect area{1920, 0, 1858, 1040};  // the second monitor, its taskbar on the right
    EXPECT_EQ(visible_width(area, 1920 + 1858 - 382, 380), 380);  // in place
    EXPECT_EQ(visible_width(area, 1920 + 1858 - 100, 380), 100);  // mid-glide
    EXPECT_EQ(visible_width(area, 1920 + 1858, 380), 0);          // not in yet
    EXPECT_EQ(visible_width(area, 1920 + 1858 + 50, 380), 0);
}

// Every frame of a popup's life, drawn with what the view keeps from earlier frames (its
// fitted texts and its still layer), is the frame drawn anew, with a picture and without.
TEST(PopupRender, CachedFramesEqualFreshOnes) {
    testing::TempDir temp;
    const auto cover = temp.path() / "cover.png";
    testing::write_text(cover, testing::encode_png(80, 64, [](int x, int y) -> std::array<std::uint8_t, 4> {
        return {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 4), 90, 255};
    }));
    for (const std::optional<std::string>& picture : {std::optional<std::string>(), std::optional(fs::path_to_utf8(cover))}) {
        const auto request = track_popup_request("Мумий Тролль", "Владивосток 2000 — a very long subtitle indeed",
                                                 picture, Rgb{120, 60, 200});
        PopupView reused = view_for(request);
        ASSERT_EQ(reused.picture.has_value(), picture.has_value());
        PopupSurface s;
        for (int t = 0; t < 7000; t += 50) {
            const FrameTiming timing = frame_timing(t);
            render_frame(reused, timing.opacity, timing.picture_progress, s);
            PopupView fresh = view_for(request);
            PopupSurface f;
            render_full_frame(fresh, timing.opacity, timing.picture_progress, f);
            ASSERT_EQ(s.bytes(), f.bytes()) << "t=" << t << (picture ? " with a picture" : "");
        }
    }
}

// What a window shows when each frame sends only its changed box must be, at every tick, the
// whole frame: with and without a picture, at two scales, through a hostile title whose marks
// rise far above the panel, and with a fade-out asked for early.
TEST(PopupRender, AWindowSentOnlyTheChangedBoxesShowsEveryFrameWhole) {
    testing::TempDir temp;
    const auto cover = temp.path() / "cover.png";
    testing::write_text(cover, testing::encode_png(300, 300, [](int x, int y) -> std::array<std::uint8_t, 4> {
        return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255};
    }));
    std::string towering = "X";
    for (int i = 0; i < 30; ++i) towering += "\xcc\x81";  // U+0301 thirty times
    struct Case {
        std::optional<std::string> picture;
        float scale;
        std::string title;
        std::optional<std::int64_t> end_asked;
    };
    const Case cases[] = {
        {fs::path_to_utf8(cover), 1.0f, "Мумий Тролль", std::nullopt},
        {std::nullopt, 1.0f, "Мумий Тролль", std::nullopt},
        {fs::path_to_utf8(cover), 1.5f, towering, std::nullopt},
        {fs::path_to_utf8(cover), 1.0f, "Early", 400},
    };
    for (const Case& c : cases) {
        auto view = prepare_popup(track_popup_request(c.title, "Владивосток 2000", c.picture, Rgb{120, 60, 200}), c.scale);
        ASSERT_TRUE(view);
        PopupSurface frame(view->width(), view->height()), screen(view->width(), view->height());
        screen.clear();
        std::optional<FrameTiming> shown;
        std::size_t sent = 0, rising_frames = 0, rising_pixels = 0;
        for (std::int64_t t = 0; t < 7000; t += 16) {
            FrameTiming next = as_drawn(*view, frame_timing(t, c.end_asked));
            if (next.finished) break;
            if (shown && same_frame(*shown, next)) continue;
            const SurfaceBox box = changed_box(*view, shown, next);
            render_frame(*view, next.opacity, next.picture_progress, frame);
            for (int y = box.y; y < box.y + box.height; ++y) {
                const auto row = static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y) * frame.width() + box.x) * 4);
                std::copy(frame.bytes().begin() + row, frame.bytes().begin() + row + box.width * 4,
                          screen.bytes().begin() + row);
            }
            ASSERT_EQ(screen.bytes(), frame.bytes()) << c.title << " at scale " << c.scale << ", t=" << t;
            sent += static_cast<std::size_t>(box.width) * box.height;
            if (shown && shown->opacity == 1.0f && next.opacity == 1.0f) {
                ++rising_frames;
                rising_pixels += static_cast<std::size_t>(box.width) * box.height;
            }
            shown = next;
        }
        const std::size_t whole = static_cast<std::size_t>(view->width()) * view->height();
        if (c.picture && !c.end_asked) {
            // The picture's rise after the fade-in sends its slot alone: an eighth of the frame.
            EXPECT_GT(rising_frames, 20u);
            EXPECT_LE(rising_pixels, rising_frames * whole / 8) << c.title;
        }
        EXPECT_GT(sent, 0u);
    }
    // Only the place changed (the stack moved it): nothing to send; nothing shown yet: all of it.
    auto view = prepare_popup(track_popup_request("A", "T", fs::path_to_utf8(cover), std::nullopt));
    ASSERT_TRUE(view);
    FrameTiming moved = frame_timing(3000);
    moved.lift = 130;
    EXPECT_TRUE(changed_box(*view, frame_timing(3000), moved).empty());
    EXPECT_EQ(changed_box(*view, std::nullopt, moved), whole_surface(*view));
}

// One frame, from fixed fonts and a fixed cover, is the same bytes on every system: the
// fonts, the picture scaling and the raster code are all ours, in single precision.
TEST(PopupRender, FrameBytesAreTheSameOnEverySystem) {
#if defined(_WIN32)
    const std::filesystem::path font_file = "Z:/usr/share/wine/fonts/tahoma.ttf";
#else
    const std::filesystem::path font_file = "/usr/share/wine/fonts/tahoma.ttf";
#endif
    auto bytes = fs::read_file(font_file);
    ASSERT_TRUE(bytes) << bytes.error();
    auto font = Font::parse(*bytes);
    ASSERT_TRUE(font) << font.error();
    const auto fonts = [&] { return FontSet::of(font->share()); };

    testing::TempDir temp;
    const auto cover = temp.path() / "cover.png";
    testing::write_text(cover, testing::encode_png(90, 70, [](int x, int y) -> std::array<std::uint8_t, 4> {
        return {static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 3), 160, 255};
    }));
    PopupView view{track_popup_request("Мумий Тролль", "Владивосток 2000", fs::path_to_utf8(cover), Rgb{200, 90, 40}),
                   fonts(), fonts(), fonts(), fonts(), prepare_picture(fs::path_to_utf8(cover)), {}, {}, {}, {}, {}, {}};
    ASSERT_TRUE(view.picture);
    PopupSurface s;
    const FrameTiming timing = frame_timing(300);
    render_frame(view, timing.opacity, timing.picture_progress, s);
    const std::string digest =
        md5_hex(std::string_view(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size()));
    std::printf("frame hash: %s\n", digest.c_str());
    EXPECT_EQ(digest, "39424fdfa543b18abd7dfcb8197b113a");
}

// A title in three scripts with an emoji, from fixed font files (the role's face and the faces
// it falls back to): the same bytes on every system.
TEST(PopupRender, MixedScriptFrameBytesAreTheSameOnEverySystem) {
#if defined(_WIN32)
    const std::string root = "Z:/usr/share/";
#else
    const std::string root = "/usr/share/";
#endif
    auto base = Font::open(root + "wine/fonts/tahoma.ttf");
    ASSERT_TRUE(base) << base.error();
    const std::vector<std::string> others = {"fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                             "fonts/truetype/noto/NotoColorEmoji.ttf",
                                             "fonts/truetype/noto/NotoSansArabic-Regular.ttf"};
    const auto fallback = [&](char32_t c) -> std::optional<Font> {
        for (const auto& file : others) {
            auto font = Font::open(root + file);
            if (font && font->covers(c)) return std::move(*font);
        }
        return std::nullopt;
    };
    const auto fonts = [&] { return FontSet::of(base->share(), fallback); };
    PopupView view{track_popup_request("米津玄師 🔥", "Lemon (レモン) — فيروز", std::nullopt, Rgb{40, 90, 200}),
                   fonts(), fonts(), fonts(), fonts(), std::nullopt, {}, {}, {}, {}, {}, {}};
    PopupSurface s;
    render_frame(view, 1.0f, 1.0f, s);
    const std::string digest =
        md5_hex(std::string_view(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size()));
    std::printf("mixed-script frame hash: %s\n", digest.c_str());
    EXPECT_EQ(digest, "ded8fd0051485c0850143140c29d8d99");
}

}  // namespace
}  // namespace wrenlet
