#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "scrobbling/delivery_target.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// A second failure sooner than this after the first stops live attempts for the play.
inline constexpr std::int64_t live_retry_window_seconds = 10;

// Once per worker tick, for every enabled target: sends the tracked play when it is ready,
// after delivering some of that target's backlog; queues it when that is not possible. Each
// target's turn runs on its own, so a target that is slow to answer never holds up another;
// a target still busy with its last turn skips the tick. Never returns.
boost::asio::awaitable<void> scrobble_worker(SharedState state);

// One turn of the worker for one target (exposed for tests).
boost::asio::awaitable<void> delivery_worker_iteration(SharedState& state, const DeliveryTarget& target);

// One turn for Last.fm.
boost::asio::awaitable<void> scrobble_worker_iteration(SharedState& state);

}  // namespace wrenlet
