// Windows: the sign-in start is a value under the current user's Run key, written and removed
// through the registry API (no child process: a managed PC may block the registry tools, and
// virus scanners score a program that spawns reg.exe to write its Run value). Windows' own
// startup switch (Task Manager's Startup tab, Settings > Apps > Startup) keeps its choice under
// StartupApproved\Run without touching the Run value; it is honoured here.
#include <windows.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "config/autostart.hpp"
#include "util/file_ops.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* value_name = L"WrenletPopup";

std::string system_text(LSTATUS status) { return fs::system_error_text(static_cast<int>(status)); }

// An open registry key, closed on every path out.
class Key {
  public:
    Key() = default;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

// Removes our value under `key_path`; neither the key nor the value there is fine.
Result<void> remove_value(const wchar_t* key_path, std::string_view key_name, std::string_view value_said) {
    Key key;
    const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_SET_VALUE, key.out());
    if (opened == ERROR_FILE_NOT_FOUND) return {};
    if (opened != ERROR_SUCCESS) return fail(fmt::format("cannot open {}: {}", key_name, system_text(opened)));
    const LSTATUS deleted = RegDeleteValueW(key.get(), value_name);
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
        return fail(fmt::format("cannot remove {}: {}", value_said, system_text(deleted)));
    }
    return {};
}

}  // namespace

Result<void> set_autostart(bool enabled) {
    if (enabled) {
        Key run;
        auto exe = fs::current_exe();
        if (!exe) return fail("current_exe error: " + exe.error());
        const std::wstring data = L"\"" + exe->wstring() + L"\"";
        const LSTATUS created = RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                KEY_SET_VALUE, nullptr, run.out(), nullptr);
        if (created != ERROR_SUCCESS) return fail("cannot open the Run key: " + system_text(created));
        const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
        const LSTATUS written =
            RegSetValueExW(run.get(), value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
        if (written != ERROR_SUCCESS) return fail("cannot write the Run value: " + system_text(written));
        // Asked for by the user here: the "disabled" mark of Windows' switch goes too.
        return remove_value(approved_key, "StartupApproved\\Run", "the startup switch's mark");
    }
    return remove_value(run_key, "the Run key", "the Run value");
}

bool autostart_turned_off_by_system() {
    Key approved;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, approved_key, 0, KEY_QUERY_VALUE, approved.out()) != ERROR_SUCCESS) {
        return false;
    }
    BYTE mark[12] = {};
    DWORD size = sizeof mark;
    DWORD type = 0;
    if (RegQueryValueExW(approved.get(), value_name, nullptr, &type, mark, &size) != ERROR_SUCCESS) return false;
    // The first byte is even while the entry is on (2, 6) and odd once the user turned it off (3, 7).
    return type == REG_BINARY && size >= 1 && (mark[0] & 1) == 1;
}

}  // namespace wrenlet
