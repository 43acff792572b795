#include <gtest/gtest.h>

#include "popup/frame_renderer.hpp"
#include "popup/popup_scale.hpp"
#include "popup/hover_hold.hpp"
#include "popup/popup_stack.hpp"
#include "popup/popup_timeline.hpp"

namespace wrenlet {
namespace {

constexpr PopupKind T = PopupKind::track;
constexpr PopupKind S = PopupKind::status;

TEST(PopupStack, SlotsFadesAndDrops) {
    const struct {
        const char* name;
        std::vector<PopupKind> oldest_first;
        int capacity;
        std::vector<StackPlace> places;
    } cases[] = {
        {"alone", {T}, 5, {{0, false, false}}},
        {"a newer track replaces a track", {T, T}, 5, {{1, true, false}, {0, false, false}}},
        {"a status popup stacks over a track", {T, S}, 5, {{1, false, false}, {0, false, false}}},
        {"a track under a status popup", {S, T}, 5, {{1, false, false}, {0, false, false}}},
        {"every older track goes", {T, S, T, S}, 5,
         {{3, true, false}, {2, false, false}, {1, false, false}, {0, false, false}}},
        {"the middle one closed: the oldest moves down", {S, S}, 5, {{1, false, false}, {0, false, false}}},
        {"beyond the slots that fit the oldest ends", {S, S, S}, 2,
         {{2, false, true}, {1, false, false}, {0, false, false}}},
        {"one slot at least", {S, S}, 0, {{1, false, true}, {0, false, false}}},
    };
    for (const auto& c : cases) EXPECT_EQ(assign_slots(c.oldest_first, c.capacity), c.places) << c.name;

    for (const auto& [height, slots] : {std::pair{100, 1}, {182, 1}, {309, 1}, {310, 2}, {800, 5}, {1080, 8}}) {
        EXPECT_EQ(slots_that_fit(height), slots) << height;
    }
}

TEST(PopupStack, OpeningAndClosingWakesTheOthersAndMovesThem) {
    PopupStack stack;
    int woken_first = 0, woken_second = 0;
    const auto first = stack.open(T, [&] { ++woken_first; });
    EXPECT_EQ(stack.place(first, 5), (StackPlace{0, false, false}));
    const auto second = stack.open(S, [&] { ++woken_second; });
    EXPECT_EQ(woken_first, 1);
    EXPECT_EQ(woken_second, 0);
    EXPECT_EQ(stack.place(first, 5), (StackPlace{1, false, false}));
    stack.close(second);
    EXPECT_EQ(woken_first, 2);
    EXPECT_EQ(stack.place(first, 5), (StackPlace{0, false, false}));
}

TEST(PopupStack, AGlideEasesToTheNewSlotFromWhereItIs) {
    SlotGlide glide;
    EXPECT_EQ(glide.lift(0, 1000), 0);  // a popup starts in its slot
    EXPECT_FALSE(glide.moving(1000));
    EXPECT_EQ(glide.lift(128, 2000), 0);
    EXPECT_TRUE(glide.moving(2000));
    const int halfway = glide.lift(128, 2090);
    EXPECT_GT(halfway, 64);  // the slide-in's curve is quick at first
    EXPECT_LT(halfway, 128);
    // Sent back down midway: from where it is, not from its slot.
    EXPECT_EQ(glide.lift(0, 2100), glide.lift(0, 2100));
    EXPECT_GT(glide.lift(0, 2100), 64);
    EXPECT_EQ(glide.lift(0, 2280), 0);
    EXPECT_FALSE(glide.moving(2280));
}

TEST(PopupTimeline, AReplacedPopupFadesOutFromWhereItIs) {
    EXPECT_EQ(frame_timing(3000, 3000).opacity, 1.0f);
    const float midway = frame_timing(3110, 3000).opacity;
    EXPECT_GT(midway, 0.0f);
    EXPECT_LT(midway, 1.0f);
    EXPECT_FALSE(frame_timing(3219, 3000).finished);
    EXPECT_TRUE(frame_timing(3220, 3000).finished);
    // Asked to end during its fade-in, it fades from the opacity it had reached.
    EXPECT_LT(frame_timing(100, 60).opacity, frame_timing(100).opacity);
    // An end asked for after the natural fade-out began changes nothing.
    for (std::int64_t t : {6790, 6900, 6999}) {
        EXPECT_TRUE(same_frame(frame_timing(t, 6850), frame_timing(t))) << t;
    }
}

TEST(PopupScale, FromGdkScaleOrXftDpiToTheNearestQuarter) {
    const struct {
        const char* resources;
        std::optional<std::string_view> gdk_scale;
        float scale;
    } cases[] = {
        {"", std::nullopt, 1.0f},
        {"Xft.dpi:\t96\n", std::nullopt, 1.0f},
        {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", std::nullopt, 1.5f},
        {"Xft.dpi: 192", std::nullopt, 2.0f},
        {"Xft.dpi:\t120\n", std::nullopt, 1.25f},
        {"Xft.dpi:\t130\n", std::nullopt, 1.25f},  // 1.354: the nearest quarter
        {"Xft.dpi:\t72\n", std::nullopt, 1.0f},    // never smaller than the design
        {"Xft.dpi:\t9999\n", std::nullopt, 4.0f},
        {"Xft.dpi:\tlarge\n", std::nullopt, 1.0f},
        {"Xft.dpi:\t144\n", "2", 2.0f},            // GDK_SCALE wins
        {"Xft.dpi:\t144\n", "1.5", 1.5f},          // not a whole number: ignored
        {"", "0", 1.0f},
        {"", "x", 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(popup_scale(c.resources, c.gdk_scale), c.scale) << c.resources << " " << c.gdk_scale.value_or("-");
    }
    // Windows' monitor DPI (100 %, 125 %, 150 %, 175 %, 200 %, 350 %) by the same rule.
    for (const auto& [dpi, scale] : {std::pair{96u, 1.0f}, {120u, 1.25f}, {144u, 1.5f}, {168u, 1.75f}, {192u, 2.0f},
                                    {336u, 3.5f}, {0u, 1.0f}, {72u, 1.0f}, {1000u, 4.0f}}) {
        EXPECT_EQ(popup_scale_for_dpi(dpi), scale) << dpi;
    }
}

TEST(PopupScale, AtTwiceTheSizeEverythingDoubles) {
    const FrameTiming settled = frame_timing(1000);
    EXPECT_EQ(popup_x(1920, settled, 2.0f), 1920 - 764);
    EXPECT_EQ(popup_y(1080, 2.0f), 1080 - 364);
    EXPECT_EQ(popup_x(1920, frame_timing(60), 2.0f) - popup_x(1920, settled, 2.0f),
              2 * frame_timing(60).glide_offset);
    EXPECT_EQ(slots_that_fit(1080, 2.0f), 3);

    auto view = prepare_popup(track_popup_request("Artist", "Title", std::nullopt, Rgb{200, 40, 40}), 2.0f);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->width(), 760);
    EXPECT_EQ(view->height(), 240);
    PopupSurface big(view->width(), view->height());
    render_frame(*view, 1.0f, 1.0f, big);
    // The panel spans 36 to 724 across and 36 to 204 down; its shadow ends by 728 and 212.
    EXPECT_GT(big.pixel(700, 190)[3], 100);
    EXPECT_GT(big.pixel(40, 120)[3], 100);
    EXPECT_EQ(big.pixel(745, 120)[3], 0);
    EXPECT_EQ(big.pixel(380, 230)[3], 0);
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

// The pointer over a popup holds its timeline at full opacity; one second after it leaves the
// popup runs on and fades out as late as it was held.
TEST(HoverHold, ThePointerHoldsTheStillMiddleOfAPopup) {
    HoverHold hold;
    EXPECT_EQ(hold.timeline_ms(100), 100);
    hold.pointer_over(true, 200);                   // during the fade-in: no hold yet
    EXPECT_EQ(hold.timeline_ms(500), 500);
    EXPECT_EQ(hold.timeline_ms(700), 700);          // full opacity: it stands here
    EXPECT_EQ(hold.timeline_ms(20'000), 700);
    EXPECT_FALSE(hold.real_ms_at(still_until_ms));  // only the pointer moves it on
    hold.pointer_over(false, 20'000);
    EXPECT_EQ(hold.timeline_ms(20'500), 700);       // still held for a second
    EXPECT_EQ(hold.real_ms_at(still_until_ms), 21'000 + still_until_ms - 700);
    EXPECT_EQ(hold.timeline_ms(21'000), 700);
    EXPECT_EQ(hold.timeline_ms(21'100), 800);
    EXPECT_EQ(hold.real_ms_at(still_until_ms), still_until_ms + 20'300);
    const FrameTiming fading = frame_timing(hold.timeline_ms(20'300 + still_until_ms + 100));
    EXPECT_LT(fading.opacity, 1.0f);

    // Passing over it again holds it again; during the fade-out it does not.
    HoverHold again;
    again.pointer_over(true, 1000);
    EXPECT_EQ(again.timeline_ms(1000), 1000);
    again.pointer_over(false, 1100);
    again.pointer_over(true, 1500);
    again.pointer_over(false, 1600);
    EXPECT_EQ(again.timeline_ms(2599), 1000);
    EXPECT_EQ(again.timeline_ms(2700), 1100);
    HoverHold late;
    late.pointer_over(true, 6900);
    EXPECT_EQ(late.timeline_ms(6900), 6900);
    EXPECT_EQ(late.timeline_ms(7000), 7000);
}

}  // namespace
}  // namespace wrenlet
