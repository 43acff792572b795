// Linux: an XDG autostart entry, which every desktop that follows the freedesktop.org
// conventions starts at sign-in.
#include <cstdlib>

#include "config/autostart.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

constexpr const char* entry_name = "wrenlet-popup.desktop";

Result<std::filesystem::path> autostart_folder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return std::filesystem::path(config) / "autostart";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / ".config" / "autostart";
    }
    return fail("neither XDG_CONFIG_HOME nor HOME is set");
}

Result<void> write_entry() {
    // The running executable, resolved: the installed program (/usr/lib/wrenlet-popup/...) or
    // a build tree's. Unlike a command name it does not depend on PATH at sign-in, and a
    // package upgrade keeps the path; a moved build is registered anew at its next start.
    auto exe = fs::current_exe();
    if (!exe) return fail("current_exe error: " + exe.error());
    auto folder = autostart_folder();
    if (!folder) return fail("failed to write autostart entry: " + folder.error());
    const auto write_error = [](const std::string& error) { return fail("failed to write autostart entry: " + error); };
    if (auto made = fs::create_private_directories(*folder); !made) return write_error(made.error());

    const auto icon = exe->parent_path() / "assets" / "icons" / "hicolor" / "48x48" / "apps" / "wrenlet-popup.png";
    const auto path = *folder / entry_name;
    // A session never reads half an entry.
    const auto temp = *folder / (std::string(entry_name) + ".tmp." + std::to_string(fs::process_id()));
    if (auto replaced = fs::replace_file_atomically(path, temp, autostart_desktop_entry(*exe, icon), false);
        !replaced) {
        return write_error(replaced.error());
    }
    return {};
}

Result<void> remove_entry() {
    auto folder = autostart_folder();
    if (!folder) return fail("failed to remove autostart entry: " + folder.error());
    std::error_code ec;
    std::filesystem::remove(*folder / entry_name, ec);  // false without error when absent
    if (ec) return fail("failed to remove autostart entry: " + fs::os_error_text(ec));
    return {};
}

}  // namespace

Result<void> set_autostart(bool enabled) { return enabled ? write_entry() : remove_entry(); }

// The desktop's session settings remove or hide the entry itself, which the next write restores.
bool autostart_turned_off_by_system() { return false; }

}  // namespace wrenlet
