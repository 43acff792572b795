/*
 * Computes a popup's opacity, picture progress and sideways offset purely from elapsed time, with
 * no state between calls. The lift stays 0 here, for the stack to fill in.
 */
#include "popup/popup_timeline.hpp"

#include <algorithm>
#include <cmath>

namespace wrenlet {

FrameTiming frame_timing(std::int64_t elapsed_ms, std::optional<std::int64_t> end_asked_ms) {
    FrameTiming timing;
    // The fade-out takes the last 220 ms: a popup asked to end early gets them from then on.
    std::int64_t end_ms = popup_life_ms;
    // Asked at 2000 the popup ends at 2220; asked at 6900 it still ends at 7000.
    if (end_asked_ms) end_ms = std::min<std::int64_t>(end_ms, std::max<std::int64_t>(0, *end_asked_ms) + 220);
    if (elapsed_ms >= end_ms) {
        timing.finished = true;
        return timing;
    }
    const float t = static_cast<float>(std::max<std::int64_t>(0, elapsed_ms));
    float e = 1.0f;
    // For a full life this begins at 6781, which still_until_ms must match.
    if (elapsed_ms >= end_ms - 219) {
        const float f = std::min(1.0f, static_cast<float>(end_ms - std::max<std::int64_t>(0, elapsed_ms)) / 220.0f);
        e = 1.0f - (1.0f - f) / ((1.0f - f) + 0.5f * f);
    }
    const float g1 = std::min(1.0f, t / 180.0f);
    const float g = 1.1f * g1 / (0.1f * g1 + 1.0f);
    // Multiplying the two lets a popup ended during its fade-in fade from the opacity it had
    // reached.
    timing.opacity = std::clamp(e * g, 0.0f, 1.0f);
    const float q = std::min(1.0f, t / 660.0f);
    timing.picture_progress = std::min(1.0f, 1.05f * q / (0.05f * q + 1.0f));
    timing.glide_offset = static_cast<int>(std::round((1.0f - std::min(1.0f, g)) * 36.0f));
    return timing;
}

}  // namespace wrenlet
