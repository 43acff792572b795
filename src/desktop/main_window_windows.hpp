#pragma once

// The main thread's hidden window. It is never shown: it receives the tray icon's messages,
// the "taskbar created" broadcast after Explorer restarts and the wake-ups of other threads.
#include <windows.h>

namespace wrenlet::desktop {

inline constexpr UINT wake_message = WM_APP + 1;
inline constexpr UINT tray_message = WM_APP + 2;

// Null until init() made it.
HWND main_window();

// Messages the window passes to the tray: its callback message and "TaskbarCreated". Set once
// by the tray on the main thread.
using TrayMessageHandler = void (*)(void* context, UINT message, WPARAM wparam, LPARAM lparam);
void set_tray_message_handler(TrayMessageHandler handler, void* context);

}  // namespace wrenlet::desktop
