// The main loop's wake-up survives a box: a box runs a loop of its own, which takes the wake-up
// meant for the main loop; what it announced must still be taken once the box is closed, not
// at whatever message happens to come next.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <glib.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "desktop/desktop.hpp"

namespace wrenlet {
namespace {

// What a message box's own loop does with whatever is waiting: takes it and handles it.
void run_another_loop_once() {
#ifdef _WIN32
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
#else
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
#endif
}

TEST(MainLoop, AWakeTakenByABoxsLoopStillEndsTheNextWait) {
#ifdef _WIN32
    ASSERT_TRUE(desktop::init());  // the hidden window the wake-up is posted to
#endif
    run_another_loop_once();  // nothing left over from earlier tests
    desktop::wake_main_thread();
    run_another_loop_once();

    // If the wait sleeps, only this later wake-up ends it, and the test says so.
    std::atomic<bool> woken_late{false};
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::jthread late_wake([&](std::stop_token stop) {
        std::unique_lock lock(mutex);
        stopped.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
        if (stop.stop_requested()) return;
        woken_late = true;
        desktop::wake_main_thread();
    });
    EXPECT_TRUE(desktop::wait_for_events());
    late_wake.request_stop();
    late_wake.join();
    EXPECT_FALSE(woken_late) << "the wait slept through a wake-up a box's loop had taken";

    // The announcement is spent: the next wait sleeps until the next wake-up.
    std::jthread next_wake([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        desktop::wake_main_thread();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(desktop::wait_for_events());
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace wrenlet
