#include "popup/popup_gate.hpp"

#include <algorithm>

#include "util/log.hpp"

namespace wrenlet {

PopupVerdict popup_verdict(PopupKind kind, bool do_not_disturb, bool full_screen) {
    if (do_not_disturb) return PopupVerdict::drop;
    if (!full_screen) return PopupVerdict::show;
    return kind == PopupKind::track ? PopupVerdict::drop : PopupVerdict::hold;
}

bool states_hold_full_screen(std::span<const std::uint32_t> states, std::uint32_t full_screen_atom) {
    return full_screen_atom != 0 && std::find(states.begin(), states.end(), full_screen_atom) != states.end();
}

bool notification_state_is_quiet(int state) { return state == 1 || (state >= 2 && state <= 4) || state == 6; }

bool windows_full_screen(std::optional<int> notification_state, std::optional<ScreenRect> foreground,
                         ScreenRect monitor) {
    // Direct3D full screen, presentation mode, quiet time (Windows' own quiet hours, and Focus
    // assist or Do not disturb where the shell reports them so), and a session that is locked or
    // not the active one (nobody would see the popup): kept away as they are.
    if (notification_state == 1 || notification_state == 3 || notification_state == 4 || notification_state == 6) {
        return true;
    }
    if (notification_state && *notification_state != 2) return false;
    return foreground && monitor.width > 0 && monitor.height > 0 && foreground->x <= monitor.x &&
           foreground->y <= monitor.y && foreground->x + foreground->width >= monitor.x + monitor.width &&
           foreground->y + foreground->height >= monitor.y + monitor.height;
}

bool status_popup_still_true(const PopupRequest& request, const LinkFacts& facts) {
    if (!request.status_kind) return true;
    if (*request.status_kind == StatusKind::ExtensionMissing) return !facts.extension_connected;
    if (request.title == "Last.fm") {
        if (*request.status_kind == StatusKind::Error) return !facts.lastfm_connected;
        if (*request.status_kind == StatusKind::Ok) return facts.lastfm_connected;
    }
    return true;
}

Result<void> show_unless_quiet(PopupRequest request, const PopupQuiet& quiet) {
    bool said_held = false;
    for (;;) {
        const bool silenced = quiet.do_not_disturb && quiet.do_not_disturb->load();
        const bool full_screen = !silenced && quiet.full_screen && quiet.full_screen();
        switch (popup_verdict(request.kind, silenced, full_screen)) {
            case PopupVerdict::show:
                return quiet.show(std::move(request));
            case PopupVerdict::drop:
                log::out(silenced ? "[POPUP] silenced (do not disturb): " + request.title
                                  : "[POPUP] not shown over a full-screen window: " + request.title);
                return {};
            case PopupVerdict::hold:
                if (!said_held) log::out("[POPUP] waiting for the full-screen window to end: " + request.title);
                said_held = true;
                quiet.wait();
                if (quiet.still_true && !quiet.still_true(request)) {
                    log::out("[POPUP] dropped while waiting for the full-screen window, no longer true: " + request.title);
                    return {};
                }
                break;
        }
    }
}

}  // namespace wrenlet
