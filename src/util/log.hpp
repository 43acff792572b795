#pragma once

#include <string_view>

namespace wrenlet::log {

// One call writes one whole line (a line feed is appended) under a process-wide lock, so lines
// from different threads never interleave. Progress goes to out(), failures and notices to err().
void out(std::string_view line);
void err(std::string_view line);

}  // namespace wrenlet::log
