#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace wrenlet {

// The proxy named in config.json for Last.fm: "http://host:port", "https://host:port",
// "socks5://host:port" or "socks5h://host:port", optionally with "user:password@" before the
// host. Empty means the system's settings. Returns the value trimmed, or what is wrong with it.
Result<std::string> check_proxy_setting(std::string_view value);

// What this system's HTTP client cannot reach through, said at start rather than at every
// request: on Windows WinHTTP speaks only to http:// proxies (an https:// one would be spoken
// to in plain HTTP, a SOCKS one not at all). `value` has passed check_proxy_setting.
Result<void> check_proxy_kind_here(std::string_view value);

// Whether the value carries a user name and password (it is then kept protected).
bool proxy_has_credentials(std::string_view value);

// The value with any password replaced by "***": what may be shown or logged.
std::string proxy_for_display(std::string_view value);

}  // namespace wrenlet
