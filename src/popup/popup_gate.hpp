#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "popup/popup_placement.hpp"
#include "popup/popup_request.hpp"
#include "util/result.hpp"

namespace wrenlet {

// What becomes of a popup asked for now: shown, dropped, or held until it may be shown.
enum class PopupVerdict { show, drop, hold };

// "Do not disturb" silences every popup. Over a full-screen window a track popup is dropped (by
// the time the film ends it would be stale) and a status popup, which may need the user, waits.
PopupVerdict popup_verdict(PopupKind kind, bool do_not_disturb, bool full_screen);

// X11: whether a window's _NET_WM_STATE atoms hold the full-screen one.
bool states_hold_full_screen(std::span<const std::uint32_t> states, std::uint32_t full_screen_atom);

// Windows: whether a QUERY_USER_NOTIFICATION_STATE value asks notifications to stay away
// (not present 1, busy 2, full-screen Direct3D 3, presentation mode 4, quiet time 6).
bool notification_state_is_quiet(int state);

// Windows: whether popups keep away, from the shell's notification state (nothing when it could
// not be read) and our own look at the foreground window (nothing when there is none, or it is
// the desktop or the taskbar) and the monitor the popups go to. Direct3D full screen,
// presentation mode, quiet time and a session that is locked or not the active one count as they
// are; "busy" can stay set for hours after an overlay (a GPU's, a game bar's) went, so it counts
// only while the foreground window covers that whole monitor, which is also what counts when the
// state is unknown.
bool windows_full_screen(std::optional<int> notification_state, std::optional<ScreenRect> foreground,
                         ScreenRect monitor);

// What the program knows now of what status popups report on.
struct LinkFacts {
    bool extension_connected = false;
    bool lastfm_connected = false;
};

// Whether a status popup held over a full screen still says something true: "extension not
// connected" once it came back, or a Last.fm failure once the link is up again (and "connection
// established" once it is down), are dropped rather than shown late. Others always are.
bool status_popup_still_true(const PopupRequest& request, const LinkFacts& facts);

// What a popup's thread needs to decide: the "Do not disturb" switch, the full-screen test, the
// popup itself, the wait between two looks while a status popup is held, and whether a held
// popup is still true after such a wait (empty: always).
struct PopupQuiet {
    const std::atomic<bool>* do_not_disturb = nullptr;
    std::function<bool()> full_screen;
    std::function<Result<void>(PopupRequest)> show;
    std::function<void()> wait = [] {};
    std::function<bool(const PopupRequest&)> still_true{};
};

// Shows the popup unless it is silenced or dropped (each said in one log line); a held popup
// is looked at again after each wait until it may be shown or is silenced.
Result<void> show_unless_quiet(PopupRequest request, const PopupQuiet& quiet);

}  // namespace wrenlet
