#include <gio/gio.h>

#include <memory>

#include "net/system_proxy.hpp"

namespace wrenlet {

std::optional<std::string> system_proxy_for(const std::string& url) {
    // The default resolver is shared and safe to use from any thread; without glib-networking's
    // modules it is GIO's own, which reads only the environment, and then libcurl does the same.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver || !g_proxy_resolver_is_supported(resolver)) return std::nullopt;
    GError* error = nullptr;
    std::unique_ptr<gchar*, decltype(&g_strfreev)> proxies(
        g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &error), &g_strfreev);
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (!proxies || !proxies.get()[0]) return std::nullopt;
    // "direct://" is also what a desktop without proxy settings answers: the environment then
    // still has its say, as it had before the desktop was asked.
    const std::string first = proxies.get()[0];
    // The kinds libcurl speaks; anything else (an unknown scheme) leaves it to the environment.
    for (const char* scheme : {"http://", "https://", "socks5://", "socks5h://", "socks4://", "socks4a://", "socks://"}) {
        if (first.starts_with(scheme)) return first;
    }
    return std::nullopt;
}

}  // namespace wrenlet
