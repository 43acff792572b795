// The loopback server alone (no desktop), for load tests against another server:
// serve_health PORT. Plays and settings go to the usual per-user folders, so run it with
// XDG_CONFIG_HOME pointing somewhere disposable.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "server/server.hpp"
#include "util/process_limits.hpp"

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    const std::string_view arg = argc > 1 ? argv[1] : "";
    if (std::from_chars(arg.data(), arg.data() + arg.size(), port).ec != std::errc{} || port == 0) {
        std::fputs("usage: serve_health PORT\n", stderr);
        return 2;
    }
    wrenlet::raise_descriptor_limit();
    wrenlet::ServerOptions options;
    options.port = port;
    auto served = wrenlet::run_server_on_runtime({}, [](wrenlet::PopupRequest) {}, [](bool) {}, options);
    std::fputs(fmt::format("{}\n", served ? "stopped" : served.error()).c_str(), stderr);
    return 1;
}
