// Windows: the sign-in start is a value under the current user's Run key, changed with the
// system's registry tool.
#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "config/autostart.hpp"
#include "util/command_line.hpp"
#include "util/file_ops.hpp"
#include "util/handle_windows.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet {
namespace {

constexpr const char* run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* value_name = "WrenletPopup";

std::string last_error_text() { return fs::system_error_text(static_cast<int>(GetLastError())); }

// Runs reg.exe from the system folder (never one found in the current folder) with `arguments`
// and waits for it. Its output goes to the program's own streams, or nowhere when `quiet`.
// The exit code, or the system's text when it could not be started.
Result<DWORD> run_reg(std::vector<std::string> arguments, bool quiet) {
    wchar_t system_folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return fail(last_error_text());
    const std::wstring program = std::wstring(system_folder, length) + L"\\reg.exe";

    arguments.insert(arguments.begin(), "reg");
    std::wstring command_line = widen(windows_command_line(arguments));

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle nowhere(quiet ? CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr)
                         : nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = quiet ? nowhere.get() : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = quiet ? nowhere.get() : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return fail(last_error_text());
    }
    const Handle process_handle(process.hProcess);
    const Handle thread_handle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.hProcess, &code)) return fail(last_error_text());
    return code;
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
