#include "scrobbling/scrobble_worker.hpp"

#include <fmt/format.h>

#include "lastfm/methods.hpp"
#include "scrobbling/backlog_flush.hpp"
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
    const std::int64_t now = state.clock->unix_seconds();
    if (tracker->scrobbled || tracker->started_at == 0 ||
        saturating_sub(now, tracker->started_at) < scrobble_after_seconds || !tracker->artist || !tracker->track) {
        co_return std::nullopt;
    }
    log::out(fmt::format("[SCROBBLE_WORKER] ready => artist='{}' track='{}' elapsed={}s", *tracker->artist,
                         *tracker->track, saturating_sub(now, tracker->started_at)));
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

boost::asio::awaitable<void> record_live_success(SharedState& state) {
    const std::int64_t now = state.clock->unix_seconds();
    auto status = co_await state.lastfm_status->lock();
    status->connected = true;
    status->last_error.reset();
    status->outage_announced = false;
    status->consecutive_failures = 0;
    status->last_ok_at = now;
    state.lastfm_row->set_link_up(true);
}

boost::asio::awaitable<void> handle_failure(SharedState& state, const ReadyPlay& play, const std::string& error) {
    log::err(fmt::format("[SCROBBLE_WORKER] SCROBBLE ERROR => artist='{}' track='{}' err={}", play.artist, play.track,
                         error));
    if (auto queued = co_await queue_play(state, play); !queued) {
        log::err("[PENDING_SCROBBLES] enqueue error: " + queued.error());
    }
    {
        auto status = co_await state.lastfm_status->lock();
        status->connected = false;
        status->last_error = error;
        state.lastfm_row->set_link_up(false);
    }
    bool show_popup = false;
    {
        auto tracker = co_await state.scrobble_tracker->lock();
        const std::int64_t now = state.clock->unix_seconds();
        if (tracker->current_key == play.artist + " - " + play.track) {
            if (tracker->last_failure_at && saturating_sub(now, *tracker->last_failure_at) < live_retry_window_seconds) {
                tracker->scrobbled = true;  // failed twice in quick succession: the backlog takes over
            } else {
                tracker->last_failure_at = now;
                tracker->scrobbled = false;  // one more live attempt at the next tick
            }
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
        if (ledger.delivered(identity)) co_await record_live_success(state);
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
    LastfmConfig config = *co_await state.lastfm_config->lock();

    auto answer = co_await scrobble_track(state.lastfm_api, std::move(config), std::move(*session_key), ready->artist,
                                          ready->track, ready->started_at);
    claimed.settle(answer.has_value());
    if (!answer) {
        co_await handle_failure(state, *ready, answer.error());
        co_return;
    }
    log::out(fmt::format("[SCROBBLE_WORKER] SCROBBLE OK => artist='{}' track='{}' resp={}", ready->artist,
                         ready->track, compact_json(*answer)));
    co_await record_live_success(state);
    // Last.fm has the play: its stored copy goes now, or a later start would send it again.
    if (auto removed = co_await state.pending_store->remove_delivered_locked(); !removed) {
        log::err("[PENDING_SCROBBLES] remove delivered error: " + removed.error());
    }
}

boost::asio::awaitable<void> scrobble_worker(SharedState state) {
    for (;;) {
        co_await async_sleep(state.timings.worker_tick);
        co_await guarded_cycle("[SCROBBLE_WORKER]", scrobble_worker_iteration(state));
    }
}

}  // namespace wrenlet
