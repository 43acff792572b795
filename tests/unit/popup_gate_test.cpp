#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "popup/popup_gate.hpp"
#include "support/captured_output.hpp"

namespace wrenlet {
namespace {

TEST(PopupGate, WhatBecomesOfAPopupInEachState) {
    const struct {
        PopupKind kind;
        bool do_not_disturb, full_screen;
        PopupVerdict verdict;
    } cases[] = {
        {PopupKind::track, false, false, PopupVerdict::show},
        {PopupKind::status, false, false, PopupVerdict::show},
        {PopupKind::track, true, false, PopupVerdict::drop},
        {PopupKind::status, true, false, PopupVerdict::drop},   // silenced, never replayed
        {PopupKind::track, false, true, PopupVerdict::drop},    // stale once the film ends
        {PopupKind::status, false, true, PopupVerdict::hold},   // may need the user: waits
        {PopupKind::status, true, true, PopupVerdict::drop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(popup_verdict(c.kind, c.do_not_disturb, c.full_screen), c.verdict)
            << static_cast<int>(c.kind) << c.do_not_disturb << c.full_screen;
    }
}

// The full-screen test as each system answers it: the active window's _NET_WM_STATE atoms on
// X11, the shell's notification state on Windows.
TEST(PopupGate, FullScreenAsEachSystemSaysIt) {
    constexpr std::uint32_t full = 301, above = 302, hidden = 303;
    const struct {
        std::vector<std::uint32_t> states;
        bool full_screen;
    } windows[] = {{{}, false}, {{above}, false}, {{above, full}, true}, {{full}, true}, {{hidden, above}, false}};
    for (const auto& w : windows) EXPECT_EQ(states_hold_full_screen(w.states, full), w.full_screen);
    EXPECT_FALSE(states_hold_full_screen(std::vector<std::uint32_t>{0}, 0));  // the atom is unknown

    // QUNS_NOT_PRESENT 1, BUSY 2, RUNNING_D3D_FULL_SCREEN 3, PRESENTATION_MODE 4,
    // ACCEPTS_NOTIFICATIONS 5, QUIET_TIME 6, APP 7.
    const bool quiet[] = {false, false, true, true, true, false, false, false};
    for (int state = 0; state < 8; ++state) EXPECT_EQ(notification_state_is_quiet(state), quiet[state]) << state;
}

// A status popup over a full-screen window waits and shows once it ends; "Do not disturb"
// switched on meanwhile silences it for good.
TEST(PopupGate, AHeldStatusPopupShowsWhenTheFullScreenEnds) {
    std::atomic<bool> quiet_switch{false};
    std::vector<std::string> shown;
    int looks = 0;
    PopupQuiet quiet{&quiet_switch, [&] { return ++looks < 3; },
                     [&](PopupRequest r) -> Result<void> {
                         shown.push_back(r.title);
                         return {};
                     },
                     [] {}};
    testing::capture_stdout();
    EXPECT_TRUE(show_unless_quiet(status_popup_request(StatusKind::Error, "Last.fm", "Session ended"), quiet));
    EXPECT_EQ(shown, std::vector<std::string>{"Last.fm"});
    EXPECT_EQ(looks, 3);

    looks = 0;
    EXPECT_TRUE(show_unless_quiet(track_popup_request("Artist", "Track", std::nullopt, std::nullopt), quiet));
    EXPECT_EQ(shown.size(), 1u);  // dropped at the first look

    looks = -100;  // full screen for a long while
    quiet.wait = [&] { quiet_switch = true; };
    EXPECT_TRUE(show_unless_quiet(status_popup_request(StatusKind::Error, "Held", "x"), quiet));
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_NE(out.find("[POPUP] waiting for the full-screen window to end: Last.fm\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[POPUP] not shown over a full-screen window: Artist\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[POPUP] silenced (do not disturb): Held\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace wrenlet
