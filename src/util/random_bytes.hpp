#pragma once

#include <span>
#include <string>

#include "util/result.hpp"

namespace wrenlet {

// Fills `out` from the system's cryptographic random source (getrandom on Linux, the system
// RNG through BCryptGenRandom on Windows).
Result<void> random_bytes(std::span<unsigned char> out);

// `bytes` random bytes as lowercase hexadecimal, for secrets that travel in addresses and cookies.
Result<std::string> random_hex(std::size_t bytes);

}  // namespace wrenlet
