/*
 * Picks the monitor for popups and trims it to its usable part. Rectangles share one desktop
 * coordinate system, so a monitor's x or y need not be 0.
 */
#include "popup/popup_placement.hpp"

#include <algorithm>

namespace wrenlet {

ScreenRect popup_monitor(const MonitorLayout& layout) {
    const auto usable = [](const ScreenRect& r) { return r.width > 0 && r.height > 0; };
    if (layout.primary && usable(*layout.primary)) return *layout.primary;
    for (const auto& monitor : layout.active) {
        if (usable(monitor)) return monitor;
    }
    return layout.screen;
}

ScreenRect popup_area(const ScreenRect& monitor, const std::optional<ScreenRect>& work_area) {
    if (!work_area) return monitor;
    const int left = std::max(monitor.x, work_area->x);
    const int top = std::max(monitor.y, work_area->y);
    const int right = std::min(monitor.x + monitor.width, work_area->x + work_area->width);
    const int bottom = std::min(monitor.y + monitor.height, work_area->y + work_area->height);
    // A work area starting at x = 1920 misses a monitor spanning 0 to 1920: left and right are
    // both 1920, so the whole monitor is used.
    if (right <= left || bottom <= top) return monitor;
    return ScreenRect{left, top, right - left, bottom - top};
}

}  // namespace wrenlet
