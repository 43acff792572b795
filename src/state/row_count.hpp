#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenlet {

// What a tray line adds for `n` things: " · 1 play waiting", " · 3 plays waiting", or nothing
// for none. `form` is the text for n, from i18n::trn, with "{}" for the number.
inline std::string row_count(std::size_t n, std::string_view form) {
    if (n == 0) return {};
    return " \u00b7 " + fmt::format(fmt::runtime(form), n);
}

}  // namespace wrenlet
