// Windows: the sign-in start is a value under the current user's Run key, changed with the
// system's registry tool.
#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "config/autostart.hpp"
#include "util/command_line.hpp"
#include "util/file_ops.hpp"
#include "util/child_process_windows.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet {
namespace {

constexpr const char* run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* value_name = "WrenletPopup";

std::string last_error_text() { return fs::system_error_text(static_cast<int>(GetLastError())); }

// Runs reg.exe from the system folder (never one found in the current folder) with `arguments`
// and waits for it, without a console window and with none of our handles but the standard
// streams. Its output goes to the program's own streams, or nowhere when `quiet`.
// The exit code, or the system's text when it could not be started.
Result<DWORD> run_reg(std::vector<std::string> arguments, bool quiet) {
    wchar_t system_folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return fail(last_error_text());
    arguments.insert(arguments.begin(), "reg");
    auto ran = run_child(
        {std::wstring(system_folder, length) + L"\\reg.exe", widen(windows_command_line(arguments)), quiet});
    if (!ran) return fail(ran.error());
    return static_cast<DWORD>(*ran);
}

Result<void> checked(const Result<DWORD>& ran, std::string_view step) {
    if (!ran) return fail(fmt::format("failed to run reg {}: {}", step, ran.error()));
    if (*ran != 0) return fail(fmt::format("reg {} failed with status: exit code: {}", step, *ran));
    return {};
}

}  // namespace

Result<void> set_autostart(bool enabled) {
    if (enabled) {
        auto exe = fs::current_exe();
        if (!exe) return fail("current_exe error: " + exe.error());
        const std::string data = "\"" + narrow(exe->wstring()) + "\"";
        return checked(run_reg({"add", run_key, "/v", value_name, "/t", "REG_SZ", "/d", data, "/f"}, false), "add");
    }
    auto queried = run_reg({"query", run_key, "/v", value_name}, true);
    if (!queried) return fail("failed to run reg query: " + queried.error());
    if (*queried != 0) return {};  // no value to remove
    return checked(run_reg({"delete", run_key, "/v", value_name, "/f"}, false), "delete");
}

}  // namespace wrenlet
