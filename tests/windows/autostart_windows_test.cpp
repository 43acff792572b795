// Autostart through the registry, honouring Windows' own startup switch (StartupApproved\Run).
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/autostart.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::optional<std::wstring> run_value() {
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, run_key, L"WrenletPopup", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(data);
}

// What Task Manager writes when the user turns an entry off: 3, then zeros and the time.
void turn_off_in_the_system() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, approved_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE mark[12] = {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
    ASSERT_EQ(RegSetValueExW(key, L"WrenletPopup", 0, REG_BINARY, mark, sizeof mark), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(AutostartWindows, TheRunValueAndWindowsOwnSwitch) {
    ASSERT_TRUE(set_autostart(true));
    const auto exe = fs::current_exe();
    ASSERT_TRUE(exe);
    EXPECT_EQ(run_value(), L"\"" + exe->wstring() + L"\"");
    EXPECT_FALSE(autostart_turned_off_by_system());

    // Turned off in Task Manager: the Run value stays, the program reads it as off.
    turn_off_in_the_system();
    EXPECT_TRUE(autostart_turned_off_by_system());
    EXPECT_TRUE(run_value());
    // Enabled from the program: Windows' switch is on again.
    ASSERT_TRUE(set_autostart(true));
    EXPECT_FALSE(autostart_turned_off_by_system());

    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(run_value());
    EXPECT_TRUE(set_autostart(false));  // nothing to remove is success
}

}  // namespace
}  // namespace wrenlet
