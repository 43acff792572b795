#pragma once

#include <chrono>

namespace wrenlet {

// The periods of everything the server times. Production uses these values; tests pass short
// ones so that long scenarios run in milliseconds.
struct Timings {
    std::chrono::milliseconds worker_tick{1000};
    std::chrono::milliseconds heartbeat_check{2000};
    std::chrono::milliseconds startup_check{8000};
    std::chrono::milliseconds watchdog_start_delay{12000};  // then one period before each cycle
    std::chrono::milliseconds watchdog_period{10000};
    std::chrono::milliseconds cover_limit{1800};
    // How long an idle keep-alive connection stays open.
    std::chrono::milliseconds connection_idle{60000};
};

}  // namespace wrenlet
