// Wrenlet Popup: a tray companion for the browser extension. The main thread owns the
// configuration and, later, the desktop; the server thread runs the loopback API.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/app_config.hpp"
#include "server/server.hpp"
#include "util/log.hpp"

namespace {

using namespace wrenlet;

// Until popups and the tray are on screen, both callables report what they were asked to show.
void log_popup(PopupRequest request) {
    log::out("[POPUP] " + request.title + " | " + request.subtitle);
}

void log_extension_status(bool connected) {
    log::out(connected ? "[TRAY] Chrome extension: connected" : "[TRAY] Chrome extension: not detected");
}

[[noreturn]] void wait_forever() {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    for (;;) never.wait(lock);
}

}  // namespace

int main() {
    auto loaded = load_app_config();
    if (!loaded) {
        log::err(loaded.error());
        return 1;
    }
    const AppConfig config = loaded->value_or(AppConfig{});

    std::thread server([lastfm = config.lastfm] {
        auto result = run_server_on_runtime(lastfm, &log_popup, &log_extension_status);
        if (!result) log::err("server error: " + result.error());
    });
    server.detach();

    wait_forever();
}
