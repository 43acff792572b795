#pragma once

#include <cstdint>
#include <limits>

namespace wrenlet {

// Signed 64-bit arithmetic that stops at the limits instead of wrapping.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Seconds to milliseconds, stopping at the limits.
inline std::int64_t saturating_mul_1000(std::int64_t seconds) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out)) {
        return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

}  // namespace wrenlet
