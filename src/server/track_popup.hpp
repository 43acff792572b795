#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "state/shared_state.hpp"

namespace wrenlet {

// Fetches the cover (bounded by the cover time limit), takes its accent colour, keeps its bytes
// in a temporary file and asks for the track popup. Nothing here fails: a missing picture
// only leaves the popup without it.
boost::asio::awaitable<void> request_track_popup(SharedState state, std::string artist, std::string track,
                                                 std::string cover_url,
                                                 std::optional<std::string> label = std::nullopt);

}  // namespace wrenlet
