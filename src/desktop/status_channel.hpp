#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace wrenlet {

// Extension-status reports from the server side to the main thread: unbounded in principle,
// but a report is one bool and they come at most once per heartbeat period. send() never blocks
// on the main thread; it queues the value and wakes the main loop.
class StatusChannel {
public:
    explicit StatusChannel(std::function<void()> wake) : wake_(std::move(wake)) {}

    void send(bool connected) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(connected);
        }
        wake_();
    }

    std::vector<bool> take_all() {
        std::lock_guard lock(mutex_);
        std::vector<bool> taken(values_.begin(), values_.end());
        values_.clear();
        return taken;
    }

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<bool> values_;
};

}  // namespace wrenlet
