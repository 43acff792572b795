#pragma once

#include <cstdint>
#include <optional>

#include "config/app_config.hpp"

namespace wrenlet {

// How long a play must have run to count, in whole seconds; nullopt: it never counts. After 30
// seconds, every play; by Last.fm's rule, at half its duration or at four minutes, whichever
// comes first, a track shorter than 30 seconds never, and a play of unknown length at 30 s.
inline std::optional<std::int64_t> seconds_to_count(ScrobblePoint point, std::optional<double> duration) {
    constexpr std::int64_t least = 30;
    if (point == ScrobblePoint::after_30s || !duration || !(*duration > 0) || *duration >= 1e9) return least;
    if (*duration < static_cast<double>(least)) return std::nullopt;
    const auto half = static_cast<std::int64_t>(*duration / 2);
    return half < 240 ? half : 240;
}

}  // namespace wrenlet
