#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace wrenlet {

// Brings the start of the program at sign-in in line with `enabled`: registers the running
// executable (written every time, so a moved program is found again) or removes the
// registration (succeeding when there is none). Runs on the main thread and waits.
Result<void> set_autostart(bool enabled);

// Whether the system's own startup switch turned the program off (Windows: Task Manager's
// Startup tab, kept under StartupApproved\Run); never on Linux. Enabling from the program
// turns that switch on again.
bool autostart_turned_off_by_system();

// The Exec= value of a desktop entry that starts `path` with no arguments: the path quoted as
// one argument, then escaped as a desktop-entry string, so spaces, quotes, `$`, backslashes and
// `%` all arrive unchanged.
std::string desktop_exec_value(std::string_view path);

// The text of the sign-in entry that starts `exe`, shown with `icon`. Its TryExec names `exe`
// too, so a session skips the entry quietly once the program is removed.
std::string autostart_desktop_entry(const std::filesystem::path& exe, const std::filesystem::path& icon);

}  // namespace wrenlet
