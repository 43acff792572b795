#include "popup/x_error_rule.hpp"

namespace wrenlet {
namespace {

// The core protocol's error codes for a missing window and a missing drawable.
constexpr std::uint8_t bad_window = 3;
constexpr std::uint8_t bad_drawable = 9;

}  // namespace

bool x_error_ends_popup(std::uint8_t error_code, std::uint32_t resource_id, std::uint32_t own_window) {
    if (error_code == bad_window || error_code == bad_drawable) return resource_id == own_window;
    return true;
}

}  // namespace wrenlet
