#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace wrenlet {

// Retries after failures start at this and double up to the cap.
inline constexpr std::chrono::milliseconds first_backoff{10'000};
inline constexpr std::chrono::milliseconds max_backoff{600'000};

// How long to wait after `failures` failures in a row (at least 1), spread by `jitter` (0 to 1)
// over up to a fifth more, never past the cap: clients that failed together do not all come
// back at the same moment.
inline std::chrono::milliseconds backoff_delay(std::uint32_t failures, double jitter) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 16);
    const auto base = std::min<std::int64_t>(first_backoff.count() << doublings, max_backoff.count());
    const double spread = std::clamp(jitter, 0.0, 1.0) * 0.2 * static_cast<double>(base);
    return std::chrono::milliseconds(
        std::min<std::int64_t>(base + static_cast<std::int64_t>(std::llround(spread)), max_backoff.count()));
}

}  // namespace wrenlet
