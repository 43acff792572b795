#pragma once

#include <cstdint>

namespace wrenlet {

// Whether an X error ends the popup. An error about a window (or drawable) that is not the
// popup's own is that window's business: typically a newer popup destroyed just as this one
// restacked itself below it. Any other error means the display refused one of our requests.
bool x_error_ends_popup(std::uint8_t error_code, std::uint32_t resource_id, std::uint32_t own_window);

}  // namespace wrenlet
