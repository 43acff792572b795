#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "state/shared_state.hpp"

namespace wrenlet {

// Plays sent in one pass (a batch may hold up to 50; a pass keeps requests small).
inline constexpr std::size_t flush_batch_size = 20;

// One pass: sends the oldest queued plays in one batch and removes them once Last.fm answered
// without an error. Returns how many were delivered (0: nothing queued, or no session yet).
boost::asio::awaitable<Result<std::size_t>> flush_pending_scrobbles(SharedState state);

// Reads the store once so that the plays a previous run left are counted before any pass;
// logs a read error.
boost::asio::awaitable<void> count_pending_plays(SharedState state);

// A pass after a historical play was queued; logs its outcome.
boost::asio::awaitable<void> historical_flush(SharedState state);

// Starts historical_flush on `executor` unless one is running; a request made while one runs
// is served by a single further pass after it, so a burst of historical plays never piles up
// passes that all wait for the store and for Last.fm.
void request_historical_flush(const SharedState& state, const boost::asio::any_io_executor& executor);

}  // namespace wrenlet
