#pragma once

#include <vector>

#include "server/http_answer.hpp"

namespace wrenlet {

// Every route the server answers, exact paths only.
std::vector<Route> all_routes();

}  // namespace wrenlet
