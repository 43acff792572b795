#pragma once

#include <vector>

#include "scrobbling/delivery_target.hpp"

namespace wrenlet {

// The targets plays go to. Last.fm is always one; ListenBrainz once a token is set.
const DeliveryTarget& lastfm_target();
const DeliveryTarget& listenbrainz_target();

// The targets in use now, Last.fm first.
std::vector<const DeliveryTarget*> enabled_targets(const SharedState& state);

}  // namespace wrenlet
