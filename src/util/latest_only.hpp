#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace wrenlet {

// Work where only the newest request matters: put() replaces whatever still waits, and one
// runner at a time takes the requests in order. Nothing is done twice at once, and a request
// that a newer one overtook before it started is never done. Thread-safe.
template <class T>
class LatestOnly {
public:
    // Leaves `value` for the runner; true when no runner is active and the caller must start one.
    bool put(T value) {
        std::lock_guard lock(mutex_);
        waiting_ = std::move(value);
        if (running_) return false;
        running_ = true;
        return true;
    }

    // For the runner: the next request, or nothing when it is done (the next put() then starts
    // a new runner).
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (!waiting_) {
            running_ = false;
            return std::nullopt;
        }
        return std::exchange(waiting_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<T> waiting_;
    bool running_ = false;
};

}  // namespace wrenlet
