#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace wrenlet {

// Whether a companion (this program) answers GET /health at host:port within `limit`: its
// answer names the app. Blocks the calling thread for at most about `limit`; never throws.
bool companion_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace wrenlet
