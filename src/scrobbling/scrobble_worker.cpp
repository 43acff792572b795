#include "scrobbling/scrobble_worker.hpp"

#include <fmt/format.h>

#include "lastfm/methods.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "util/async_sleep.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

namespace wrenlet {
namespace {

struct ReadyPlay {
    std::string artist;
    std::string track;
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
    co_return ReadyPlay{*tracker->artist, *tracker->track, tracker->started_at};
}

boost::asio::awaitable<Result<void>> queue_play(SharedState& state, const ReadyPlay& play) {
    std::optional<std::string> album = (co_await state.scrobble_tracker->lock())->album;
    PendingScrobble pending{play.artist, play.track, std::move(album), play.started_at, std::nullopt,
                            state.clock->unix_seconds(), 0};
    co_return co_await state.pending_store->enqueue_locked(std::move(pending));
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

    if (auto flushed = co_await flush_pending_scrobbles(state); flushed && *flushed > 0) {
        log::out(fmt::format("[PENDING_SCROBBLES] pre-flush before live scrobble: {}", *flushed));
    }

    std::optional<std::string> session_key = *co_await state.session_key->lock();
    if (!session_key) {
        if (auto queued = co_await queue_play(state, *ready); queued) {
            log::out("[PENDING_SCROBBLES] queued before session key");
        } else {
            log::err("[PENDING_SCROBBLES] enqueue error before session key: " + queued.error());
        }
        co_return;
    }
    LastfmConfig config = *co_await state.lastfm_config->lock();

    auto answer = co_await scrobble_track(state.lastfm_api, std::move(config), std::move(*session_key), ready->artist,
                                          ready->track, ready->started_at);
    if (!answer) {
        co_await handle_failure(state, *ready, answer.error());
        co_return;
    }
    log::out(fmt::format("[SCROBBLE_WORKER] SCROBBLE OK => artist='{}' track='{}' resp={}", ready->artist,
                         ready->track, compact_json(*answer)));
    const std::int64_t now = state.clock->unix_seconds();
    auto status = co_await state.lastfm_status->lock();
    status->connected = true;
    status->last_error.reset();
    status->outage_announced = false;
    status->consecutive_failures = 0;
    status->last_ok_at = now;
}

boost::asio::awaitable<void> scrobble_worker(SharedState state) {
    for (;;) {
        co_await async_sleep(state.timings.worker_tick);
        co_await scrobble_worker_iteration(state);
    }
}

}  // namespace wrenlet
