#include <gtest/gtest.h>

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

}  // namespace
}  // namespace wrenlet
