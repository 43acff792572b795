#include "scrobbling/backlog_flush.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/doubt_settlement.hpp"
#include "scrobbling/play_delivery.hpp"
#include "util/guarded_cycle.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace wrenlet {

boost::asio::awaitable<Result<std::size_t>> flush_pending(SharedState state, const DeliveryTarget& target) {
    PendingStore& store = target.store(state);
    // Nothing starts once the program is ending.
    const auto pass = state.send_gate->enter();
    if (!pass) co_return std::size_t{0};
    std::optional<std::string> credential = co_await target.credential(state);
    // Plays refused under other credentials, another API root or proxy get another chance, in
    // this very pass.
    if (credential) {
        std::string context = target.refusal_context(state, *credential);
        if (auto back = co_await store.requeue_refused_locked(std::move(context)); !back) {
            log::err(store.names().log_tag + " cannot requeue refused plays: " + back.error());
        }
    }
    // The store's lock is held only around database work, never across the request: the intake and
    // the worker keep queueing while the target is slow. Plays queued meanwhile survive because
    // the pass re-reads the queue before removing what it delivered.
    std::vector<PendingScrobble> candidates;
    {
        auto sequence = co_await store.sequence_lock().lock();
        auto loading = [&store] { return store.load(); };
        auto plays = co_await offload(std::move(loading));
        if (!plays) co_return fail(plays.error());
        // A copy the target already took (a live retry won, or an earlier pass could not save)
        // leaves the queue now: left there, the next start would send it again. Should this
        // save fail, the pass goes on; every later pass tries again before it sends.
        if (store.drop_delivered(*plays) > 0) {
            auto saving = [&store, &plays] { return store.save(*plays); };
            (void)co_await offload(std::move(saving));
        }
        if (plays->empty()) co_return std::size_t{0};
        sort_by_timestamp(*plays);
        candidates = std::move(*plays);
    }

    if (!credential) co_return std::size_t{0};
    if (co_await target.held(state)) co_return std::size_t{0};
    co_await settle_doubt(state, target, *credential, candidates);
    const std::int64_t now = state.clock->steady_millis();
    std::erase_if(candidates, [&store, now](const PendingScrobble& play) { return store.holds().held(play, now); });

    // Plays another pass or the live path is sending right now are left to that sender.
    ClaimedPlays batch(store.ledger(), store.ledger().claim_some(candidates, flush_batch_size));
    if (batch.empty()) co_return std::size_t{0};
    // The candidates were read before the waits above (the doubt check can take seconds): the
    // user may have removed or corrected a play meanwhile, and was told it was done. Claimed
    // now, no action can change them any more, so the queue read here is what goes.
    {
        auto sequence = co_await store.sequence_lock().lock();
        auto loading = [&store] { return store.load(); };
        auto queued = co_await offload(std::move(loading));
        if (!queued) co_return fail(queued.error());
        batch.keep_queued(*queued);
    }
    if (batch.empty()) co_return std::size_t{0};

    DeliveryOutcome outcome;
    const std::optional<LiveSend> not_live;  // named: see deliver_plays' callers on GCC 12
    co_await deliver_plays(state, target, *credential, batch.plays(), not_live, outcome);
    store.ledger().settle(outcome.delivered, true);
    batch.settle(false);  // the rest stays queued
    auto applied = co_await apply_outcome(state, target, outcome, *credential);
    if (outcome.failure && outcome.answered == 0 && outcome.refused.empty()) co_return fail(outcome.failure->text);
    if (!applied) co_return fail(applied.error());
    co_return outcome.delivered.size();
}

boost::asio::awaitable<Result<std::size_t>> flush_pending_scrobbles(SharedState state) {
    co_return co_await flush_pending(std::move(state), lastfm_target());
}

boost::asio::awaitable<void> flush_backlog(SharedState& state, const DeliveryTarget& target) {
    const QueueNames& names = target.store(state).names();
    auto flushed = co_await flush_pending(state, target);
    if (!flushed) {
        log::err(names.log_tag + " flush error: " + flushed.error());
    } else if (*flushed > 0) {
        log::out(fmt::format("{} sent {} cached {}", names.log_tag, *flushed, names.items));
    }
}

boost::asio::awaitable<void> save_unsaved_plays(SharedState& state, const DeliveryTarget& target) {
    PendingStore& store = target.store(state);
    if (auto saved = co_await store.retry_unsaved_locked(); !saved) {
        log::err(store.names().log_tag + " save retry error: " + saved.error());
    }
}

boost::asio::awaitable<void> count_pending_plays(SharedState state) {
    for (const DeliveryTarget* target : enabled_targets(state)) {
        PendingStore& store = target->store(state);
        auto sequence = co_await store.sequence_lock().lock();
        auto loading = [&store] { return store.load(); };
        if (auto plays = co_await offload(std::move(loading)); !plays) {
            log::err(store.names().log_tag + " load error: " + plays.error());
        }
        auto refused = [&store] { return store.refused().load(); };
        if (auto plays = co_await offload(std::move(refused)); !plays) {
            log::err(store.names().log_tag + " load error: " + plays.error());
        }
    }
}

namespace {

boost::asio::awaitable<void> historical_pass(SharedState state, const DeliveryTarget& target) {
    const std::string& tag = target.store(state).names().log_tag;
    auto flushed = co_await flush_pending(state, target);
    if (!flushed) {
        log::err(tag + " historical flush error: " + flushed.error());
    } else if (*flushed > 0) {
        log::out(fmt::format("{} historical flush started, flushed={}", tag, *flushed));
    }
}

}  // namespace

boost::asio::awaitable<void> historical_flush(SharedState state, const DeliveryTarget& target) {
    const std::string tag = target.store(state).names().log_tag + " historical flush";
    co_await guarded_cycle(tag, historical_pass(std::move(state), target));
}

namespace {

boost::asio::awaitable<void> historical_runner(SharedState state, const DeliveryTarget& target) {
    CoalescedRuns& runs = target.historical_runs(state);
    for (;;) {
        const std::size_t served = runs.begin_run();
        co_await historical_flush(state, target);
        if (!runs.end_run(served)) co_return;
    }
}

}  // namespace

void request_historical_flush(const SharedState& state, const boost::asio::any_io_executor& executor) {
    for (const DeliveryTarget* target : enabled_targets(state)) {
        if (target->historical_runs(state).request()) {
            boost::asio::co_spawn(executor, historical_runner(state, *target), boost::asio::detached);
        }
    }
}

}  // namespace wrenlet
