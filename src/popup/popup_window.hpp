#pragma once

#include "popup/popup_request.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Shows one popup on the calling thread: prepares it, opens its window near the bottom-right
// corner, animates it on a 16 ms tick and closes it seven seconds after preparation ended.
// Returns when the window is gone, or an error text when it could not be shown at all.
Result<void> run_popup(PopupRequest request);

// Whether popups can be shown in this session at all (on X11: the display answers and has a
// 32-bit visual); the reason they cannot otherwise, as run_popup would report it.
Result<void> check_popup_display();

// Whether the window the user is in fills the screen (a film, a game, a presentation, a shared
// screen): X11, the root's _NET_ACTIVE_WINDOW carries _NET_WM_STATE_FULLSCREEN; Windows, the
// shell's notification state says busy, full-screen Direct3D or presentation mode. Asked once
// per popup, on the popup's thread; false when it cannot be told.
bool active_window_is_full_screen();

}  // namespace wrenlet
