/*
 * Builds the list of targets in use by asking each one's enabled afresh on every call, Last.fm
 * before ListenBrainz.
 */
#include "scrobbling/delivery_targets.hpp"

#include "state/shared_state.hpp"

namespace wrenlet {

std::vector<const DeliveryTarget*> enabled_targets(const SharedState& state) {
    std::vector<const DeliveryTarget*> targets;
    for (const DeliveryTarget* target : {&lastfm_target(), &listenbrainz_target()}) {
        if (target->enabled(state)) targets.push_back(target);
    }
    return targets;
}

}  // namespace wrenlet
