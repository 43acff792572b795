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

// Takes up a token ListenBrainz has just named `user_name` for (the window checked it): it is
// not checked again, and the link counts as up.
boost::asio::awaitable<void> use_checked_listenbrainz_token(SharedState& state, std::string token,
                                                            std::string user_name);

}  // namespace wrenlet
