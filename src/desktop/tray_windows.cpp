// Windows: a notification-area icon (Shell_NotifyIconW) on the main thread's hidden window,
// with a popup menu opened by a left or right click.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/main_window_windows.hpp"
#include "desktop/tray.hpp"
#include "state/lastfm_row.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet {

enum : MenuId { install_item = 1, open_page_item, autostart_item, test_popup_item, exit_item, status_item = 100, lastfm_item };

class TrayIcon {
public:
    ~TrayIcon() {
        if (shown) Shell_NotifyIconW(NIM_DELETE, &data);
        if (icon) DestroyIcon(icon);  // loaded at a chosen size, so not shared: ours to free
        if (menu) DestroyMenu(menu);
    }

    HMENU menu = nullptr;
    HICON icon = nullptr;
    NOTIFYICONDATAW data{};
    bool shown = false;
    bool version_4 = false;
    bool menu_open = false;
    std::deque<MenuId> events;
};

namespace {

constexpr UINT icon_id = 1;

void append(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text, const char* step) {
    if (!AppendMenuW(menu, flags, id, text)) desktop::fatal(step);
}

void set_item_text(HMENU menu, MenuId id, std::string_view text) {
    std::wstring wide = widen(text);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_STRING;
    item.dwTypeData = wide.data();
    SetMenuItemInfoW(menu, id, FALSE, &item);
}

// The program's own icon (resource 1, six sizes) at the size the notification area asks for:
// the system picks the closest size and never scales a bigger picture into the small slot.
HICON load_tray_icon() {
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON,
                                         GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                         LR_DEFAULTCOLOR));
}

bool add_icon(TrayIcon& tray) {
    if (!Shell_NotifyIconW(NIM_ADD, &tray.data)) return false;
    // Version 4: a left click comes as NIN_SELECT, a right click as WM_CONTEXTMENU, each with
    // the click's screen position.
    // A shell that refuses it sends the plain mouse messages instead, without a position.
    tray.data.uVersion = NOTIFYICON_VERSION_4;
    tray.version_4 = Shell_NotifyIconW(NIM_SETVERSION, &tray.data) != FALSE;
    return true;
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
    if (chosen != 0 && chosen != status_item && chosen != lastfm_item) tray.events.push_back(chosen);
}

void on_tray_message(void* context, UINT message, WPARAM wparam, LPARAM lparam) {
    auto& tray = *static_cast<TrayIcon*>(context);
    if (message != desktop::tray_message) {  // "TaskbarCreated": Explorer came back without our icon
        tray.shown = add_icon(tray);
        return;
    }
    if (!tray.version_4) {
        if (lparam == WM_LBUTTONUP || lparam == WM_RBUTTONUP) {
            POINT cursor{};
            GetCursorPos(&cursor);
            open_menu(tray, cursor.x, cursor.y);
        }
        return;
    }
    switch (LOWORD(lparam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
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
    const std::wstring status = widen(status_not_detected);
    append(tray->menu, MF_STRING | MF_GRAYED, status_item, status.c_str(), "append status menu");
    const std::wstring lastfm = widen(lastfm_row_text(LastfmRow{}));
    append(tray->menu, MF_STRING | MF_GRAYED, lastfm_item, lastfm.c_str(), "append Last.fm menu");
    append(tray->menu, MF_SEPARATOR, 0, nullptr, "append separator");
    append(tray->menu, MF_STRING, install_item, L"Install Chrome Extension", "append install menu");
    append(tray->menu, MF_STRING, open_page_item, L"Open extension page", "append open extensions menu");
    append(tray->menu, MF_STRING, autostart_item, L"Enable autostart", "append autostart menu");
    append(tray->menu, MF_STRING, test_popup_item, L"Show test popup", "append show menu");
    append(tray->menu, MF_SEPARATOR, 0, nullptr, "append separator");
    append(tray->menu, MF_STRING, exit_item, L"Exit", "append quit menu");

    tray->icon = load_tray_icon();
    if (!tray->icon) desktop::fatal("load tray icon");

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
    tray->shown = add_icon(*tray);
    if (!tray->shown) desktop::fatal("build tray icon");

    return TrayHandles{tray, install_item, open_page_item, autostart_item, test_popup_item, exit_item};
}

void set_autostart_label(TrayHandles& tray, bool autostart_on) {
    set_item_text(tray.icon->menu, autostart_item, autostart_on ? "Disable autostart" : "Enable autostart");
}

void set_status_line(TrayHandles& tray, std::string_view text) { set_item_text(tray.icon->menu, status_item, text); }

void set_lastfm_line(TrayHandles& tray, std::string_view text) { set_item_text(tray.icon->menu, lastfm_item, text); }

std::vector<MenuId> take_menu_events(TrayHandles& tray) {
    std::vector<MenuId> events(tray.icon->events.begin(), tray.icon->events.end());
    tray.icon->events.clear();
    return events;
}

}  // namespace wrenlet
