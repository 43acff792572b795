#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "server/http_answer.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// The window's rules: the list as rules.json holds it with the presets to add; the whole list
// saved at once (checked and compiled first, then in force for the next play); one rule tried
// on the plays in the history; the rules applied to the plays still waiting; the file as a
// download.
boost::asio::awaitable<HttpAnswer> window_rules(SharedState state);
boost::asio::awaitable<HttpAnswer> save_window_rules(SharedState state, std::string body);
boost::asio::awaitable<HttpAnswer> try_window_rule(SharedState state, std::string body);
boost::asio::awaitable<HttpAnswer> apply_rules_to_waiting(SharedState state);
boost::asio::awaitable<HttpAnswer> export_window_rules(SharedState state);

}  // namespace wrenlet
