#pragma once

#include <boost/asio/awaitable.hpp>

#include "state/shared_state.hpp"

namespace wrenlet {

// Keeps the ListenBrainz link: takes up a token that changed in config.json, checks each new
// token once (validate-token names the user, or says it is not valid), and delivers the
// backlog while the extension is connected. Never returns.
boost::asio::awaitable<void> listenbrainz_watchdog(SharedState state);

// One cycle (exposed for tests).
boost::asio::awaitable<void> listenbrainz_watchdog_cycle(SharedState& state);

// Takes up `token` (trimmed; empty turns the target off): a new token is checked anew.
boost::asio::awaitable<void> use_listenbrainz_token(SharedState& state, std::string token);

}  // namespace wrenlet
