/*
 * Serves both clocks through one helper that folds the seconds and nanoseconds of a timespec into
 * whole milliseconds, dropping the rest.
 */
#include <time.h>

#include "util/steady_time.hpp"

namespace wrenlet::steady_time {
namespace {

std::int64_t read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

std::int64_t awake_millis() { return read(CLOCK_MONOTONIC); }
std::int64_t boot_millis() { return read(CLOCK_BOOTTIME); }

}  // namespace wrenlet::steady_time
