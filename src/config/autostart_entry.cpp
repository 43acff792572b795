#include <fmt/format.h>

#include "config/autostart.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

// A desktop-entry "string" value: backslash and the line breaks escaped.
std::string escape_string_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string desktop_exec_value(std::string_view path) {
    // Inside a quoted argument, `"`, `` ` ``, `$` and `\` take a backslash; `%` starts a field
    // code anywhere in Exec and is doubled. The result is then a string value like any other.
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return escape_string_value(quoted);
}

std::string autostart_desktop_entry(const std::filesystem::path& exe, const std::filesystem::path& icon) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Wrenlet Popup\n"
        "Comment=Track popups and Last.fm scrobbling for the browser extension\n"
        "Comment[ru]=Уведомления о треках и скробблинг в Last.fm для расширения браузера\n"
        "Exec={}\n"
        "TryExec={}\n"
        "Icon={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        desktop_exec_value(fs::path_to_utf8(exe)), escape_string_value(fs::path_to_utf8(exe)), escape_string_value(fs::path_to_utf8(icon)));
}

}  // namespace wrenlet
