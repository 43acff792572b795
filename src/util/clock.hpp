#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace wrenlet {

// Every reading of Unix time goes through a Clock so that timed behaviour can be tested with a
// clock that only moves when the test says so.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t unix_millis() const = 0;
    // Milliseconds since some fixed point, never stepped and standing still while the machine
    // sleeps: for how long something has lasted, whatever the wall clock does meanwhile (a time
    // sync, a dual-boot, a resume).
    virtual std::int64_t steady_millis() const = 0;
    // The same, counting the time the machine slept: how far it ran ahead of steady_millis()
    // tells that the machine slept.
    virtual std::int64_t boot_millis() const = 0;
    std::int64_t unix_seconds() const;
};

// The system clock. Whole seconds round towards minus infinity, so 999 ms before the epoch
// reads as second -1 as it would on any Unix clock.
std::shared_ptr<const Clock> system_clock();

// Time passes (advance_*) on every reading at once; set_millis steps the wall clock alone, as a
// time sync does; sleep_millis is a suspend (the wall and boot clocks move, the steady one not).
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_millis = 1'700'000'000'000) : millis_(start_millis) {}
    std::int64_t unix_millis() const override { return millis_.load(); }
    std::int64_t steady_millis() const override { return steady_.load(); }
    std::int64_t boot_millis() const override { return boot_.load(); }
    void set_millis(std::int64_t millis) { millis_.store(millis); }
    void advance_millis(std::int64_t delta) {
        millis_.fetch_add(delta);
        steady_.fetch_add(delta);
        boot_.fetch_add(delta);
    }
    void sleep_millis(std::int64_t delta) {
        millis_.fetch_add(delta);
        boot_.fetch_add(delta);
    }
    void advance_seconds(std::int64_t delta) { advance_millis(delta * 1000); }

private:
    std::atomic<std::int64_t> millis_;
    std::atomic<std::int64_t> steady_{1'000'000};
    std::atomic<std::int64_t> boot_{1'000'000};
};

}  // namespace wrenlet
