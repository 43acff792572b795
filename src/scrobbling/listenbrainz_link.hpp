#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "listenbrainz/listenbrainz_api.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// Tells the tray's ListenBrainz line about the status; call it with the status lock held.
void report_listenbrainz(const SharedState& state, const ListenbrainzStatus& status);

// A request went through: the link is up and the backoff ends.
boost::asio::awaitable<void> note_listenbrainz_success(SharedState& state);

// A request with `token` failed. A transient failure backs off (from 10 s, doubling, at most
// 10 minutes); a rate limit waits as long as ListenBrainz said; a refused token stops sending
// until the token changes, with one popup. A refusal of the listens changes nothing here.
boost::asio::awaitable<void> note_listenbrainz_failure(SharedState& state, const ListenbrainzFailure& failure,
                                                       const std::string& token);

// This build's details that go with every listen.
ListenContext listen_context(std::optional<std::string> origin_url);

// Tells ListenBrainz what plays now, in the background: never queued, never retried, and a
// failure changes nothing but a log line. A newer play replaces one not sent yet.
void announce_listen_now_playing(const SharedState& state, ListenNowPlaying play,
                                 const boost::asio::any_io_executor& executor);

}  // namespace wrenlet
