#include "scrobbling/scrobble_worker.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_map>

#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/play_delivery.hpp"
#include "state/scrobble_point.hpp"
#include "util/async_sleep.hpp"
#include "util/guarded_cycle.hpp"
#include "util/log.hpp"

namespace wrenlet {
namespace {

// Copied from the tracker in one go: by the time the play is queued the tracker may already
// hold the next track, whose album must not be mixed in.
struct ReadyPlay {
    std::string artist;
    std::string track;
    std::optional<std::string> album;
    std::int64_t started_at = 0;
    std::optional<double> duration;
    std::optional<std::string> page_url;
};

boost::asio::awaitable<std::optional<ReadyPlay>> take_ready_play(SharedState& state, const DeliveryTarget& target) {
    auto tracker = co_await state.scrobble_tracker->lock();
    bool& taken = (*tracker).*target.taken_mark();
    const std::int64_t played = played_seconds(*tracker, *state.clock);
    const auto due = seconds_to_count(state.scrobble_point->load(), tracker->duration);
    if (taken || tracker->started_at == 0 || !due || played < *due || !tracker->artist || !tracker->track) {
        co_return std::nullopt;
    }
    log::out(fmt::format("{} ready => artist='{}' track='{}' elapsed={}s", target.texts().tag, *tracker->artist,
                         *tracker->track, played));
    // Marked before any attempt, so a play is tried at most once unless a failure re-opens it.
    taken = true;
    co_return ReadyPlay{*tracker->artist, *tracker->track, tracker->album, tracker->started_at, tracker->duration,
                        tracker->page_url};
}

PendingScrobble pending_play(const SharedState& state, const ReadyPlay& play) {
    return PendingScrobble{play.artist, play.track, play.album, play.started_at, play.duration,
                           state.clock->unix_seconds(), 0};
}

}  // namespace

boost::asio::awaitable<void> delivery_worker_iteration(SharedState& state, const DeliveryTarget& target) {
    {
        auto presence = co_await state.extension_presence->lock();
        if (!presence->connected || presence->popup_only) co_return;
    }
    if (!target.enabled(state)) co_return;
    auto ready = co_await take_ready_play(state, target);
    if (!ready) co_return;
    const WorkerTexts& texts = target.texts();
    PendingStore& store = target.store(state);
    const std::string& queue_tag = store.names().log_tag;

    // A play queued by an earlier failed attempt may have gone out with the backlog meanwhile
    // (the watchdog's flush), or be on its way right now: then it is not sent again, and if that
    // batch fails the queued copy is still there.
    PendingScrobble identity = pending_play(state, *ready);
    DeliveryLedger& ledger = store.ledger();
    const auto pass = state.send_gate->enter();
    if (!pass) {
        // The program is ending: the play goes to the store for the next start.
        if (auto stored = co_await store.enqueue_locked(identity); !stored) {
            log::err(queue_tag + " enqueue error: " + stored.error());
        }
        co_return;
    }
    if (store.in_doubt(identity)) {
        // Reported again after a restart while its first send is still in doubt: the backlog
        // asks the target about it before anything is sent.
        log::out(fmt::format("{} in doubt, left to the backlog => artist='{}' track='{}'", texts.tag, ready->artist,
                             ready->track));
        co_return;
    }
    if (!ledger.claim(identity)) {
        log::out(fmt::format("{} already sent with the backlog => artist='{}' track='{}'", texts.tag, ready->artist,
                             ready->track));
        // Delivered: the link works, as a live success would show. Still on its way: the
        // sender's outcome decides.
        if (ledger.delivered(identity)) {
            DeliveryOutcome delivered;
            delivered.answered = 1;
            const std::string no_credential;
            co_await target.note_outcome(state, delivered, no_credential);
        }
        co_return;
    }
    ClaimedPlays claimed(ledger, {std::move(identity)});
    // The play goes to the store before anything else: the backlog pass and the send below can
    // each stall for a minute, and a kill meanwhile must not cost the play. It is claimed, so
    // the pass leaves this copy to the live send.
    const auto stored = co_await store.enqueue_locked(pending_play(state, *ready));

    if (auto flushed = co_await flush_pending(state, target); flushed && *flushed > 0) {
        log::out(fmt::format("{} pre-flush before live scrobble: {}", queue_tag, *flushed));
    }

    std::optional<std::string> credential = co_await target.credential(state);
    if (!credential) {
        if (stored) {
            log::out(fmt::format("{} queued before {}", queue_tag, texts.credential));
        } else {
            log::err(fmt::format("{} enqueue error before {}: {}", queue_tag, texts.credential, stored.error()));
        }
        co_return;
    }
    if (!stored) log::err(queue_tag + " enqueue error: " + stored.error());
    if (std::optional<std::string> held = co_await target.held(state)) {
        // Stored above: the backlog delivers it once the target takes plays again.
        log::out(fmt::format("{} kept for later => artist='{}' track='{}': {}", texts.tag, ready->artist,
                             ready->track, *held));
        co_return;
    }

    // Arguments are named, never temporaries: GCC 12 destroys the temporaries of a full
    // expression that holds a co_await twice.
    DeliveryOutcome outcome;
    const std::optional<LiveSend> live = LiveSend{ready->page_url};
    co_await deliver_plays(state, target, *credential, claimed.plays(), live, outcome);
    ledger.settle(outcome.delivered, true);
    claimed.settle(false);
    if (!outcome.delivered.empty()) {
        log::out(fmt::format("{} {} OK => artist='{}' track='{}' resp={}", texts.tag, texts.verb, ready->artist,
                             ready->track, outcome.last_answer));
    }
    // The target has the play (its stored copy goes now, or a later start would send it again),
    // or refused it (kept aside), or keeps it for later (its retry count saved).
    if (auto applied = co_await apply_outcome(state, target, outcome, *credential); !applied) {
        log::err(queue_tag + " remove delivered error: " + applied.error());
    }
    if (outcome.failure) {
        log::err(fmt::format("{} {} ERROR => artist='{}' track='{}' err={}", texts.tag, texts.verb, ready->artist,
                             ready->track, outcome.failure->text));
        if (!outcome.failure->not_sent) co_await target.live_failed(state, claimed.plays().front(), *outcome.failure);
    }
}

boost::asio::awaitable<void> scrobble_worker_iteration(SharedState& state) {
    co_await delivery_worker_iteration(state, lastfm_target());
}

namespace {

boost::asio::awaitable<void> target_turn(SharedState state, const DeliveryTarget& target,
                                         std::shared_ptr<std::atomic<bool>> busy) {
    co_await guarded_cycle(target.texts().tag, delivery_worker_iteration(state, target));
    busy->store(false);
}

}  // namespace

boost::asio::awaitable<void> scrobble_worker(SharedState state) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // One flag per target: set while that target's turn runs.
    std::unordered_map<const DeliveryTarget*, std::shared_ptr<std::atomic<bool>>> busy;
    for (;;) {
        co_await async_sleep_on_grid(state.timings.worker_tick);
        for (const DeliveryTarget* target : enabled_targets(state)) {
            auto& flag = busy[target];
            if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
            if (flag->exchange(true)) continue;
            boost::asio::co_spawn(executor, target_turn(state, *target, flag), boost::asio::detached);
        }
    }
}

}  // namespace wrenlet
