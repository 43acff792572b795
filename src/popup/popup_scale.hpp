#pragma once

#include <optional>
#include <string_view>

namespace wrenlet {

// How much larger than its design a popup is drawn on a desktop set to draw larger (150 %,
// 200 %): GDK_SCALE when it holds a whole number, else the X resources' Xft.dpi over 96 (as
// GNOME and KDE write it); to the nearest quarter, from 1 to 4.
float popup_scale(std::string_view x_resources, std::optional<std::string_view> gdk_scale);

// The same rule for a monitor's dots per inch as Windows reports them (96 at 100 %).
float popup_scale_for_dpi(unsigned dpi);

// A length of the popup's design at `scale`, in whole pixels: the length itself at scale 1.
inline int scaled_length(int length, float scale) {
    return scale == 1.0f ? length : static_cast<int>(static_cast<float>(length) * scale + 0.5f);
}

}  // namespace wrenlet
