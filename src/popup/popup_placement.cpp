#include "popup/popup_placement.hpp"

namespace wrenlet {

ScreenRect popup_monitor(const MonitorLayout& layout) {
    const auto usable = [](const ScreenRect& r) { return r.width > 0 && r.height > 0; };
    if (layout.primary && usable(*layout.primary)) return *layout.primary;
    for (const auto& monitor : layout.active) {
        if (usable(monitor)) return monitor;
    }
    return layout.screen;
}

}  // namespace wrenlet
