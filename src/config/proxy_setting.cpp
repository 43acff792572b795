/*
 * Checks a proxy setting by cutting a view of it down piece by piece: scheme, one trailing slash,
 * credentials, then port and host. The text handed back is the trimmed input itself, credentials
 * included, so proxy_for_display has to come between it and a log line. The other functions only
 * search for "://" and '@' and do not validate again.
 */
#include "config/proxy_setting.hpp"

#include <array>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::array<std::string_view, 4> schemes = {"http://", "https://", "socks5://", "socks5h://"};
constexpr std::string_view expected =
    "proxy must be empty (the system's settings) or look like http://host:port or socks5://host:port, "
    "optionally with user:password@ before the host";

}  // namespace

Result<std::string> check_proxy_setting(std::string_view raw) {
    std::string value = text::trim(raw);
    if (value.empty()) return value;
    // A view into `value`, which must stay unchanged while `rest`, `host` and `port` are in use.
    std::string_view rest = value;
    bool known = false;
    for (const auto scheme : schemes) {
        if (rest.starts_with(scheme)) {
            rest.remove_prefix(scheme.size());
            known = true;
            break;
        }
    }
    if (!known) return fail(std::string(expected));
    if (rest.ends_with('/')) rest.remove_suffix(1);
    // The last '@' ends the credentials, so a password may contain one: "u:p@ss@host:80" leaves
    // "host:80".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // The last colon, because an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and
    // "8080".
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return fail(std::string(expected));
    const std::string_view host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The `end` test refuses trailing text such as "80x"; an empty port or an overflowing number
    // is caught by `ec`.
    if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
        return fail(std::string(expected));
    }
    if (value.size() > 2048) return fail(std::string(expected));
    // A host name or IPv4 address, or an IPv6 address in brackets: anything else (a bracket left
    // open, a colon outside brackets) is refused here rather than by every later request.
    const auto host_char = [](char c) {
        // The cast matters: std::isalnum is undefined for negative char values, which non-ASCII
        // bytes can be.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '%';
    };
    if (host.starts_with('[')) {
        // Fewer than three characters means nothing between the brackets, as in "[]".
        if (host.size() < 3 || !host.ends_with(']')) return fail(std::string(expected));
        for (const char c : host.substr(1, host.size() - 2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') {
                return fail(std::string(expected));
            }
        }
    } else if (!std::ranges::all_of(host, host_char)) {
        return fail(std::string(expected));
    }
    return value;
}

Result<void> check_proxy_kind_here(std::string_view value) {
#if defined(_WIN32)
    if (!value.empty() && !value.starts_with("http://")) {
        return fail("proxy: Windows reaches only an http:// proxy (not https:// or SOCKS); name one like "
                    "http://host:port, or leave it empty for Windows' own proxy settings");
    }
#else
    (void)value;
#endif
    return {};
}

bool proxy_has_credentials(std::string_view value) {
    const auto start = value.find("://");
    return start != std::string_view::npos && value.find('@', start) != std::string_view::npos;
}

std::string proxy_for_display(std::string_view value) {
    const auto start = value.find("://");
    const auto at = start == std::string_view::npos ? start : value.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(value);
    const auto colon = value.find(':', start + 3);
    if (colon == std::string_view::npos || colon > at) return std::string(value);
    return std::string(value.substr(0, colon + 1)) + "***" + std::string(value.substr(at));
}

}  // namespace wrenlet
