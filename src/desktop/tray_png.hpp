#pragma once

#include <string_view>

namespace wrenlet {

// The 24 x 24 tray picture, a PNG built into the program.
std::string_view embedded_tray_png();

}  // namespace wrenlet
