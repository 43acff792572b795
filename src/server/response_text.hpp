#pragma once

#include <string>

#include "server/http_answer.hpp"

namespace wrenlet {

// The bytes of one HTTP/1.x response: status line, Content-Type (when the answer has one),
// Connection as the version needs it, Content-Length, then the body. Built as one string so
// that a small answer leaves in one write.
std::string response_text(const HttpAnswer& answer, unsigned version, bool keep_alive);

}  // namespace wrenlet
