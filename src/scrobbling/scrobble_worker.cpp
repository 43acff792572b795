#include "scrobbling/scrobble_worker.hpp"

#include <fmt/format.h>

#include "lastfm/methods.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "scrobbling/play_delivery.hpp"
#include "util/async_sleep.hpp"
#include "util/guarded_cycle.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

namespace wrenlet {
namespace {

// Copied from the tracker in one go: by the time the play is queued the tracker may already
// hold the next track, whose album must not be mixed in.
struct ReadyPlay {
    std::string artist;
    std::string track;
    std::optional<std::string> album;
    std::int64_t started_at = 0;
};

boost::asio::awaitable<std::optional<ReadyPlay>> take_ready_play(SharedState& state) {
    auto tracker = co_await state.scrobble_tracker->lock();
    const std::int64_t played = played_seconds(*tracker, *state.clock);
    if (tracker->scrobbled || tracker->started_at == 0 || played < scrobble_after_seconds || !tracker->artist ||
        !tracker->track) {
        co_return std::nullopt;
    }
    log::out(fmt::format("[SCROBBLE_WORKER] ready => artist='{}' track='{}' elapsed={}s", *tracker->artist,
                         *tracker->track, played));
    // Marked before any attempt, so a play is tried at most once unless a failure re-opens it.
    tracker->scrobbled = true;
    co_return ReadyPlay{*tracker->artist, *tracker->track, tracker->album, tracker->started_at};
}

PendingScrobble pending_play(const SharedState& state, const ReadyPlay& play) {
    return PendingScrobble{play.artist, play.track, play.album, play.started_at, std::nullopt,
                           state.clock->unix_seconds(), 0};
}

boost::asio::awaitable<Result<void>> queue_play(SharedState& state, const ReadyPlay& play) {
    co_return co_await state.pending_store->enqueue_locked(pending_play(state, play));
}

// A failed live send: the play is stored already and the backlog delivers it once Last.fm
// takes plays again, so there is no quick second attempt that would defeat the backoff. The
// user hears of the failure once per error text for the current track.
boost::asio::awaitable<void> handle_failure(SharedState& state, const ReadyPlay& play, const LastfmFailure& failure) {
    const std::string& error = failure.text;
    log::err(fmt::format("[SCROBBLE_WORKER] SCROBBLE ERROR => artist='{}' track='{}' err={}", play.artist, play.track,
                         error));
    const bool outage =
        failure.kind == LastfmFailureKind::transient || failure.kind == LastfmFailureKind::network_refused;
    if (!outage) co_return;  // the stops say so themselves, once
    bool show_popup = false;
    {
        auto tracker = co_await state.scrobble_tracker->lock();
        if (tracker->current_key == play.artist + " - " + play.track) {
            tracker->last_failure_at = state.clock->unix_seconds();
            if (tracker->last_error_shown != error) {
                tracker->last_error_shown = error;
                show_popup = true;
            }
        }
    }
    if (show_popup) {
        state.popup_launcher(status_popup_request(StatusKind::Error, "Last.fm", "Connection not available"));
    }
}

}  // namespace

boost::asio::awaitable<void> scrobble_worker_iteration(SharedState& state) {
    {
        auto presence = co_await state.extension_presence->lock();
        if (!presence->connected || presence->popup_only) co_return;
    }
    auto ready = co_await take_ready_play(state);
    if (!ready) co_return;

    // A play queued by an earlier failed attempt may have gone out with the backlog meanwhile
    // (the watchdog's flush), or be on its way right now: then it is not sent again, and if that
    // batch fails the queued copy is still there.
    PendingScrobble identity = pending_play(state, *ready);
    DeliveryLedger& ledger = state.pending_store->ledger();
    if (!ledger.claim(identity)) {
        log::out(fmt::format("[SCROBBLE_WORKER] already sent with the backlog => artist='{}' track='{}'",
                             ready->artist, ready->track));
        // Delivered: the link works, as a live success would show. Still on its way: the
        // sender's outcome decides.
        if (ledger.delivered(identity)) co_await note_lastfm_success(state);
        co_return;
    }
    ClaimedPlays claimed(ledger, {std::move(identity)});
    // The play goes to the store before anything else: the backlog pass and the send below can
    // each stall for a minute, and a kill meanwhile must not cost the play. It is claimed, so
    // the pass leaves this copy to the live send.
    const auto stored = co_await queue_play(state, *ready);

    if (auto flushed = co_await flush_pending_scrobbles(state); flushed && *flushed > 0) {
        log::out(fmt::format("[PENDING_SCROBBLES] pre-flush before live scrobble: {}", *flushed));
    }

    std::optional<std::string> session_key = *co_await state.session_key->lock();
    if (!session_key) {
        if (stored) {
            log::out("[PENDING_SCROBBLES] queued before session key");
        } else {
            log::err("[PENDING_SCROBBLES] enqueue error before session key: " + stored.error());
        }
        co_return;
    }
    if (!stored) log::err("[PENDING_SCROBBLES] enqueue error: " + stored.error());
    std::optional<std::string> held;
    {
        auto status = co_await state.lastfm_status->lock();
        held = sending_held(*status, *state.clock);
    }
    if (held) {
        // Stored above: the backlog delivers it once Last.fm takes plays again.
        log::out(fmt::format("[SCROBBLE_WORKER] kept for later => artist='{}' track='{}': {}", ready->artist,
                             ready->track, *held));
        co_return;
    }
    LastfmConfig config = *co_await state.lastfm_config->lock();

    DeliveryOutcome outcome;
    co_await deliver_plays(state, config, *session_key, claimed.plays(), true, outcome);
    state.pending_store->ledger().settle(outcome.delivered, true);
    claimed.settle(false);
    if (!outcome.delivered.empty()) {
        log::out(fmt::format("[SCROBBLE_WORKER] SCROBBLE OK => artist='{}' track='{}' resp={}", ready->artist,
                             ready->track, outcome.last_answer));
    }
    // Last.fm has the play (its stored copy goes now, or a later start would send it again), or
    // refused it (kept aside), or keeps it for later (its retry count saved).
    if (auto applied = co_await apply_outcome(state, outcome, *session_key); !applied) {
        log::err("[PENDING_SCROBBLES] remove delivered error: " + applied.error());
    }
    if (outcome.failure) co_await handle_failure(state, *ready, *outcome.failure);
}

boost::asio::awaitable<void> scrobble_worker(SharedState state) {
    for (;;) {
        co_await async_sleep(state.timings.worker_tick);
        co_await guarded_cycle("[SCROBBLE_WORKER]", scrobble_worker_iteration(state));
    }
}

}  // namespace wrenlet
