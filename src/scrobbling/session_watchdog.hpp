#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "state/shared_state.hpp"

namespace wrenlet {

// Failed key requests in a row before an outage is announced...
inline constexpr std::uint32_t outage_after_failures = 3;
// ...and not within this many seconds of the last success.
inline constexpr std::int64_t outage_grace_seconds = 46;

// Keeps a Last.fm session: adopts a stored key or obtains one, announces the link coming up
// and outages, and delivers the backlog while the link is up. Never returns.
boost::asio::awaitable<void> lastfm_watchdog(SharedState state);

// One cycle (exposed for tests).
boost::asio::awaitable<void> lastfm_watchdog_cycle(SharedState& state);

}  // namespace wrenlet
