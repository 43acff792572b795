// Popups need a font even where the fonts folder has none of the files we look for (fonts
// installed for one user; a fresh Wine prefix): GDI hands over the face it maps the name to.
#include <gtest/gtest.h>

#include "render/font.hpp"
#include "render/font_candidates.hpp"

namespace wrenlet {
namespace {

TEST(SystemFont, EveryRoleGetsAFaceFromGdiThatParses) {
    for (FontRole role : {FontRole::Title, FontRole::Body, FontRole::Footer, FontRole::Symbol}) {
        SCOPED_TRACE(static_cast<int>(role));
        auto bytes = system_font_bytes(role);
        ASSERT_TRUE(bytes.has_value());
        auto font = Font::parse(std::move(*bytes));
        EXPECT_TRUE(font.has_value()) << (font ? "" : font.error());
    }
}

}  // namespace
}  // namespace wrenlet
