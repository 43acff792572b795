#pragma once

#include <chrono>

namespace wrenlet {

// The periods of everything the server times. Production uses these values; tests pass short
// ones so that long scenarios run in milliseconds.
struct Timings {
    std::chrono::milliseconds worker_tick{1000};
    std::chrono::milliseconds heartbeat_check{2000};
    // More than this between two heartbeat checks, on either clock, and the process was stopped
    // (a Modern Standby laptop runs its clocks on while the program is not scheduled at all).
    std::chrono::milliseconds pause_gap{10000};
    std::chrono::milliseconds startup_check{8000};
    std::chrono::milliseconds watchdog_start_delay{12000};  // then one period before each cycle
    std::chrono::milliseconds watchdog_period{10000};
    std::chrono::milliseconds cover_limit{1800};
    // How long an idle keep-alive connection stays open.
    std::chrono::milliseconds connection_idle{60000};
    // Between tries to bind a port that connections of an earlier run still hold.
    std::chrono::milliseconds port_retry{1000};
    // Between tries to bind a port the system reserved, or another account's copy holds.
    std::chrono::milliseconds port_long_retry{30000};
    // Between two asks whether the user approved a Last.fm sign-in on its page.
    std::chrono::milliseconds sign_in_poll{3000};
};

}  // namespace wrenlet
