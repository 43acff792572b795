#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "plays/pending_scrobble.hpp"
#include "scrobbling/delivery_target.hpp"
#include "state/shared_state.hpp"
#include "util/result.hpp"

namespace wrenlet {

// What the user can do to a play from the window.
enum class PlayAction {
    send_again,  // a refused play goes back into the queue (corrected, if a correction is given)
    remove,      // a waiting play leaves the queue unsent
    correct,     // a waiting play's names change before it goes
};

struct PlayCorrection {
    std::string artist;
    std::string track;
    std::optional<std::string> album;
};

// Carries out `action` on the play named by `play` (artist, track and timestamp) at `target`,
// through the target's own store under its sequence lock, so that a play is always in one file
// or the other and never sent twice: a play that is being sent right now, or whose last send is
// in doubt, is left alone, and a correction that would make it another play already queued or
// delivered is refused. The error text says why nothing was done.
boost::asio::awaitable<Result<void>> act_on_play(SharedState state, const DeliveryTarget& target, PlayAction action,
                                                 PendingScrobble play, std::optional<PlayCorrection> correction);

}  // namespace wrenlet
