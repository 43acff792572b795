#pragma once

#include <string>
#include <string_view>

namespace wrenlet {

// The MD5 digest (RFC 1321) of the bytes as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace wrenlet
