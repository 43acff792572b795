#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlet {

// What a tray line adds for `n` things: " · 1 play waiting", " · 3 plays waiting", or nothing
// for none.
inline std::string row_count(std::size_t n, std::string_view one, std::string_view many, std::string_view what) {
    if (n == 0) return {};
    return fmt::format(" \u00b7 {} {} {}", n, n == 1 ? one : many, what);
}

}  // namespace wrenlet
