#pragma once

#include <optional>
#include <string>

namespace wrenlet {

// The proxy the desktop's network settings give for `url` (GNOME and KDE through GIO's proxy
// resolver), or nullopt when it names none for the address (then the environment decides). May block (a PAC script): never call it on an
// event loop thread.
std::optional<std::string> system_proxy_for(const std::string& url);

}  // namespace wrenlet
