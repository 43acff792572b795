#pragma once

#include <optional>
#include <string_view>

namespace wrenlet {

// The standard reason phrase of an HTTP status code, e.g. "Not Found" for 404; nullopt for
// codes without one.
std::optional<std::string_view> reason_phrase(unsigned status);

}  // namespace wrenlet
