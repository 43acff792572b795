/*
 * Maps real time to popup time by subtracting the time spent frozen. pointer_over only records
 * what the pointer did; timeline_ms does the freezing and resuming, so it has to be called as time
 * passes. real_ms_at inverts the mapping without changing any state.
 */
#include "popup/hover_hold.hpp"

#include <algorithm>

#include "popup/popup_timeline.hpp"

namespace wrenlet {

void HoverHold::pointer_over(bool over, std::int64_t real_ms) {
    over_ = over;
    if (over) {
        left_at_.reset();
    } else {
        left_at_ = real_ms;
    }
}

bool HoverHold::wants_hold(std::int64_t real_ms) const {
    return over_ || (left_at_ && real_ms < *left_at_ + release_ms);
}

std::int64_t HoverHold::timeline_ms(std::int64_t real_ms) {
    if (frozen_since_) {
        if (wants_hold(real_ms)) return frozen_at_;
        // Released one second after the pointer left: the timeline runs on from that moment.
        const std::int64_t resumed = std::max(*frozen_since_, left_at_.value_or(real_ms) + release_ms);
        // Frozen at 2000 with the pointer gone at 5000, it resumes at 6000 and adds 4000; a call
        // at 6100 then returns 2100.
        held_ms_ += resumed - *frozen_since_;
        frozen_since_.reset();
    }
    const std::int64_t t = real_ms - held_ms_;
    if (wants_hold(real_ms) && in_still_phase(t)) {
        frozen_since_ = real_ms;
        frozen_at_ = t;
    }
    return t;
}

std::optional<std::int64_t> HoverHold::real_ms_at(std::int64_t timeline_ms) const {
    if (!frozen_since_) return timeline_ms + held_ms_;
    if (over_ || !left_at_) return std::nullopt;
    const std::int64_t resumed = std::max(*frozen_since_, *left_at_ + release_ms);
    return std::max(resumed, timeline_ms - frozen_at_ + resumed);
}

}  // namespace wrenlet
