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

bool notification_state_is_quiet(int state) { return state == 2 || state == 3 || state == 4; }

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
                break;
        }
    }
}

}  // namespace wrenlet
