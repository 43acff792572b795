#pragma once

#include <boost/asio/awaitable.hpp>

#include "state/love_offer.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// Loves the track on Last.fm with the session key held now and says how it went: "[LOVE] ok"
// on standard output, or one "[LOVE] error" line on standard error. True when Last.fm took it.
// A failure changes nothing else: the scrobbler learns of an outage or an ended session itself.
boost::asio::awaitable<bool> love_live_track(SharedState state, LiveTrack track);

}  // namespace wrenlet
