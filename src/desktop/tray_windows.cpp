// Windows: a notification-area icon (Shell_NotifyIconW) on the main thread's hidden window,
// with a popup menu opened by a left or right click. An icon the notification area refuses (at
// sign-in, before the taskbar is up) is tried again on a timer and whenever the taskbar says it
// started; the program serves and scrobbles meanwhile.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shellscalingapi.h>

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/main_window_windows.hpp"
#include "desktop/menu_text.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_retry.hpp"
#include "i18n/translate.hpp"
#include "state/lastfm_row.hpp"
#include "util/log.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet {

enum : MenuId {
    open_window_item = 20,
    install_item = 1,
    open_page_item,
    autostart_item,
    test_popup_item,
    exit_item,
    do_not_disturb_item,
    love_item,
    status_item = 100,
    lastfm_item,
    listenbrainz_item,
    no_tray_event = 200,  // not an item: the icon could not be added for a minute
};

namespace desktop {
namespace {
NotifyIconCall notify_icon_call = &Shell_NotifyIconW;
}  // namespace

void set_notify_icon_call(NotifyIconCall call) { notify_icon_call = call ? call : &Shell_NotifyIconW; }
}  // namespace desktop

class TrayIcon {
public:
    ~TrayIcon() {
        if (shown) desktop::notify_icon_call(NIM_DELETE, &data);
        KillTimer(data.hWnd, desktop::tray_retry_timer);
        if (icon) DestroyIcon(icon);  // loaded at a chosen size, so not shared: ours to free
        if (menu) DestroyMenu(menu);
    }

    HMENU menu = nullptr;
    HICON icon = nullptr;
    NOTIFYICONDATAW data{};
    bool shown = false;
    int refusals = 0;  // in a row, since the last time the icon was shown
    bool told = false;  // the user knows the icon could not be added
    bool version_4 = false;
    bool menu_open = false;
    bool love_shown = false;
    bool listenbrainz_shown = false;
    bool lastfm_shown = true;
    std::deque<MenuId> events;
    ULONGLONG opened_at_ms = 0;  // the last click that opened the window (GetTickCount64)
};

namespace {

constexpr UINT icon_id = 1;

void append(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text, const char* step) {
    if (!AppendMenuW(menu, flags, id, text)) desktop::fatal(step);
}

// One of the menu's own rows, in the user's language.
void append_row(HMENU menu, UINT flags, UINT_PTR id, std::string_view english, const char* step) {
    const std::wstring text = widen(menu_literal(i18n::tr(english)));
    append(menu, flags, id, text.c_str(), step);
}

// Every text set here may hold a title or a user name: shown as written (see menu_literal).
void set_item_text(HMENU menu, MenuId id, std::string_view text) {
    std::wstring wide = widen(menu_literal(text));
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_STRING;
    item.dwTypeData = wide.data();
    SetMenuItemInfoW(menu, id, FALSE, &item);
}

// The scale of the monitor the notification area is on (the primary one), as it is now: the
// small-icon size of the sign-in's scale is wrong after a change of scale.
UINT taskbar_dpi() {
    const HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    UINT dpi_x = 0, dpi_y = 0;
    if (primary && GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) == S_OK && dpi_x > 0) return dpi_x;
    return GetDpiForSystem();
}

// The program's own icon (resource 1: 16, 20, 24, 32, 40 px and larger) at the small-icon size
// of the taskbar's scale, as the notification area shows it: the image of that size, or the
// closest one scaled. The system's application icon if that fails.
HICON load_tray_icon() {
    const UINT dpi = taskbar_dpi();
    const int width = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    const int height = GetSystemMetricsForDpi(SM_CYSMICON, dpi);
    if (width > 0 && height > 0) {
        if (auto* image = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, width, height,
                                     LR_DEFAULTCOLOR)) {
            return static_cast<HICON>(image);
        }
    }
    HICON icon = nullptr;
    if (LoadIconMetric(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), LIM_SMALL, &icon) == S_OK && icon) return icon;
    return CopyIcon(LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION)));
}

