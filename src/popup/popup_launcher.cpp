#include "popup/popup_launcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "util/log.hpp"

namespace wrenlet {

PopupLauncher make_popup_launcher(std::size_t cap, std::function<Result<void>(PopupRequest)> show) {
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    // A track's cover file lives as long as its popup: it is read when the popup starts and
    // removed when it ends, however it ends, so %TEMP% does not fill with one file per track.
    return [cap, show = std::move(show), live](PopupRequest request) {
        std::size_t now = live->load();
        do {
            if (now >= cap) {
                log::err(fmt::format("popup dropped: {} already on screen", now));
                discard_temporary_picture(request);
                return;
            }
        } while (!live->compare_exchange_weak(now, now + 1));
        try {
            std::thread([request, show, live]() mutable {
                // Whatever escapes a popup ends that popup, never the program: an exception
                // leaving a thread would terminate the process, server and plays included.
                try {
                    if (auto shown = show(request); !shown) log::err("popup error: " + shown.error());
                } catch (const std::exception& error) {
                    log::err(std::string("popup error: ") + error.what());
                } catch (...) {
                    log::err("popup error: unknown error");
                }
                discard_temporary_picture(request);
                live->fetch_sub(1);
            }).detach();
        } catch (const std::system_error&) {
            // Out of threads: this popup is dropped, the server task that asked goes on.
            live->fetch_sub(1);
            discard_temporary_picture(request);
            log::err("failed to spawn thread");
        }
    };
}

}  // namespace wrenlet
