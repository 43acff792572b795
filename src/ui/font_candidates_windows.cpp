// Windows: the system fonts folder, in a fixed order per role.
#include "ui/font_candidates.hpp"

namespace wrenlet {

std::vector<std::filesystem::path> font_candidates(FontRole role) {
    const std::filesystem::path fonts = "C:\\Windows\\Fonts";
    switch (role) {
        case FontRole::Title:
            return {fonts / "seguisb.ttf", fonts / "segoeui.ttf", fonts / "arial.ttf", fonts / "tahoma.ttf"};
        case FontRole::Body:
        case FontRole::Footer: return {fonts / "segoeui.ttf", fonts / "arial.ttf", fonts / "tahoma.ttf"};
        case FontRole::Symbol:
            return {fonts / "seguisym.ttf", fonts / "segoeui.ttf", fonts / "arial.ttf", fonts / "tahoma.ttf"};
    }
    return {};
}

}  // namespace wrenlet
