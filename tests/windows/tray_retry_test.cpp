// At sign-in the taskbar may refuse a tray icon: the program goes on and adds it on a later try.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/main_window_windows.hpp"
#include "desktop/tray.hpp"
#include "support/captured_output.hpp"

namespace wrenlet {
namespace {

int adds = 0;

// A shell that refuses the first icon and takes everything after it; an icon it does not have
// cannot be changed.
BOOL refuse_the_first_add(DWORD message, NOTIFYICONDATAW*) {
    if (message == NIM_ADD) return ++adds > 1 ? TRUE : FALSE;
    if (message == NIM_MODIFY) return adds > 1 ? TRUE : FALSE;
    return TRUE;
}

TEST(TrayIcon, ARefusedIconIsAddedOnTheNextTry) {
    desktop::set_notify_icon_call(&refuse_the_first_add);
    ASSERT_TRUE(desktop::init());
    testing::capture_stderr();
    {
        TrayHandles tray = build_tray();  // no exit: the program goes on without its icon
        EXPECT_EQ(adds, 1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (adds < 2 && std::chrono::steady_clock::now() < until) {
            MSG message;
            if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            } else {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            }
        }
        EXPECT_EQ(adds, 2);
        EXPECT_TRUE(take_menu_events(tray).empty());  // nothing for the user to hear about
    }
    const std::string err = testing::captured_stderr();
    desktop::set_notify_icon_call(nullptr);
    EXPECT_NE(err.find("[TRAY] the notification area refused the icon; trying again in 1 s\n"), std::string::npos)
        << err;
}

int modifies = 0;

// A shell that reports a timeout for the add although the icon is there: every add fails from
// then on, and changing the icon works.
BOOL add_after_reporting_failure(DWORD message, NOTIFYICONDATAW*) {
    if (message == NIM_ADD) return FALSE;
    if (message == NIM_MODIFY) ++modifies;
    return TRUE;
}

TEST(TrayIcon, AnIconAddedAfterAReportedFailureIsUsedWithoutRetries) {
    desktop::set_notify_icon_call(&add_after_reporting_failure);
    ASSERT_TRUE(desktop::init());
    testing::capture_stderr();
    {
        TrayHandles tray = build_tray();
        EXPECT_EQ(modifies, 1);
        EXPECT_TRUE(take_menu_events(tray).empty());
    }
    const std::string err = testing::captured_stderr();
    desktop::set_notify_icon_call(nullptr);
    EXPECT_EQ(err.find("[TRAY]"), std::string::npos) << err;
}

}  // namespace
}  // namespace wrenlet
