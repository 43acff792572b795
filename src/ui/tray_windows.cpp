// Windows: a notification-area icon (Shell_NotifyIconW) on the main thread's hidden window,
// with a popup menu opened by a left or right click.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ui/desktop.hpp"
#include "ui/image.hpp"
#include "ui/main_window_windows.hpp"
#include "ui/tray.hpp"
#include "ui/tray_png.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet {

enum : MenuId { install_item = 1, open_page_item, autostart_item, test_popup_item, exit_item, status_item = 100 };

class TrayIcon {
public:
    ~TrayIcon() {
        if (shown) Shell_NotifyIconW(NIM_DELETE, &data);
        if (icon) DestroyIcon(icon);
        if (menu) DestroyMenu(menu);
    }

    HMENU menu = nullptr;
    HICON icon = nullptr;
    NOTIFYICONDATAW data{};
    bool shown = false;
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

// An icon from straight RGBA pixels: a 32-bit colour bitmap with its alpha, and an empty mask.
HICON icon_from_rgba(const RgbaImage& image) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = image.width;
    info.bmiHeader.biHeight = -image.height;  // rows top-down, as decoded
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HDC screen = GetDC(nullptr);
    const HBITMAP colour = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (screen) ReleaseDC(nullptr, screen);
    if (!colour || !bits) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    for (std::size_t i = 0; i < count; ++i) {
        out[i * 4 + 0] = image.pixels[i * 4 + 2];
        out[i * 4 + 1] = image.pixels[i * 4 + 1];
        out[i * 4 + 2] = image.pixels[i * 4 + 0];
        out[i * 4 + 3] = image.pixels[i * 4 + 3];
    }
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>((image.width + 15) / 16 * 2 * image.height), 0);
    const HBITMAP mask = CreateBitmap(image.width, image.height, 1, 1, zeros.data());
    HICON icon = nullptr;
    if (mask) {
        ICONINFO parts{};
        parts.fIcon = TRUE;
        parts.hbmColor = colour;
        parts.hbmMask = mask;
        icon = CreateIconIndirect(&parts);
        DeleteObject(mask);
    }
    DeleteObject(colour);
    return icon;
}

bool add_icon(TrayIcon& tray) {
    if (!Shell_NotifyIconW(NIM_ADD, &tray.data)) return false;
    // Version 4: a left click comes as NIN_SELECT, a right click as WM_CONTEXTMENU, each with
    // the click's screen position.
    tray.data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &tray.data);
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
    if (chosen != 0 && chosen != status_item) tray.events.push_back(chosen);
}

void on_tray_message(void* context, UINT message, WPARAM wparam, LPARAM lparam) {
    auto& tray = *static_cast<TrayIcon*>(context);
    if (message != desktop::tray_message) {  // "TaskbarCreated": Explorer came back without our icon
        tray.shown = add_icon(tray);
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
    append(tray->menu, MF_SEPARATOR, 0, nullptr, "append separator");
    append(tray->menu, MF_STRING, install_item, L"Install Chrome Extension", "append install menu");
    append(tray->menu, MF_STRING, open_page_item, L"Open extension page", "append open extensions menu");
    append(tray->menu, MF_STRING, autostart_item, L"Enable autostart", "append autostart menu");
    append(tray->menu, MF_STRING, test_popup_item, L"Show test popup", "append show menu");
    append(tray->menu, MF_SEPARATOR, 0, nullptr, "append separator");
    append(tray->menu, MF_STRING, exit_item, L"Exit", "append quit menu");

    auto decoded = decode_image(embedded_tray_png());
    if (!decoded) desktop::fatal("decode tray icon");
    tray->icon = icon_from_rgba(*decoded);
    if (!tray->icon) desktop::fatal("tray icon rgba");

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

std::vector<MenuId> take_menu_events(TrayHandles& tray) {
    std::vector<MenuId> events(tray.icon->events.begin(), tray.icon->events.end());
    tray.icon->events.clear();
    return events;
}

}  // namespace wrenlet
