#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "popup/popup_launcher.hpp"
#include "popup/popup_request.hpp"
#include "util/file_ops.hpp"
#include "support/captured_output.hpp"
#include "support/temp_env.hpp"

namespace wrenlet {
namespace {

TEST(PopupRequest, TrackPopupCarriesTextsAndNothingElse) {
    const PopupRequest r = track_popup_request("Artist", "Title", std::nullopt, std::nullopt);
    EXPECT_EQ(r, (PopupRequest{"Artist", "Title", "Wrenlet Popup", std::nullopt, std::nullopt, PopupKind::track}));
    const PopupRequest tinted = track_popup_request("A", "T", "/tmp/c.img", Rgb{1, 2, 3});
    EXPECT_EQ(tinted.image_path, "/tmp/c.img");
    EXPECT_EQ(tinted.accent, (Rgb{1, 2, 3}));
}

TEST(PopupRequest, StatusPopupNamesItsIconBesideTheExecutable) {
    const auto exe_dir = fs::current_exe()->parent_path();
    const struct {
        StatusKind kind;
        const char* file;
    } cases[] = {
        {StatusKind::Ok, "assets/status_ok.png"},
        {StatusKind::Error, "assets/status_error.png"},
        {StatusKind::ExtensionMissing, "assets/status_extension_missing.png"},
        {StatusKind::Reload, "assets/status_reload.png"},
    };
    for (const auto& c : cases) {
        const PopupRequest r = status_popup_request(c.kind, "Last.fm", "Connection not available");
        EXPECT_EQ(r.image_path, fs::path_to_utf8(exe_dir / c.file));
        EXPECT_EQ(r.source_label, "Wrenlet Popup");
        EXPECT_EQ(r.title, "Last.fm");
        EXPECT_EQ(r.subtitle, "Connection not available");
        EXPECT_FALSE(r.accent);
    }
}

TEST(PopupLauncher, ABurstLeavesAtMostTheCapOfPopupsAlive) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t alive = 0, most = 0, shown = 0;
    bool release = false;
    auto launcher = make_popup_launcher(16, [&](PopupRequest) -> Result<void> {
        std::unique_lock lock(mutex);
        most = std::max(most, ++alive);
        ++shown;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --alive;
        changed.notify_all();
        return {};
    });
    testing::capture_stderr();
    for (int i = 0; i < 100; ++i) launcher(track_popup_request("A", "T", std::nullopt, std::nullopt));
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return shown == 16; });
        release = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return alive == 0; });
    }
    const std::string err = testing::captured_stderr();
    EXPECT_EQ(most, 16u);
    EXPECT_EQ(shown, 16u);
    std::size_t dropped = 0;
    for (auto at = err.find("popup dropped: 16 already on screen\n"); at != std::string::npos;
         at = err.find("popup dropped: 16 already on screen\n", at + 1)) {
        ++dropped;
    }
    EXPECT_EQ(dropped, 84u);

    // Once they are gone, popups are shown again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    launcher(track_popup_request("A", "T", std::nullopt, std::nullopt));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return shown == 17; }));
}

// A popup that throws ends itself, not the program, and frees its place under the cap.
TEST(PopupLauncher, WhatEscapesAPopupIsLoggedAndTheNextOneShows) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    auto launcher = make_popup_launcher(1, [&](PopupRequest) -> Result<void> {
        std::lock_guard lock(mutex);
        ++calls;
        changed.notify_all();
        if (calls == 1) throw std::runtime_error("drawing failed");
        return {};
    });
    testing::capture_stderr();
    launcher(track_popup_request("A", "T", std::nullopt, std::nullopt));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls == 1; }));
    lock.unlock();
    // The place frees once the thread has ended; until then a popup is dropped for the cap.
    bool second_shown = false;
    for (int i = 0; i < 500 && !second_shown; ++i) {
        launcher(track_popup_request("B", "U", std::nullopt, std::nullopt));
        lock.lock();
        second_shown = changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return calls == 2; });
        lock.unlock();
    }
    const std::string err = testing::captured_stderr();
    EXPECT_TRUE(second_shown);
    EXPECT_NE(err.find("popup error: drawing failed\n"), std::string::npos) << err;
}

// A track's cover file is there while its popup shows and gone once it ended, was dropped for
// the cap or failed; a status popup's icon is the program's own and stays.
TEST(PopupLauncher, ACoverFileGoesWithItsPopup) {
    testing::TempDir temp;
    const auto file = [&](const char* name) {
        testing::write_text(temp.path() / name, "cover");
        return fs::path_to_utf8(temp.path() / name);
    };
    const auto exists = [](const std::string& path) { return std::filesystem::exists(fs::path_from_utf8(path)); };
    // Removal follows the popup's end on its thread: wait for it with a deadline.
    const auto gone_soon = [&](const std::string& path) {
        for (int i = 0; i < 500 && exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !exists(path);
    };
    testing::capture_stderr();

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, release = false, there_while_shown = false;
    auto one_place = make_popup_launcher(1, [&](PopupRequest request) -> Result<void> {
        std::unique_lock lock(mutex);
        there_while_shown = std::filesystem::exists(fs::path_from_utf8(*request.image_path));
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return {};
    });
    const std::string shown = file("shown.img"), dropped = file("dropped.img");
    one_place(track_popup_request("Shown", "T", shown, std::nullopt));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return started; }));
    }
    one_place(track_popup_request("Dropped", "T", dropped, std::nullopt));  // the one place is taken
    EXPECT_FALSE(exists(dropped));
    EXPECT_TRUE(exists(shown));
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    EXPECT_TRUE(gone_soon(shown));
    EXPECT_TRUE(there_while_shown);

    auto failing = make_popup_launcher(4, [](PopupRequest) -> Result<void> { throw std::runtime_error("no"); });
    const std::string failed = file("failed.img");
    failing(track_popup_request("Fails", "T", failed, std::nullopt));
    EXPECT_TRUE(gone_soon(failed));
    testing::captured_stderr();

    PopupRequest status = status_popup_request(StatusKind::Ok, "Last.fm", "Connected");
    status.image_path = file("status_ok.png");
    discard_temporary_picture(status);
    EXPECT_TRUE(exists(*status.image_path));
}

}  // namespace
}  // namespace wrenlet
