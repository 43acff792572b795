#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http_answer.hpp"
#include "server/records.hpp"

namespace wrenlet {

// POST /popup/track: the extension scrobbles by itself and only wants the popup. Shows one
// popup per distinct event, switches popup-only mode on and stops live scrobbling here.
boost::asio::awaitable<HttpAnswer> handle_popup_track(SharedState state, IncomingTrack body);

}  // namespace wrenlet
