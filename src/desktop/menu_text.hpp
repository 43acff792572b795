#pragma once

#include <string>
#include <string_view>

namespace wrenlet {

// A text for a Windows menu item shown as it is written: the menu takes "&" as the mark of the
// next letter's shortcut ("R&B" would show as "RB", the B underlined), so every "&" in a text
// that comes from outside (a title, a user name) is doubled.
inline std::string menu_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

}  // namespace wrenlet
