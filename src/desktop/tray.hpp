#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/translate.hpp"
#include "state/love_offer.hpp"

namespace wrenlet {

using MenuId = std::uint32_t;

class TrayIcon;  // the platform's icon and menu

// The notification-area icon and what the main loop needs of its menu. The icon stays shown as
// long as `icon` lives. Main thread only.
struct TrayHandles {
    std::shared_ptr<TrayIcon> icon;
    MenuId install_id = 0;
    MenuId open_page_id = 0;
    MenuId autostart_id = 0;
    MenuId test_popup_id = 0;
    MenuId exit_id = 0;
    // Not an item: reported once among the events, a few seconds after start, when nothing on
    // the desktop shows the icon (0 where that cannot happen).
    MenuId no_tray_host_id = 0;
    MenuId do_not_disturb_id = 0;
    MenuId love_id = 0;
    MenuId open_window_id = 0;  // "Open Wrenlet Popup", and the icon's own click where it has one
};

// In English; the tray shows them translated.
inline constexpr std::string_view status_connected = i18n::N_("Browser extension: connected");
inline constexpr std::string_view status_not_detected = i18n::N_("Browser extension: not detected");
// While the port is still held by connections of an earlier run and the server waits for it.
inline constexpr std::string_view status_starting = i18n::N_("Wrenlet Popup: starting…");
#if defined(_WIN32)
inline constexpr std::string_view status_port_reserved =
    i18n::N_("Wrenlet Popup cannot use port {}: Windows has reserved it (Hyper-V, WSL or Docker)");
#else
inline constexpr std::string_view status_port_reserved =
    i18n::N_("Wrenlet Popup cannot use port {}: the system refuses it to this program");
#endif
inline constexpr std::string_view status_other_user =
    i18n::N_("Waiting: another user of this computer has Wrenlet Popup running");

// Shows the icon with its menu: "Open Wrenlet Popup", the status line and the Last.fm line (both disabled), the item
// that loves the playing track (hidden until set_love_item shows it), the check item "Do not disturb", a separator, "Install Browser Extension", "Open extension page", the
// autostart item, "Show test popup", a separator and "Exit".
TrayHandles build_tray();

// Gives the menu's own rows their texts in the current language again (after the language was
// changed); the status, Last.fm, ListenBrainz, love and autostart items are set by their owners.
void relabel_menu(TrayHandles& tray);

// The autostart item always offers the action that reverses the current state.
void set_autostart_label(TrayHandles& tray, bool autostart_on);

// Ticks or clears "Do not disturb" without reporting it as chosen.
void set_do_not_disturb_check(TrayHandles& tray, bool on);

void set_status_line(TrayHandles& tray, std::string_view text);
// Sets the disabled Last.fm line to `text`, or hides it (nullopt: Last.fm is switched off).
void set_lastfm_line(TrayHandles& tray, const std::optional<std::string>& text);

// Shows the disabled ListenBrainz line under the Last.fm line with `text`, or hides it (nullopt).
void set_listenbrainz_line(TrayHandles& tray, const std::optional<std::string>& text);
// Shows the love item under the Last.fm line as `view` says, or hides it (nullopt).
void set_love_item(TrayHandles& tray, const std::optional<LoveItemView>& view);

// A note from the icon itself, pointing at it (Windows: the icon's notification, which the
// system keeps quiet in quiet hours). False when it could not be shown, or where the desktop
// has no such note.
bool show_icon_note(TrayHandles& tray, std::string_view title, std::string_view text);

// The identifiers of the items chosen since the last call, in order, without waiting.
std::vector<MenuId> take_menu_events(TrayHandles& tray);

}  // namespace wrenlet
