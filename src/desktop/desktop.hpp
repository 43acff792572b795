#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/result.hpp"

// The main thread's desktop: message boxes, its event wait and wake-up, opening an address.
// Everything here but wake_main_thread() runs on the main thread only.
namespace wrenlet::desktop {

// Prepares the toolkit. False when no desktop can be reached (no display); the boxes then only
// write to standard error.
bool init();

// Modal boxes with an OK button and no owner window. They block the caller until dismissed
// while the tray menu still opens (its choices wait in their queue). Each box's text also goes
// to standard error as one line, for people who start the program from a terminal.
void show_info_box(std::string_view caption, std::string_view body);
void show_error_box(std::string_view caption, std::string_view body);

// Opens an address in the user's default browser without a shell; the error text otherwise.
Result<void> open_address(std::string_view address);

// Opens a folder in the user's file manager; the error text otherwise.
Result<void> open_folder(const std::filesystem::path& folder);

// Sleeps until something happens on the main thread (a tray event, a wake-up) and handles it.
// False once the quit request has been reached, or when the wait itself failed: the program
// then ends.
bool wait_for_events();

// Asks the main loop to end: what is already queued is still handled first.
void request_quit();

// Called on the main thread when the user's session ends under the program (Windows tells its
// windows; Linux sends SIGTERM, which request_quit's path already handles). It may not return.
void on_session_end(std::function<void()> handler);

// Called on the main thread when a session of this computer signs in or out, locks, unlocks, or
// is switched to or away from (Windows: session notifications). Another user's copy may have let
// the loopback port go. Linux tells nothing of the kind: a copy waiting for the port looks again
// on its own schedule.
void on_session_change(std::function<void()> handler);

// Ends wait_for_events() at once, or the next one when a box's own loop took the wake-up
// meanwhile. Safe from any thread.
void wake_main_thread();

// A failure the program cannot run without: writes "fatal error: {message}" and ends the
// process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace wrenlet::desktop
