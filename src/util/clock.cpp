#include "util/clock.hpp"

#include <chrono>

#include "util/steady_time.hpp"

namespace wrenlet {
namespace {

class SystemClock final : public Clock {
public:
    std::int64_t unix_millis() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    std::int64_t steady_millis() const override { return steady_time::awake_millis(); }
    std::int64_t boot_millis() const override { return steady_time::boot_millis(); }
};

}  // namespace

std::int64_t Clock::unix_seconds() const {
    const std::int64_t ms = unix_millis();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace wrenlet
