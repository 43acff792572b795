#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lastfm/scrobble_answer.hpp"
#include "plays/pending_store.hpp"
#include "plays/refused_store.hpp"
#include "util/coalesced_runs.hpp"

namespace wrenlet {

struct SharedState;
struct ScrobbleTracker;

// Why a request to a target failed, as the delivery engine needs to know it.
struct SendFailure {
    std::string text;            // the error text, logged as it stands
    bool refuses_plays = false;  // the plays themselves were refused: a batch is split to find them
    int kind = 0;                // the target's own kind of failure, read back by the target only
    std::optional<std::int64_t> wait_seconds;  // how long the target asked us to wait, if it did
    // The target may have taken the plays although it did not say so (the exchange broke after
    // the request went out): their fate is in doubt until the target is asked.
    bool maybe_delivered = false;
    std::optional<std::int64_t> code{};  // the target's own error code, when it gave one
    unsigned status = 0;               // the HTTP status, 0 without an answer
    // Nothing went out (what was to be sent could not be written down first): says nothing of
    // the target or the link to it.
    bool not_sent = false;
    // The same for the user, in their language, without the answer's raw body (the window's
    // words for a refused play).
    std::string shown{};
};

// What a target said to plays it accepted.
struct SentPlays {
    std::string answer;                 // the answer, compact, for the log
    std::vector<PlayVerdict> verdicts;  // per play in request order; a play not listed went
};

using SendResult = std::expected<SentPlays, SendFailure>;

// A live send: the play that has just reached the scrobble point, with what only a live play
// knows.
struct LiveSend {
    std::optional<std::string> origin_url;  // the player page's address
};

// What became of plays handed to a target in one go.
struct DeliveryOutcome {
    std::vector<PendingScrobble> delivered;  // the target has them, or ignored them for good
    // Of those, the ones the target ignored, by identity key, with its reason.
    std::vector<std::pair<std::string, std::string>> ignored;
    std::vector<RefusedPlay> refused;        // refused on their own: kept aside
    std::vector<PendingScrobble> retried;    // kept for later, their retry count raised
    std::optional<SendFailure> failure;      // the failure that stopped the sending
    std::size_t answered = 0;                // requests the target accepted
    std::string last_answer;                 // the last accepted answer, compact
    bool daily_limit = false;
};

// The log's words for one target's live sends.
struct WorkerTexts {
    std::string_view tag;         // "[SCROBBLE_WORKER]"
    std::string_view verb;        // "SCROBBLE", as in "SCROBBLE OK"
    std::string_view credential;  // "session key": what a target needs before anything is sent
};

// A service plays are delivered to. The engine (the live send at the scrobble point, backlog
// passes, what an outcome does to the queue) is the same for every target; a target says how
// plays are sent, what its answers mean and how its link fares. Each target has its own queue,
// ledger and link, so one that is slow or down never holds up another. Implementations keep no
// state of their own: everything lives behind the shared state's handles.
class DeliveryTarget {
  public:
    virtual ~DeliveryTarget() = default;

    virtual const WorkerTexts& texts() const = 0;
    virtual PendingStore& store(const SharedState& state) const = 0;
    virtual CoalescedRuns& historical_runs(const SharedState& state) const = 0;
    // The tracker's mark that this target took the live play.
    virtual bool ScrobbleTracker::*taken_mark() const = 0;

    // Whether the target is in use at all (a target the user has not set up gets no plays).
    virtual bool enabled(const SharedState& state) const = 0;
    // What requests are sent with (a session key, a token); nullopt: not signed in, plays wait.
    virtual boost::asio::awaitable<std::optional<std::string>> credential(SharedState& state) const = 0;
    // Why nothing may be sent right now (a backoff, a limit), or nullopt.
    virtual boost::asio::awaitable<std::optional<std::string>> held(SharedState& state) const = 0;
    // Sends plays: one as a live play (`live`), otherwise as one batch of queued plays.
    virtual boost::asio::awaitable<SendResult> send(SharedState& state, const std::string& credential,
                                                    const std::vector<PendingScrobble>& plays,
                                                    const std::optional<LiveSend>& live) const = 0;
    // What an outcome means for the link: success, backoff, stops and their popups, limits.
    virtual boost::asio::awaitable<void> note_outcome(SharedState& state, const DeliveryOutcome& outcome,
                                                      const std::string& credential) const = 0;
    // Which of `plays` the target has: plays sent before whose answer was never written down (a
    // kill mid-request, an exchange that broke). One flag per play, or why the target could not
    // be asked (then they wait and are asked again later).
    virtual boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> find_delivered(
        SharedState& state, const std::string& credential, const std::vector<PendingScrobble>& plays) const = 0;
    // Names what a refusal came under: the API root, the proxy and the credential, digested.
    virtual std::string refusal_context(const SharedState& state, const std::string& credential) const = 0;
    // A live send failed (the play is queued already): tells the user where that is due.
    virtual boost::asio::awaitable<void> live_failed(SharedState& state, const PendingScrobble& play,
                                                     const SendFailure& failure) const = 0;
};

}  // namespace wrenlet
