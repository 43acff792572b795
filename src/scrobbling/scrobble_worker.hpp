#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "state/shared_state.hpp"

namespace wrenlet {

// A play counts for a live scrobble once it has run this long.
inline constexpr std::int64_t scrobble_after_seconds = 30;
// A second failure sooner than this after the first stops live attempts for the play.
inline constexpr std::int64_t live_retry_window_seconds = 10;

// Once per worker tick: scrobbles the tracked play when it is ready, after delivering some of
// the backlog; queues it when that is not possible. Never returns.
boost::asio::awaitable<void> scrobble_worker(SharedState state);

// One tick of the worker (exposed for tests).
boost::asio::awaitable<void> scrobble_worker_iteration(SharedState& state);

}  // namespace wrenlet