bool add_icon(TrayIcon& tray) {
    // A busy Explorer may report failure after its four seconds and add the icon all the same;
    // from then on every add fails as "already there". Changing the icon succeeds when it is
    // there, and then it is ours to use (and to remove at the end).
    if (!desktop::notify_icon_call(NIM_ADD, &tray.data) && !desktop::notify_icon_call(NIM_MODIFY, &tray.data)) {
        return false;
    }
    // Version 4: a left click comes as NIN_SELECT, a right click as WM_CONTEXTMENU, each with
    // the click's screen position.
    // A shell that refuses it sends the plain mouse messages instead, without a position.
    tray.data.uVersion = NOTIFYICON_VERSION_4;
    tray.version_4 = desktop::notify_icon_call(NIM_SETVERSION, &tray.data) != FALSE;
    return true;
}

// Adds the icon, or plans the next try: after a minute of refusals the main loop is told
// once (the taskbar's own "started" message still brings the icon later).
void try_to_show(TrayIcon& tray) {
    KillTimer(tray.data.hWnd, desktop::tray_retry_timer);
    if (tray.shown) return;
    tray.shown = add_icon(tray);
    if (tray.shown) {
        if (tray.refusals > 0) log::out(fmt::format("[TRAY] icon added after {} refusals", tray.refusals));
        tray.refusals = 0;
        return;
    }
    ++tray.refusals;
    if (auto delay = tray_retry_delay(tray.refusals)) {
        log::err(fmt::format("[TRAY] the notification area refused the icon; trying again in {} s",
                             delay->count() / 1000));
        SetTimer(tray.data.hWnd, desktop::tray_retry_timer, static_cast<UINT>(delay->count()), nullptr);
    } else if (!tray.told) {
        tray.told = true;
        log::err("[TRAY] the notification area refused the icon for a minute; waiting for the taskbar to start");
        tray.events.push_back(no_tray_event);
        desktop::wake_main_thread();
    }
}

void open_menu(TrayIcon& tray, int x, int y) {
    // One menu at a time: some shells report one click twice.
    if (tray.menu_open) return;
    tray.menu_open = true;
    const HWND window = desktop::main_window();
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window);
    const auto chosen = static_cast<MenuId>(
        TrackPopupMenu(tray.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, window, nullptr));
    PostMessageW(window, WM_NULL, 0, 0);
    tray.menu_open = false;
    // Disabled items cannot be chosen; 0 is "nothing chosen".
    if (chosen != 0 && chosen != status_item && chosen != lastfm_item && chosen != listenbrainz_item) {
        tray.events.push_back(chosen);
        // The menu may have run inside a box's own loop; the choice is then carried out once
        // the box is closed.
        desktop::wake_main_thread();
    }
}

// The icon at the current scale's small-icon size.
void reload_icon(TrayIcon& tray) {
    if (HICON icon = load_tray_icon()) {
        if (tray.icon) DestroyIcon(tray.icon);
        tray.icon = icon;
        tray.data.hIcon = icon;
    }
}

// The shell sends its notifications rather than posting them, and a sent message is handled
// inside the main loop's wait without ending it: the loop is woken to take the event now rather
// than at the next message that happens to be posted.
void open_window_soon(TrayIcon& tray) {
    // A fast double click is two clicks to the shell: one window, not two tabs.
    const ULONGLONG now = GetTickCount64();
    if (tray.opened_at_ms != 0 && now - tray.opened_at_ms < GetDoubleClickTime()) return;
    tray.opened_at_ms = now;
    tray.events.push_back(open_window_item);
    desktop::wake_main_thread();
}

