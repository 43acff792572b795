#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <span>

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
// (busy 2, full-screen Direct3D 3, presentation mode 4).
bool notification_state_is_quiet(int state);

// What a popup's thread needs to decide: the "Do not disturb" switch, the full-screen test, the
// popup itself, and the wait between two looks while a status popup is held.
struct PopupQuiet {
    const std::atomic<bool>* do_not_disturb = nullptr;
    std::function<bool()> full_screen;
    std::function<Result<void>(PopupRequest)> show;
    std::function<void()> wait = [] {};
};

// Shows the popup unless it is silenced or dropped (each said in one log line); a held popup
// is looked at again after each wait until it may be shown or is silenced.
Result<void> show_unless_quiet(PopupRequest request, const PopupQuiet& quiet);

}  // namespace wrenlet
