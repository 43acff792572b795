#include <windows.h>

#include "util/steady_time.hpp"

namespace wrenlet::steady_time {

// The unbiased interrupt time leaves out sleep and hibernation (in 100 ns units).
std::int64_t awake_millis() {
    ULONGLONG units = 0;
    QueryUnbiasedInterruptTime(&units);
    return static_cast<std::int64_t>(units / 10'000);
}

std::int64_t boot_millis() { return static_cast<std::int64_t>(GetTickCount64()); }

}  // namespace wrenlet::steady_time
