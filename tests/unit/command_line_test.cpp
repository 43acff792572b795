/*
 * Checks that a list of arguments is joined into one Windows command line with the right quoting,
 * and on Windows that the system's parser splits it back into the same list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/command_line.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include "util/wide_text_windows.hpp"
#endif

namespace wrenlet {
namespace {

TEST(WindowsCommandLine, EachArgumentArrivesWhole) {
    // Backslashes are doubled only before a quote. In back\\"quote the two become four, plus one
    // to escape the quote: five. A trailing backslash doubles when a closing quote follows.
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"reg", "query", "HKCU\\Software\\Run", "/v", "WrenletPopup"}, R"(reg query HKCU\Software\Run /v WrenletPopup)"},
        {{"reg", "/d", R"("C:\Program Files\Wrenlet\wrenlet_popup.exe")"},
         R"(reg /d "\"C:\Program Files\Wrenlet\wrenlet_popup.exe\"")"},
        {{"a", ""}, R"(a "")"},
        {{R"(C:\dir with space\)"}, R"("C:\dir with space\\")"},
        {{R"(back\\"quote)"}, R"("back\\\\\"quote")"},
        {{"tab\there"}, "\"tab\there\""},
        {{"Ünïcode ☃"}, "\"Ünïcode ☃\""},
    };
    for (const auto& c : cases) {
        const std::string line = windows_command_line(c.arguments);
        EXPECT_EQ(line, c.line);
#if defined(_WIN32)
        // The system's own parser gives the arguments back.
        int count = 0;
        // The parser treats the first word as the program name under different rules, so a dummy
        // fills that place and reading starts at 1.
        const std::wstring wide = widen("prog " + line);
        LPWSTR* parsed = CommandLineToArgvW(wide.c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::string> back;
        for (int i = 1; i < count; ++i) back.push_back(narrow(parsed[i]));
        LocalFree(parsed);
        EXPECT_EQ(back, c.arguments) << line;
#endif
    }
}

}  // namespace
}  // namespace wrenlet
