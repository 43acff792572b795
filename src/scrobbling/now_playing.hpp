#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "lastfm/methods.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// Tells Last.fm what plays now, in the background on `executor`: never queued, never retried
// (a notice is worthless a minute later). One notice is in flight at a time, and a newer play
// replaces a notice that has not gone out yet, so the profile ends on the newest play. Each
// outcome is one log line; it changes neither the link status nor shows a popup.
void announce_now_playing(const SharedState& state, NowPlaying play, const boost::asio::any_io_executor& executor);

}  // namespace wrenlet