void on_tray_message(void* context, UINT message, WPARAM wparam, LPARAM lparam) {
    auto& tray = *static_cast<TrayIcon*>(context);
    if (message == WM_TIMER) {
        try_to_show(tray);
        return;
    }
    if (message == WM_DPICHANGED || message == WM_DISPLAYCHANGE) {
        // The shown icon is changed in place; one not shown yet takes the new image when added.
        reload_icon(tray);
        if (tray.shown) desktop::notify_icon_call(NIM_MODIFY, &tray.data);
        return;
    }
    if (message != desktop::tray_message) {
        // "TaskbarCreated": Explorer (re)started without our icon, perhaps at another scale. Its
        // refusals start counting anew: it may need the first minute again.
        tray.shown = false;
        tray.refusals = 0;
        reload_icon(tray);
        try_to_show(tray);
        return;
    }
    // The icon's own click (a left click, or Enter on the focused icon) opens the window, as the
    // first row of the menu does; the right click opens the menu.
    if (!tray.version_4) {
        if (lparam == WM_LBUTTONUP) {
            open_window_soon(tray);
        } else if (lparam == WM_RBUTTONUP) {
            POINT cursor{};
            GetCursorPos(&cursor);
            open_menu(tray, cursor.x, cursor.y);
        }
        return;
    }
    switch (LOWORD(lparam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
            open_window_soon(tray);
            break;
        case WM_CONTEXTMENU:
            open_menu(tray, static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam)));
            break;
        default:
            break;  // the plain button messages that come alongside are not a second click
    }
}

}  // namespace

TrayHandles build_tray() {
    auto tray = std::make_shared<TrayIcon>();
    tray->menu = CreatePopupMenu();
    if (!tray->menu) desktop::fatal("build tray icon");
    append_row(tray->menu, MF_STRING, open_window_item, "Open Wrenlet Popup", "append open window menu");
    const std::wstring status = widen(i18n::tr(status_not_detected));
    append(tray->menu, MF_STRING | MF_GRAYED, status_item, status.c_str(), "append status menu");
    const std::wstring lastfm = widen(lastfm_row_text(LastfmRow{}));
    append(tray->menu, MF_STRING | MF_GRAYED, lastfm_item, lastfm.c_str(), "append Last.fm menu");
    append_row(tray->menu, MF_STRING | MF_UNCHECKED, do_not_disturb_item, "Do not disturb", "append do not disturb menu");
    append(tray->menu, MF_SEPARATOR, 0, nullptr, "append separator");
    append_row(tray->menu, MF_STRING, install_item, "Install Browser Extension", "append install menu");
    append_row(tray->menu, MF_STRING, open_page_item, "Open extension page", "append open extensions menu");
    append_row(tray->menu, MF_STRING, autostart_item, "Enable autostart", "append autostart menu");
    append_row(tray->menu, MF_STRING, test_popup_item, "Show test popup", "append show menu");
    append(tray->menu, MF_SEPARATOR, 0, nullptr, "append separator");
    append_row(tray->menu, MF_STRING, exit_item, "Exit", "append quit menu");

    tray->icon = load_tray_icon();

    const HWND window = desktop::main_window();
    if (!window) desktop::fatal("build tray icon");
    NOTIFYICONDATAW& data = tray->data;
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = icon_id;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = desktop::tray_message;
    data.hIcon = tray->icon;
    wcsncpy(data.szTip, L"Wrenlet Popup", sizeof data.szTip / sizeof data.szTip[0] - 1);
    desktop::set_tray_message_handler(&on_tray_message, tray.get());
    try_to_show(*tray);

    return TrayHandles{tray,      install_item,  open_page_item,      autostart_item, test_popup_item,
                       exit_item, no_tray_event, do_not_disturb_item, love_item, open_window_item};
}

void relabel_menu(TrayHandles& tray) {
    constexpr std::pair<MenuId, std::string_view> rows[] = {
        {open_window_item, "Open Wrenlet Popup"}, {do_not_disturb_item, "Do not disturb"},
        {install_item, "Install Browser Extension"}, {open_page_item, "Open extension page"},
        {test_popup_item, "Show test popup"},     {exit_item, "Exit"},
    };
    for (const auto& [id, english] : rows) set_item_text(tray.icon->menu, id, i18n::tr(english));
}

void set_autostart_label(TrayHandles& tray, bool autostart_on) {
    set_item_text(tray.icon->menu, autostart_item, autostart_on ? i18n::tr("Disable autostart") : i18n::tr("Enable autostart"));
}

void set_do_not_disturb_check(TrayHandles& tray, bool on) {
    CheckMenuItem(tray.icon->menu, do_not_disturb_item, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED));
}

