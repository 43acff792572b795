#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "server/http_answer.hpp"
#include "server/records.hpp"

namespace wrenlet {

// Plays older than this at their first report are queued for a batch scrobble at once.
inline constexpr std::int64_t historical_after_seconds = 30;

// POST /track: a repeat of the timed play, a new play (timed, announced, popup), or a play
// that started long enough ago to be queued as historical.
boost::asio::awaitable<HttpAnswer> handle_track(SharedState state, IncomingTrack body);

// The start of a play as sent, when it is plausible (positive, at most 5 s ahead, at most
// 14 days back); otherwise now.
std::int64_t sanitize_started_at(std::optional<std::int64_t> started_at, std::int64_t now);

}  // namespace wrenlet
