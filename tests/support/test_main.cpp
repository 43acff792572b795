// The unit tests' entry point. Every test runs with the process's temporary folder (and on
// Linux its runtime folder) under a name holding Cyrillic, CJK and a space, the way a user
// named Юрий or a Japanese profile has it: covers, status icons and the stores must be found
// there as well as under plain ASCII names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    namespace fs = wrenlet::fs;
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() /
        fs::path_from_utf8("wrenlet tests Временные 一時 " + std::to_string(fs::process_id()));
    std::filesystem::create_directories(base);
    std::filesystem::permissions(base, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    int status = 0;
    {
        wrenlet::testing::ScopedEnv env;
        const std::string folder = fs::path_to_utf8(base);
#if defined(_WIN32)
        env.set("TEMP", folder);
        env.set("TMP", folder);
#else
        env.set("TMPDIR", folder);
        env.set("XDG_RUNTIME_DIR", folder);
#endif
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    return status;
}
