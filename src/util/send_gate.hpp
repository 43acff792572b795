#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace wrenlet {

// Lets requests that deliver plays start until the program is about to end, and lets the end
// wait briefly for those already on their way, so that their answers are written down before the
// process goes. Thread-safe.
class SendGate {
  public:
    // Held for as long as a send and its bookkeeping run.
    class Pass {
      public:
        explicit Pass(SendGate& gate) : gate_(&gate) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->leave();
        }

      private:
        SendGate* gate_;
    };

    // A pass, or nothing once the gate is closed: then nothing more is sent.
    std::optional<Pass> enter() {
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
        ++inside_;
        return std::optional<Pass>(std::in_place, *this);
    }

    // Closes the gate and waits at most `limit` for the passes inside; true when none is left.
    bool close_and_wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        closed_ = true;
        return left_.wait_for(lock, limit, [this] { return inside_ == 0; });
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    void leave() {
        std::lock_guard lock(mutex_);
        if (--inside_ == 0) left_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::size_t inside_ = 0;
    bool closed_ = false;
};

}  // namespace wrenlet
