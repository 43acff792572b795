#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http_answer.hpp"
#include "server/records.hpp"

namespace wrenlet {

// The health keys as the extension sees them; also the first keys of the heartbeat answer.
boost::asio::awaitable<HealthResponse> current_health(const SharedState& state);

// GET /health: reads the extension's presence and changes nothing.
boost::asio::awaitable<HttpAnswer> handle_health(const SharedState& state);

}  // namespace wrenlet
