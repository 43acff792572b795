#pragma once

#include <cstdint>
#include <optional>

#include "popup/popup_scale.hpp"

namespace wrenlet {

// Where a popup is in its seven seconds: fade and slide in, picture rising, fade out.
struct FrameTiming {
    bool finished = false;       // 7000 ms reached: the window goes
    float opacity = 0.0f;        // a
    float picture_progress = 0;  // p
    int glide_offset = 0;        // pixels right of the final place
    int lift = 0;                // pixels above the corner: the popup's place in the stack
};

inline constexpr int popup_life_ms = 7000;
inline constexpr int popup_tick_ms = 16;

// The frame parameters `elapsed_ms` after the popup's start, in single precision. A popup asked
// to end early (`end_asked_ms` after its start) fades out from there, from where it is.
FrameTiming frame_timing(std::int64_t elapsed_ms, std::optional<std::int64_t> end_asked_ms = std::nullopt);

// Whether `next` would show exactly what `shown` shows: the same opacity, picture and place. Most
// of a popup's life (fully in, picture risen, before the fade-out) is one unchanging frame,
// which is then neither drawn nor sent again.
inline bool same_frame(const FrameTiming& shown, const FrameTiming& next) {
    return shown.finished == next.finished && shown.opacity == next.opacity &&
           shown.picture_progress == next.picture_progress && shown.glide_offset == next.glide_offset &&
           shown.lift == next.lift;
}

// From the end of the picture's rise to the start of the fade-out nothing in the frame changes:
// a popup need not wake for the ticks in between.
// Without a picture nothing rises: the frame is still from the end of the fade-in.
inline constexpr int still_from_ms = 660;
inline constexpr int still_without_picture_from_ms = 180;
inline constexpr int still_until_ms = 6781;
inline bool in_still_phase(std::int64_t elapsed_ms, bool picture = true) {
    return elapsed_ms >= (picture ? still_from_ms : still_without_picture_from_ms) && elapsed_ms < still_until_ms;
}

// Top-left corner of the popup on a screen of `width` × `height` pixels, drawn at `scale`.
inline int popup_x(int screen_width, const FrameTiming& timing, float scale = 1.0f) {
    return screen_width - scaled_length(382, scale) + scaled_length(timing.glide_offset, scale);
}
inline int popup_y(int screen_height, float scale = 1.0f) { return screen_height - scaled_length(182, scale); }
inline int popup_y(int screen_height, const FrameTiming& timing, float scale = 1.0f) {
    return popup_y(screen_height, scale) - timing.lift;
}

}  // namespace wrenlet
