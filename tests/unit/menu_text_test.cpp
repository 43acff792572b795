#include <gtest/gtest.h>

#include "desktop/menu_text.hpp"

namespace wrenlet {
namespace {

// What the Windows menu is given for texts from outside: every "&" doubled, nothing else changed.
TEST(MenuText, AmpersandsFromOutsideAreShownAsWritten) {
    const struct {
        std::string text;
        std::string given;
    } cases[] = {
        {"Rock & Roll", "Rock && Roll"},
        {"R&B", "R&&B"},
        {"&&&", "&&&&&&"},
        {"Последний герой", "Последний герой"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(menu_literal(c.text), c.given) << c.text;
}

}  // namespace
}  // namespace wrenlet
