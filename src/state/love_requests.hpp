#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "state/love_offer.hpp"

namespace wrenlet {

// The way from the tray's love item to the server's event loop. The server says how a love is
// started once it serves, and takes that back when it stops; the main thread asks. Starting
// only queues the work, so asking never blocks. Thread-safe.
class LoveRequests {
public:
    using Start = std::function<void(LiveTrack)>;

    void serve(Start start) {
        std::lock_guard lock(mutex_);
        start_ = std::move(start);
    }

    // False while no server serves: nothing was started.
    bool request(LiveTrack track) {
        Start start;
        {
            std::lock_guard lock(mutex_);
            start = start_;
        }
        if (!start) return false;
        start(std::move(track));
        return true;
    }

private:
    std::mutex mutex_;
    Start start_;
};

}  // namespace wrenlet
