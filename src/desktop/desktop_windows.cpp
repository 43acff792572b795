// Windows: message boxes, the main thread's message loop and its hidden window, opening an
// address with the shell.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

#include "desktop/box_line.hpp"
#include "desktop/desktop.hpp"
#include "desktop/main_window_windows.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet::desktop {
namespace {

constexpr const wchar_t* window_class = L"WrenletPopupMainWindowClass";

std::atomic<HWND> hidden_window{nullptr};
// Set by every wake, cleared by the main loop before a pass that takes what was announced.
std::atomic<bool> wake_pending{false};
UINT taskbar_created = 0;
TrayMessageHandler tray_handler = nullptr;
void* tray_context = nullptr;
std::function<void()> session_end_handler;  // main thread only
std::function<void()> session_change_handler;  // main thread only

LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == tray_message || (taskbar_created != 0 && message == taskbar_created) ||
        (message == WM_TIMER && wparam == tray_retry_timer)) {
        if (tray_handler) tray_handler(tray_context, message, wparam, lparam);
        return 0;
    }
    // A new scale (the user changed it, or the primary monitor changed): the tray icon is loaded
    // again at the new small-icon size. The messages still go their usual way.
    if (message == WM_DPICHANGED || message == WM_DISPLAYCHANGE) {
        if (tray_handler) tray_handler(tray_context, message, wparam, lparam);
    }
    if (message == wake_message) return 0;  // its arrival is the point: the loop goes round
    // Asked to close (the installer replacing or removing this copy): end as "Exit" does.
    if (message == WM_CLOSE) {
        request_quit();
        return 0;
    }
    // Signing out or shutting down: the process may be ended as soon as WM_ENDSESSION returns,
    // so the quiet end happens inside it.
    if (message == WM_WTSSESSION_CHANGE) {
        if (session_change_handler) session_change_handler();
        return 0;
    }
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam && session_end_handler) session_end_handler();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void show_box(std::string_view caption, std::string_view body, UINT icon) {
    log::err(box_line(caption, body));
    const std::wstring text = widen(body);
    const std::wstring title = widen(caption);
    // Boxes come from events in the background (sign-in, the port, the tray): without these
    // they open behind the window in front, with only a flashing taskbar button.
    MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | icon | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace

HWND main_window() { return hidden_window.load(); }

void set_tray_message_handler(TrayMessageHandler handler, void* context) {
    tray_handler = handler;
    tray_context = context;
}

bool init() {
    // The shell's verbs may be carried out by COM objects, which want this thread in a
    // single-threaded apartment.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSW window{};
    window.lpfnWndProc = main_window_procedure;
    window.hInstance = instance;
    window.lpszClassName = window_class;
    RegisterClassW(&window);
    // A plain top-level window that is never shown: a message-only window would not receive
    // the "TaskbarCreated" broadcast.
    const HWND created = CreateWindowExW(0, window_class, L"Wrenlet Popup", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                         nullptr, instance, nullptr);
    hidden_window.store(created);
    // Every session's sign-outs and switches, so that a copy waiting for the port another user's
    // copy holds takes it as soon as that copy has gone. Without them, the 30 s look still does.
    if (created && !WTSRegisterSessionNotification(created, NOTIFY_FOR_ALL_SESSIONS)) {
        log::err("[DESKTOP] no session notifications: " + fs::os_error_text(std::error_code(
                                                               static_cast<int>(GetLastError()), std::system_category())));
    }
    return created != nullptr;
}

void show_info_box(std::string_view caption, std::string_view body) { show_box(caption, body, MB_ICONINFORMATION); }

void show_error_box(std::string_view caption, std::string_view body) { show_box(caption, body, MB_ICONERROR); }

Result<void> open_address(std::string_view address) {
    // The shell's own "open" verb: the address is one argument, never read by a command
    // interpreter, so `&`, `|` and `^` in its query string stay part of it.
    // The extended call reports failures as real error codes (a missing association is "no
    // application is associated", not a device error) and shows no box of its own.
    const std::wstring target = widen(address);
    // The browser may take the foreground from us (we hold it only for the click's moment).
    AllowSetForegroundWindow(ASFW_ANY);
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    run.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    run.lpVerb = L"open";
    run.lpFile = target.c_str();
    run.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&run)) return {};
    return fail(fs::system_error_text(static_cast<int>(GetLastError())));
}

Result<void> open_folder(const std::filesystem::path& folder) {
    // The folder's own path, as Explorer opens it.
    AllowSetForegroundWindow(ASFW_ANY);
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    run.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    run.lpVerb = L"open";
    const std::wstring path = folder.wstring();
    run.lpFile = path.c_str();
    run.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&run)) return {};
    return fail(fs::system_error_text(static_cast<int>(GetLastError())));
}

bool wait_for_events() {
    // A wake handled by another loop while this pass ran (a box's, the tray menu's) announced
    // something the pass may not have taken: the loop goes round again rather than sleep.
    if (wake_pending.exchange(false)) return true;
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) return false;  // the quit message, or the wait failed
    TranslateMessage(&message);
    DispatchMessageW(&message);
    // The pass that follows takes whatever the wakes so far announced.
    wake_pending.store(false);
    return true;
}

void request_quit() { PostQuitMessage(0); }

void on_session_end(std::function<void()> handler) { session_end_handler = std::move(handler); }

void on_session_change(std::function<void()> handler) { session_change_handler = std::move(handler); }

void wake_main_thread() {
    wake_pending.store(true);
    // Posted to the window rather than the thread: thread messages are lost while a message
    // box runs its own loop. Before the window exists the loop has not started, and it reads
    // the queued values first when it does.
    if (const HWND window = hidden_window.load()) PostMessageW(window, wake_message, 0, 0);
}

void fatal(std::string_view message) {
    log::err("fatal error: " + std::string(message));
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace wrenlet::desktop
