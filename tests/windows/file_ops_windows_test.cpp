// What Windows machines do to files: a virus scanner or an indexer opens a file just written
// without delete sharing, so replacing it fails until they let go. The save waits a moment for
// that instead of failing.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/captured_output.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

struct HeldFile {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("wrenlet-replace-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::path target = folder / L"pending_scrobbles.json";
    std::filesystem::path temp = folder / L"pending_scrobbles.json.tmp";

    HeldFile() {
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(fs::write_file_synced(target, "old", false));
        EXPECT_TRUE(fs::write_file_synced(temp, "new", false));
    }
    ~HeldFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Opened the way a scanner opens it: no sharing at all, so it cannot be renamed over.
    HANDLE hold() const {
        return CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST(FileReplace, AFileHeldForAMomentIsReplacedOnceLetGo) {
    HeldFile files;
    const HANDLE held = files.hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread scanner([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CloseHandle(held);
    });
    testing::capture_stdout();
    const auto replaced = fs::replace_file(files.temp, files.target);
    scanner.join();
    const std::string out = testing::captured_stdout();
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(*fs::read_file(files.target), "new");
    EXPECT_NE(out.find("retries: another program held it"), std::string::npos) << out;
}

TEST(FileReplace, AFileHeldForLongerFailsWithTheSystemsReasonAfterTwoSeconds) {
    HeldFile files;
    const HANDLE held = files.hold();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    testing::capture_stderr();
    const auto began = std::chrono::steady_clock::now();
    const auto replaced = fs::replace_file(files.temp, files.target);
    const auto took = std::chrono::steady_clock::now() - began;
    CloseHandle(held);
    const std::string err = testing::captured_stderr();
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error().find("(os error"), std::string::npos) << replaced.error();
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_NE(err.find("retries: another program holds it"), std::string::npos) << err;
    EXPECT_EQ(*fs::read_file(files.target), "old");
}

}  // namespace
}  // namespace wrenlet
