#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

namespace wrenlet {

// Ends a wait early from any thread: a task arms it with the timer it waits on, and poke()
// cancels that timer on the timer's own executor. A poke while nothing waits is kept for the
// next wait, which then ends at once. Thread-safe.
class WakeSignal {
  public:
    void arm(const std::shared_ptr<boost::asio::steady_timer>& timer) {
        std::lock_guard lock(mutex_);
        if (poked_) {
            poked_ = false;
            boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            return;
        }
        timer_ = timer;
    }
    void disarm() {
        std::lock_guard lock(mutex_);
        timer_.reset();
    }
    void poke() {
        std::lock_guard lock(mutex_);
        if (auto timer = timer_.lock()) {
            boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            timer_.reset();
        } else {
            poked_ = true;
        }
    }

  private:
    std::mutex mutex_;
    std::weak_ptr<boost::asio::steady_timer> timer_;
    bool poked_ = false;
};

}  // namespace wrenlet
