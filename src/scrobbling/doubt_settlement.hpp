#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "scrobbling/delivery_target.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// Settles the plays of `candidates` whose fate is in doubt (sent, no answer written down) by
// asking `target` whether it has them: those it has leave the queue as delivered, those it does
// not have stay in `candidates` and go as usual. Plays that stay in doubt (the target could not
// be asked now) are taken out of `candidates`, so nothing in doubt is ever sent blindly.
boost::asio::awaitable<void> settle_doubt(SharedState& state, const DeliveryTarget& target,
                                          const std::string& credential, std::vector<PendingScrobble>& candidates);

}  // namespace wrenlet
