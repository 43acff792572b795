#pragma once

#include <optional>
#include <vector>

#include "popup/popup_timeline.hpp"

namespace wrenlet {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The monitors as the display describes them.
struct MonitorLayout {
    std::optional<ScreenRect> primary;  // the primary output's CRTC, when one is set and lit
    std::vector<ScreenRect> active;     // every lit CRTC, in the display's order
    ScreenRect screen;                  // the whole screen
};

// Where popups go: the primary monitor, else the first lit one, else the whole screen.
ScreenRect popup_monitor(const MonitorLayout& layout);

// The part of `monitor` popups may use: what the work area (the desktop less its taskbars and
// panels, wherever they are) leaves of it. The whole monitor when no work area is known or
// it leaves nothing usable of this monitor.
ScreenRect popup_area(const ScreenRect& monitor, const std::optional<ScreenRect>& work_area);

// Top-left corner of the popup inside `monitor` for this frame, drawn at `scale`.
inline int popup_x(const ScreenRect& monitor, const FrameTiming& timing, float scale = 1.0f) {
    return monitor.x + popup_x(monitor.width, timing, scale);
}
inline int popup_y(const ScreenRect& monitor, float scale = 1.0f) { return monitor.y + popup_y(monitor.height, scale); }
inline int popup_y(const ScreenRect& monitor, const FrameTiming& timing, float scale = 1.0f) {
    return monitor.y + popup_y(monitor.height, timing, scale);
}

// How many columns of a popup `width` wide placed at `x` lie inside `area`, counting from its
// left edge: while it glides in from the right its remainder would lie on the next monitor or
// over a taskbar at the right edge, so only this much is drawn. Never below 0.
inline int visible_width(const ScreenRect& area, int x, int width) {
    const int room = area.x + area.width - x;
    return room <= 0 ? 0 : (room < width ? room : width);
}

}  // namespace wrenlet
