#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "scrobbling/delivery_target.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// Sends `plays` to `target` with `credential`: one play as a live send (`live`), otherwise as
// one batch. A batch the target refuses as a whole is split at once, in halves, until the plays
// it refuses stand alone and the others have gone; any other failure stops the sending and
// keeps what is left. Per-play verdicts are read: ignored plays leave the queue with a line
// each, a play ahead of the target's clock is held back, the daily limit keeps the play. Logs a
// line per answer and per play that did not simply go.
boost::asio::awaitable<void> deliver_plays(SharedState& state, const DeliveryTarget& target,
                                           const std::string& credential, std::vector<PendingScrobble> plays,
                                           const std::optional<LiveSend>& live, DeliveryOutcome& outcome);

// Writes into the target's journal, on a thread of its own, that `plays` are about to be sent,
// and what came of them. A failure to write is logged; the error is returned for the "sending"
// line, whose plays must then not go.
boost::asio::awaitable<Result<void>> note_sending(PendingStore& store, const std::vector<PendingScrobble>& plays);
boost::asio::awaitable<void> note_settled(PendingStore& store, const std::vector<PendingScrobble>& delivered,
                                          const std::vector<PendingScrobble>& not_delivered);

// Applies an outcome: the target's link (see DeliveryTarget::note_outcome), refused plays moved
// to its refused plays, and its queue updated (delivered plays out, refused plays out once kept
// aside, retry counts saved). The plays' claims must be settled before. Returns the queue
// update's error, if any.
boost::asio::awaitable<Result<void>> apply_outcome(SharedState& state, const DeliveryTarget& target,
                                                   const DeliveryOutcome& outcome, const std::string& credential);

}  // namespace wrenlet
