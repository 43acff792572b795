#pragma once

#include <mutex>
#include <string>

namespace wrenlet {

// A text setting shared by every copy of whatever holds it, so that a change made while the
// program runs (the user's proxy, from the window) reaches every later request. Thread-safe.
class SharedText {
  public:
    explicit SharedText(std::string value = {}) : value_(std::move(value)) {}
    std::string get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    std::string value_;
};

}  // namespace wrenlet
