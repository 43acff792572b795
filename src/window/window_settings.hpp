#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "server/http_answer.hpp"
#include "state/shared_state.hpp"
#include "window/window_routes.hpp"

namespace wrenlet {

// The settings as the window shows them: the switches, when a play counts, autostart, and
// whether a ListenBrainz token is set (never the token). Read from config.json on a blocking
// thread, its secrets left sealed.
boost::asio::awaitable<HttpAnswer> window_settings(SharedState state);

// Changes one setting ({"name": …, "value": …}) through the one writer and puts it to use at
// once; a value that cannot be taken is refused with the reason and nothing is saved.
boost::asio::awaitable<HttpAnswer> change_window_setting(SharedState state, const WindowContext& context,
                                                         const std::string& body);

}  // namespace wrenlet
