#pragma once

#include <string_view>

#include <vector>

#include "server/http_answer.hpp"

namespace wrenlet {

// Every route the server answers; each matches one exact path.
std::vector<Route> all_routes();

// The path a request target names, which is what routes match: the query and fragment are
// not part of it, and an absolute-form target ("http://host:port/path") is taken by its path.
std::string_view request_path(std::string_view target);

}  // namespace wrenlet