void set_status_line(TrayHandles& tray, std::string_view text) {
    set_item_text(tray.icon->menu, status_item, text);
    // The icon's tooltip, which screen readers read for it too, carries the status line.
    TrayIcon& icon = *tray.icon;
    const std::wstring tip = widen(icon_title(text));
    wcsncpy(icon.data.szTip, tip.c_str(), std::size(icon.data.szTip) - 1);
    icon.data.szTip[std::size(icon.data.szTip) - 1] = L'\0';
    if (icon.shown) desktop::notify_icon_call(NIM_MODIFY, &icon.data);
}

bool show_icon_note(TrayHandles& tray, std::string_view title, std::string_view text) {
    TrayIcon& icon = *tray.icon;
    if (!icon.shown) return false;
    NOTIFYICONDATAW note = icon.data;
    note.uFlags = NIF_INFO;
    note.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
    const std::wstring wide_title = widen(title);
    const std::wstring wide_text = widen(text);
    wcsncpy(note.szInfoTitle, wide_title.c_str(), std::size(note.szInfoTitle) - 1);
    wcsncpy(note.szInfo, wide_text.c_str(), std::size(note.szInfo) - 1);
    if (desktop::notify_icon_call(NIM_MODIFY, &note)) return true;
    log::err("[TRAY] the icon's note could not be shown");
    return false;
}

namespace {

// A greyed line that comes and goes (`shown` says whether it is in the menu now): deleted while
// there is no text, put back before `before` when there is one again.
void show_greyed_line(TrayIcon& icon, MenuId id, bool& shown, UINT before, const std::optional<std::string>& text) {
    if (!text) {
        if (shown) DeleteMenu(icon.menu, id, MF_BYCOMMAND);
        shown = false;
        return;
    }
    if (!shown) {
        const std::wstring wide = widen(menu_literal(*text));
        shown = InsertMenuW(icon.menu, before, MF_BYCOMMAND | MF_STRING | MF_GRAYED, id, wide.c_str()) != FALSE;
        return;
    }
    set_item_text(icon.menu, id, *text);
}

}  // namespace

void set_lastfm_line(TrayHandles& tray, const std::optional<std::string>& text) {
    TrayIcon& icon = *tray.icon;
    // Under the status line: before whichever of the lines below it is there.
    const UINT before = icon.listenbrainz_shown ? listenbrainz_item : icon.love_shown ? love_item : do_not_disturb_item;
    show_greyed_line(icon, lastfm_item, icon.lastfm_shown, before, text);
}

void set_listenbrainz_line(TrayHandles& tray, const std::optional<std::string>& text) {
    TrayIcon& icon = *tray.icon;
    // Right under the Last.fm line: before the love item when it is there.
    show_greyed_line(icon, listenbrainz_item, icon.listenbrainz_shown, icon.love_shown ? love_item : do_not_disturb_item,
                     text);
}

void set_love_item(TrayHandles& tray, const std::optional<LoveItemView>& view) {
    TrayIcon& icon = *tray.icon;
    if (!view) {
        if (icon.love_shown) DeleteMenu(icon.menu, love_item, MF_BYCOMMAND);
        icon.love_shown = false;
        return;
    }
    const UINT state = view->enabled ? MF_ENABLED : MF_GRAYED;
    if (!icon.love_shown) {
        // Under the Last.fm line and the ListenBrainz line, just above "Do not disturb".
        const std::wstring text = widen(menu_literal(view->text));
        icon.love_shown = InsertMenuW(icon.menu, do_not_disturb_item, MF_BYCOMMAND | MF_STRING | state, love_item,
                                      text.c_str()) != FALSE;
        return;
    }
    set_item_text(icon.menu, love_item, view->text);
    EnableMenuItem(icon.menu, love_item, MF_BYCOMMAND | state);
}

std::vector<MenuId> take_menu_events(TrayHandles& tray) {
    std::vector<MenuId> events(tray.icon->events.begin(), tray.icon->events.end());
    tray.icon->events.clear();
    return events;
}

}  // namespace wrenlet
