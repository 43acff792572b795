#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lastfm/lastfm_failure.hpp"
#include "plays/refused_store.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// What became of plays handed to Last.fm in one go.
struct DeliveryOutcome {
    std::vector<PendingScrobble> delivered;  // Last.fm has them, or ignored them for good
    std::vector<RefusedPlay> refused;        // refused on their own: kept aside
    std::vector<PendingScrobble> retried;    // kept for later, their retry count raised
    std::optional<LastfmFailure> failure;    // the failure that stopped the sending
    std::size_t answered = 0;                // requests Last.fm accepted
    std::string last_answer;                 // the last accepted answer, compact
    bool daily_limit = false;
};

// Sends `plays` with the session key: one play as a live scrobble (`live`), otherwise as one
// batch. A batch Last.fm refuses as a whole is split at once, in halves, until the plays it
// refuses stand alone and the others have gone; a transient failure stops the sending and
// keeps what is left. Per-play answers are read: ignored plays (artist, track, too old) leave
// the queue with a line each, a play ahead of Last.fm's clock is held back, the daily limit
// keeps the play. Logs a line per answer and per play that did not simply go.
boost::asio::awaitable<void> deliver_plays(SharedState& state, const LastfmConfig& config,
                                           const std::string& session_key, std::vector<PendingScrobble> plays,
                                           bool live, DeliveryOutcome& outcome);

// Applies an outcome: the link status (success, backoff, stops and their popups, the daily
// limit), refused plays moved to their file, and the queue updated (delivered plays out,
// refused plays out once kept aside, retry counts saved). The plays' claims must be settled
// before. Returns the queue update's error, if any.
boost::asio::awaitable<Result<void>> apply_outcome(SharedState& state, const DeliveryOutcome& outcome,
                                                   const std::string& session_key);

}  // namespace wrenlet
