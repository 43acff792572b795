#include "scrobbling/backlog_flush.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lastfm/methods.hpp"
#include "util/log.hpp"

namespace wrenlet {

boost::asio::awaitable<Result<std::size_t>> flush_pending_scrobbles(SharedState state) {
    // Held from the load to the save, across the request: a play queued meanwhile waits for
    // this pass instead of being overwritten by its save.
    auto sequence = co_await state.pending_store->sequence_lock().lock();

    auto plays = state.pending_store->load();
    if (!plays) co_return fail(plays.error());
    if (plays->empty()) co_return std::size_t{0};
    sort_by_timestamp(*plays);
    const std::size_t count = std::min(plays->size(), flush_batch_size);
    std::vector<PendingScrobble> batch(plays->begin(), plays->begin() + static_cast<std::ptrdiff_t>(count));

    std::optional<std::string> session_key = *co_await state.session_key->lock();
    if (!session_key) co_return std::size_t{0};
    LastfmConfig config = *co_await state.lastfm_config->lock();

    auto answer = co_await scrobble_batch(state.lastfm_api, std::move(config), std::move(*session_key), std::move(batch));
    if (!answer) co_return fail(answer.error());
    log::out(fmt::format("[PENDING_SCROBBLES] flushed={} resp={}", count, compact_json(*answer)));

    plays->erase(plays->begin(), plays->begin() + static_cast<std::ptrdiff_t>(count));
    if (auto saved = state.pending_store->save(*plays); !saved) co_return fail(saved.error());
    co_return count;
}

boost::asio::awaitable<void> historical_flush(SharedState state) {
    auto flushed = co_await flush_pending_scrobbles(std::move(state));
    if (!flushed) {
        log::err("[PENDING_SCROBBLES] historical flush error: " + flushed.error());
    } else if (*flushed > 0) {
        log::out(fmt::format("[PENDING_SCROBBLES] historical flush started, flushed={}", *flushed));
    }
}

}  // namespace wrenlet
