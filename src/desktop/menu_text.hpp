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

// What the icon is called on hover and for screen readers: the program and its status line
// (which may name the program itself already).
inline std::string icon_title(std::string_view status) {
    constexpr std::string_view name = "Wrenlet Popup";
    if (status.empty() || status.starts_with(name)) return std::string(status.empty() ? name : status);
    return std::string(name) + " \u2014 " + std::string(status);
}

}  // namespace wrenlet
