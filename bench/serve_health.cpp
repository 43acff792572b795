// The loopback server alone (no desktop), for load tests against another server:
// serve_health PORT [--window]. With --window it also serves the window under /app and prints
// one secret for it ("secret HEX") on standard output. Plays and settings go to the usual
// per-user folders, so run it with XDG_CONFIG_HOME (and APPDATA) pointing somewhere disposable.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

#include "server/server.hpp"
#include "util/process_limits.hpp"
#include "window/window_routes.hpp"

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    const std::string_view arg = argc > 1 ? argv[1] : "";
    const bool window = argc > 2 && std::string_view(argv[2]) == "--window";
    if (std::from_chars(arg.data(), arg.data() + arg.size(), port).ec != std::errc{} || port == 0) {
        std::fputs("usage: serve_health PORT [--window]\n", stderr);
        return 2;
    }
    wrenlet::raise_descriptor_limit();
    wrenlet::ServerOptions options;
    options.port = port;
    if (window) {
        auto keys = std::make_shared<wrenlet::WindowKeys>();
        options.pages = wrenlet::window_pages(wrenlet::WindowContext{keys, nullptr});
        std::fputs(fmt::format("secret {}\n", keys->issue_secret().value_or("")).c_str(), stdout);
        std::fflush(stdout);
    }
    auto served = wrenlet::run_server_on_runtime({}, [](wrenlet::PopupRequest) {}, [](bool) {}, options);
    std::fputs(fmt::format("{}\n", served ? "stopped" : served.error()).c_str(), stderr);
    return 1;
}
