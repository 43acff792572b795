#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "scrobbling/delivery_target.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// Plays sent in one pass (a Last.fm batch may hold up to 50; a pass keeps requests small).
inline constexpr std::size_t flush_batch_size = 20;

// One pass for `target`: sends the oldest queued plays in one batch and removes them once the
// target answered without an error. Returns how many were delivered (0: nothing queued, not
// signed in, or held back).
boost::asio::awaitable<Result<std::size_t>> flush_pending(SharedState state, const DeliveryTarget& target);

// flush_pending for Last.fm.
boost::asio::awaitable<Result<std::size_t>> flush_pending_scrobbles(SharedState state);

// One pass for `target` with its outcome logged, as the watchdogs run it.
boost::asio::awaitable<void> flush_backlog(SharedState& state, const DeliveryTarget& target);

// Stores the plays `target`'s store keeps in memory because the database could not be written, when
// the store's backoff says so; logs a failure.
boost::asio::awaitable<void> save_unsaved_plays(SharedState& state, const DeliveryTarget& target);

// Reads every enabled target's store once so that the plays a previous run left are counted
// before any pass; logs a read error.
boost::asio::awaitable<void> count_pending_plays(SharedState state);

// A pass for `target` after a historical play was queued; logs its outcome.
boost::asio::awaitable<void> historical_flush(SharedState state, const DeliveryTarget& target);

// Starts historical_flush for every enabled target on `executor` unless one is running for it;
// a request made while one runs is served by a single further pass after it, so a burst of
// historical plays never piles up passes that all wait for the store and for the target.
void request_historical_flush(const SharedState& state, const boost::asio::any_io_executor& executor);

}  // namespace wrenlet
