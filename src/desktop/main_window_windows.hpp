#pragma once

// The main thread's hidden window. It is never shown: it receives the tray icon's messages,
// the "taskbar created" broadcast after Explorer restarts and the wake-ups of other threads.
#include <windows.h>
#include <shellapi.h>

namespace wrenlet::desktop {

inline constexpr UINT wake_message = WM_APP + 1;
inline constexpr UINT tray_message = WM_APP + 2;
// The timer that retries adding a tray icon the notification area refused.
inline constexpr UINT_PTR tray_retry_timer = 1;

// Null until init() made it.
HWND main_window();

// Messages the window passes to the tray: its callback message, "TaskbarCreated" and the
// tray's retry timer (WM_TIMER). Set once by the tray on the main thread.
using TrayMessageHandler = void (*)(void* context, UINT message, WPARAM wparam, LPARAM lparam);
void set_tray_message_handler(TrayMessageHandler handler, void* context);

// The shell call that adds, changes and removes the tray icon: Shell_NotifyIconW unless a test
// puts a shell that refuses in its place (null restores the real one).
using NotifyIconCall = BOOL (*)(DWORD message, NOTIFYICONDATAW* data);
void set_notify_icon_call(NotifyIconCall call);

}  // namespace wrenlet::desktop
