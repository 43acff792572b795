#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace wrenlet {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace wrenlet
