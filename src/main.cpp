// Wrenlet Popup: a tray companion for the browser extension. The main thread owns the
// configuration and, later, the desktop; the server thread runs the loopback API.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/app_config.hpp"
#include "server/server.hpp"
#include "ui/popup_window.hpp"
#include "util/log.hpp"

namespace {

using namespace wrenlet;

// Each popup lives on a thread of its own for its seven seconds; nothing waits for it.
void launch_popup(PopupRequest request) {
    try {
        std::thread([request = std::move(request)]() mutable {
            if (auto shown = run_popup(std::move(request)); !shown) log::err("popup error: " + shown.error());
        }).detach();
    } catch (const std::system_error&) {
        // Out of threads: this popup is dropped, the program goes on.
        log::err("failed to spawn thread");
    }
}

// Until the tray is on screen, status changes are reported on standard output.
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
        auto result = run_server_on_runtime(lastfm, &launch_popup, &log_extension_status);
        if (!result) log::err("server error: " + result.error());
    });
    server.detach();

    wait_forever();
}
