#include "scrobbling/backlog_flush.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lastfm/methods.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "scrobbling/play_delivery.hpp"
#include "util/guarded_cycle.hpp"
#include "util/offload.hpp"
#include "util/log.hpp"

namespace wrenlet {

boost::asio::awaitable<Result<std::size_t>> flush_pending_scrobbles(SharedState state) {
    PendingStore& store = *state.pending_store;
    // The store's lock is held only around file work, never across the request: the intake and
    // the worker keep queueing while Last.fm is slow. Plays queued meanwhile survive because the
    // pass re-reads the file before removing what it delivered.
    std::vector<PendingScrobble> candidates;
    {
        auto sequence = co_await store.sequence_lock().lock();
        auto loading = [&store] { return store.load(); };
        auto plays = co_await offload(std::move(loading));
        if (!plays) co_return fail(plays.error());
        // A copy Last.fm already took (a live retry won, or an earlier pass could not save)
        // leaves the file now: left there, the next start would send it again. Should this
        // save fail, the pass goes on; every later pass tries again before it sends.
        if (store.drop_delivered(*plays) > 0) {
            auto saving = [&store, &plays] { return store.save(*plays); };
            (void)co_await offload(std::move(saving));
        }
        if (plays->empty()) co_return std::size_t{0};
        sort_by_timestamp(*plays);
        candidates = std::move(*plays);
    }

    std::optional<std::string> session_key = *co_await state.session_key->lock();
    if (!session_key) co_return std::size_t{0};
    LastfmConfig config = *co_await state.lastfm_config->lock();
    {
        auto status = co_await state.lastfm_status->lock();
        if (sending_held(*status, *state.clock)) co_return std::size_t{0};
    }
    const std::int64_t now = state.clock->steady_millis();
    std::erase_if(candidates, [&store, now](const PendingScrobble& play) { return store.holds().held(play, now); });

    // Plays another pass or the live path is sending right now are left to that sender.
    ClaimedPlays batch(store.ledger(), store.ledger().claim_some(candidates, flush_batch_size));
    if (batch.empty()) co_return std::size_t{0};

    DeliveryOutcome outcome;
    co_await deliver_plays(state, config, *session_key, batch.plays(), false, outcome);
    store.ledger().settle(outcome.delivered, true);
    batch.settle(false);  // the rest stays queued
    auto applied = co_await apply_outcome(state, outcome, *session_key);
    if (outcome.failure && outcome.answered == 0 && outcome.refused.empty()) co_return fail(outcome.failure->text);
    if (!applied) co_return fail(applied.error());
    co_return outcome.delivered.size();
}

boost::asio::awaitable<void> count_pending_plays(SharedState state) {
    PendingStore& store = *state.pending_store;
    auto sequence = co_await store.sequence_lock().lock();
    auto loading = [&store] { return store.load(); };
    if (auto plays = co_await offload(std::move(loading)); !plays) {
        log::err("[PENDING_SCROBBLES] load error: " + plays.error());
    }
    auto refused = [&store] { return store.refused().load(); };
    if (auto plays = co_await offload(std::move(refused)); !plays) {
        log::err("[PENDING_SCROBBLES] load error: " + plays.error());
    }
}

namespace {

boost::asio::awaitable<void> historical_pass(SharedState state) {
    auto flushed = co_await flush_pending_scrobbles(std::move(state));
    if (!flushed) {
        log::err("[PENDING_SCROBBLES] historical flush error: " + flushed.error());
    } else if (*flushed > 0) {
        log::out(fmt::format("[PENDING_SCROBBLES] historical flush started, flushed={}", *flushed));
    }
}

}  // namespace

boost::asio::awaitable<void> historical_flush(SharedState state) {
    co_await guarded_cycle("[PENDING_SCROBBLES] historical flush", historical_pass(std::move(state)));
}

namespace {

boost::asio::awaitable<void> historical_runner(SharedState state) {
    for (;;) {
        const std::size_t served = state.historical_runs->begin_run();
        co_await historical_flush(state);
        if (!state.historical_runs->end_run(served)) co_return;
    }
}

}  // namespace

void request_historical_flush(const SharedState& state, const boost::asio::any_io_executor& executor) {
    if (state.historical_runs->request()) boost::asio::co_spawn(executor, historical_runner(state), boost::asio::detached);
}

}  // namespace wrenlet
