#pragma once

#include <cstdint>
#include <optional>

namespace wrenlet {

// A popup's own clock, held by the pointer: while the pointer is over the popup its timeline
// stands still at full opacity (the still middle of its life), and it runs on one second after
// the pointer leaves, so the popup then fades out on its usual schedule. Times in milliseconds
// since the popup began; the popup's thread alone uses it.
class HoverHold {
public:
    static constexpr std::int64_t release_ms = 1000;

    // The pointer entered (true) or left (false) the popup at `real_ms`.
    void pointer_over(bool over, std::int64_t real_ms);

    // Where the popup's timeline stands at `real_ms` (never earlier than a previous call's).
    std::int64_t timeline_ms(std::int64_t real_ms);

    // The real moment the timeline reaches `timeline_ms` if the pointer does nothing more; when
    // the timeline stands still for a pointer still over the popup, nothing: only the pointer
    // moves it on.
    std::optional<std::int64_t> real_ms_at(std::int64_t timeline_ms) const;

private:
    bool wants_hold(std::int64_t real_ms) const;

    std::int64_t held_ms_ = 0;                // real time the timeline stood still so far
    std::optional<std::int64_t> frozen_since_;  // the real moment it stopped, while it stands
    std::int64_t frozen_at_ = 0;              // where it stands meanwhile
    bool over_ = false;
    std::optional<std::int64_t> left_at_;       // the real moment the pointer last left
};

}  // namespace wrenlet
