#pragma once

#include <cstddef>

namespace wrenlet {

// What a play keeps of the texts that come with it: far more than any real name, address or
// error, and little enough that every store holding plays reads back whatever it wrote (each
// store's read limit is set from these). Longer names are cut at intake, the play kept; a longer
// address is taken as absent, since a cut one would name another resource.
inline constexpr std::size_t max_name_chars = 1024;     // artist, title, album (code points)
inline constexpr std::size_t max_address_bytes = 2048;  // cover and page addresses
inline constexpr std::size_t max_reason_chars = 1024;   // a target's words on a refused or ignored play

}  // namespace wrenlet
