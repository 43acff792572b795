#include <gtest/gtest.h>

#include <atomic>
#include <optional>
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
    const bool quiet[] = {false, true, true, true, true, false, true, false};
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

// Windows: "busy" alone is no full screen (an overlay can leave it set for hours); it counts
// while the foreground window covers its monitor, as does that window alone when the state is
// unknown. Direct3D full screen and presentation mode count as they are.
TEST(PopupGate, WindowsFullScreenNeedsAWindowThatCoversItsMonitor) {
    const ScreenRect monitor{0, 0, 1920, 1080}, second{1920, 0, 1920, 1080};
    const ScreenRect covering = monitor, maximised{0, 0, 1920, 1040}, on_second = second;
    const ScreenRect overhanging{-8, -8, 1936, 1096};  // some games' windows reach past the edges
    const struct {
        std::optional<int> state;
        std::optional<ScreenRect> foreground;
        ScreenRect monitor;
        bool full_screen;
    } cases[] = {
        {2, covering, monitor, true},
        {2, overhanging, monitor, true},
        {2, maximised, monitor, false},      // a maximised window leaves the taskbar
        {2, std::nullopt, monitor, false},   // no window, or the desktop
        {2, on_second, second, true},        // full screen on the monitor the popups go to
        {2, covering, second, false},
        {3, std::nullopt, monitor, true},
        {4, maximised, monitor, true},
        {5, covering, monitor, false},       // the shell takes notifications
        {1, std::nullopt, monitor, true},    // locked, or another user's session in front
        {6, std::nullopt, monitor, true},    // quiet time
        {std::nullopt, covering, monitor, true},
        {std::nullopt, maximised, monitor, false},
        {2, covering, ScreenRect{}, false},  // no monitor found
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_full_screen(c.state, c.foreground, c.monitor), c.full_screen)
            << c.state.value_or(-1) << " " << (c.foreground ? c.foreground->height : -1) << " " << c.monitor.x;
    }
}

// A held status popup that stopped being true while it waited is dropped, not shown late.
TEST(PopupGate, AHeldStatusPopupThatIsNoLongerTrueIsDropped) {
    const auto missing = status_popup_request(StatusKind::ExtensionMissing, "Browser extension not connected", "x");
    const auto down = status_popup_request(StatusKind::Error, "Last.fm", "Connection not available");
    const auto up = status_popup_request(StatusKind::Ok, "Last.fm", "Connection established");
    const auto settings = status_popup_request(StatusKind::Error, "Settings", "kept aside");
    const auto track = track_popup_request("Artist", "Track", std::nullopt, std::nullopt);
    const LinkFacts all_up{true, true}, all_down{false, false};
    EXPECT_FALSE(status_popup_still_true(missing, all_up));
    EXPECT_TRUE(status_popup_still_true(missing, all_down));
    EXPECT_FALSE(status_popup_still_true(down, all_up));
    EXPECT_TRUE(status_popup_still_true(down, all_down));
    EXPECT_TRUE(status_popup_still_true(up, all_up));
    EXPECT_FALSE(status_popup_still_true(up, all_down));
    EXPECT_TRUE(status_popup_still_true(settings, all_up));
    EXPECT_TRUE(status_popup_still_true(track, all_down));

    std::vector<std::string> shown;
    bool extension_back = false;
    int looks = 0;
    PopupQuiet quiet{nullptr, [&] { return ++looks < 3; },
                     [&](PopupRequest r) -> Result<void> {
                         shown.push_back(r.title);
                         return {};
                     },
                     [&] { extension_back = true; },  // it came back during the film
                     [&](const PopupRequest& held) { return status_popup_still_true(held, {extension_back, false}); }};
    testing::capture_stdout();
    EXPECT_TRUE(show_unless_quiet(missing, quiet));
    EXPECT_TRUE(show_unless_quiet(down, quiet));  // still true: shown once the film ends
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(shown, std::vector<std::string>{"Last.fm"});
    EXPECT_NE(out.find("[POPUP] dropped while waiting for the full-screen window, no longer true: Browser extension not "
                       "connected\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace wrenlet
