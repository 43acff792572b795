#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace wrenlet {

// A folder for this user's temporary files (cover pictures). On Linux it is private to the
// user, so no other account can read, replace or pre-plant files there.
Result<std::filesystem::path> private_temp_dir();

}  // namespace wrenlet
