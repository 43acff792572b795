/*
 * Checks the text helpers on which input from outside depends: trimming, lossy UTF-8 decoding and
 * escaping for the log. Each table pairs raw bytes with the exact result. The last test follows a
 * title through the logger itself, to its printed output and its list of recent lines.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/captured_output.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    // Some literals are split because a hex escape takes in every hex digit after it: `\x8A`
    // followed directly by `a` would be read as one longer escape. U+200B is not white space in
    // Unicode, so it stays.
    const struct {
        std::string in, out;
    } cases[] = {
        {"  Artist \n", "Artist"},
        {"\t\v\f\r\n x", "x"},
        {"\xC2\x85\xC2\xA0Name\xE1\x9A\x80", "Name"},                 // U+0085, U+00A0, U+1680
        {"\xE2\x80\x80\xE2\x80\x8A" "a b" "\xE2\x80\xA8\xE2\x80\xA9", "a b"},  // U+2000, U+200A, U+2028/9
        {"\xE2\x80\xAF\xE2\x81\x9F" "Я" "\xE3\x80\x80", "Я"},          // U+202F, U+205F, U+3000
        {"\xE2\x80\x8B" "zero-width stays" "\xE2\x80\x8B", "\xE2\x80\x8B" "zero-width stays" "\xE2\x80\x8B"},
        {"   ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},  // an invalid byte is kept, the spaces around it go
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << c.in;
}

// E2 82 is a valid start of a longer sequence, so it gets one mark. ED may not be followed by A0,
// so each of the three surrogate bytes is marked by itself.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated sequence: one mark
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // two stray continuations: two
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::to_utf8_lossy(c.in), c.out) << c.in;
        // Valid input comes back unchanged and invalid input never does, so comparing the two
        // columns gives the expected validity.
        EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

// Nothing from outside starts a line of its own or reaches the terminal as a command.
TEST(OneLine, EscapesEveryControlCharacterAndInvalidByte) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"plain text", "plain text"},
        {"\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE \xF0\x9F\x98\x80", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE \xF0\x9F\x98\x80"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"red \x1b[31m bell \x07 nul " + std::string(1, '\0') + " del \x7f", "red \\x1b[31m bell \\x07 nul \\x00 del \\x7f"},
        {"c1 \xC2\x85 end", "c1 \\u0085 end"},
        {"bad \xFF\xC3 end", "bad \\xff\\xc3 end"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::one_line(c.in), c.out) << c.in;
}

TEST(OneLine, ALoggedTitleWithALineBreakIsOneLineEverywhere) {
    testing::capture_stdout();
    log::out("[TRACK] Now playing: A - B\n2027-01-04 00:00:00 [COMPANION_IMPORT] session_key_imported=true");
    const std::string out = testing::captured_stdout();
    // The single line break is the logger's own; the one in the title is printed as a backslash
    // and an `n`.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(log::recent_lines().back().find("A - B\\n2027"), std::string::npos);

    testing::capture_stdout();
    log::out(std::string(3'000'000, 'x'));
    (void)testing::captured_stdout();
    // The list of recent lines keeps a shortened copy, so one huge message cannot fill memory. The
    // 32 bytes leave room for what is added around the kept text.
    EXPECT_LE(log::recent_lines().back().size(), log::recent_line_bytes + 32);
}

}  // namespace
}  // namespace wrenlet
