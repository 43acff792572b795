#include <gtest/gtest.h>

#include "config/autostart.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

TEST(AutostartEntry, ExecQuotesThePathAsOneArgument) {
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/lib/wrenlet-popup/wrenlet_popup", R"("/usr/lib/wrenlet-popup/wrenlet_popup")"},
        {"/home/ann/My Apps/wrenlet", R"("/home/ann/My Apps/wrenlet")"},
        // Quote, backtick, dollar and backslash take a backslash inside the quotes; that
        // backslash is itself escaped by the string rules. Percent signs are doubled.
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a`b$c", R"("/a\\`b\\$c")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/100%/x", R"("/100%%/x")"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.exec) << c.path;
}

TEST(AutostartEntry, AProgramReplacedWhileRunningIsNamedByItsRealPath) {
    const struct {
        const char* link;
        bool marked_exists;
        const char* program;
    } cases[] = {
        {"/usr/lib/wrenlet-popup/wrenlet_popup (deleted)", false, "/usr/lib/wrenlet-popup/wrenlet_popup"},
        {"/usr/lib/wrenlet-popup/wrenlet_popup", false, "/usr/lib/wrenlet-popup/wrenlet_popup"},
        {"/opt/odd/name (deleted)", true, "/opt/odd/name (deleted)"},  // a file really named so
        {" (deleted)", false, " (deleted)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::without_deleted_mark(c.link, c.marked_exists), c.program) << c.link;
    const std::string entry = autostart_desktop_entry("/opt/My Apps/wrenlet", "/opt/icon.png");
    EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/wrenlet\"\nTryExec=/opt/My Apps/wrenlet\n"), std::string::npos) << entry;
}

TEST(Autostart, EnablingWritesTheEntryAndDisablingRemovesItEvenTwice) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", fs::path_to_utf8(temp.path()));
    const auto entry = temp.path() / "autostart" / "wrenlet-popup.desktop";

    ASSERT_TRUE(set_autostart(true));
    ASSERT_TRUE(set_autostart(true));  // written again, same content
    const std::string text = testing::read_text(entry);
    EXPECT_NE(text.find("\nExec=\"" + fs::current_exe()->string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=" + fs::current_exe()->string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Wrenlet Popup\n"), std::string::npos);
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
    EXPECT_EQ(fs::list_directory(entry.parent_path()).size(), 1u);  // no temporary file left

    ASSERT_TRUE(set_autostart(false));
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_TRUE(set_autostart(false));  // nothing to remove is fine

    // A file where the folder should be: the error names what failed.
    std::filesystem::remove_all(entry.parent_path());
    testing::write_text(entry.parent_path(), "in the way");
    auto written = set_autostart(true);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("failed to write autostart entry: ")) << written.error();
}

}  // namespace
}  // namespace wrenlet
