#pragma once

#include <string>
#include <string_view>

namespace wrenlet::desktop {

// What a message box says, as one line for standard error: "{caption}: {body}", the body's line
// breaks turned into spaces and runs of spaces folded into one.
inline std::string box_line(std::string_view caption, std::string_view body) {
    std::string line(caption);
    line += ": ";
    for (const char c : body) {
        const char shown = c == '\n' ? ' ' : c;
        if (shown == ' ' && line.back() == ' ') continue;
        line += shown;
    }
    return line;
}

}  // namespace wrenlet::desktop
