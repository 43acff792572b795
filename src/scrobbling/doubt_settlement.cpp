/*
 * Asks a target which plays in doubt it already has, so that only those it lacks are sent again.
 * settle_doubt takes the doubtful plays out of the caller's candidates, claims them in the store's
 * ledger, and puts back the ones the target lacks. Those it has are settled as delivered and
 * removed from the store.
 */
#include "scrobbling/doubt_settlement.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "scrobbling/play_delivery.hpp"
#include "util/log.hpp"

namespace wrenlet {
namespace {

std::string named(const PendingScrobble& play) {
    return fmt::format("artist='{}' track='{}' timestamp={}", play.artist, play.track, play.timestamp);
}

// Matches by identity_key, so every candidate sharing a key with one of the plays goes.
void leave_out(std::vector<PendingScrobble>& candidates, const std::vector<PendingScrobble>& plays) {
    std::unordered_set<std::string> keys;
    for (const auto& play : plays) keys.insert(identity_key(play));
    std::erase_if(candidates, [&keys](const PendingScrobble& play) { return keys.contains(identity_key(play)); });
}

}  // namespace

boost::asio::awaitable<void> settle_doubt(SharedState& state, const DeliveryTarget& target,
                                          const std::string& credential, std::vector<PendingScrobble>& candidates) {
    PendingStore& store = target.store(state);
    const QueueNames& names = store.names();
    const std::vector<PendingScrobble> doubtful = store.in_doubt_among(candidates);
    if (doubtful.empty()) co_return;
    // Until settled, none of them goes, whatever happens below.
    leave_out(candidates, doubtful);
    // Another pass asking about the same plays right now settles them itself.
    ClaimedPlays asked(store.ledger(), store.ledger().claim_some(doubtful, doubtful.size()));
    if (asked.empty()) co_return;

    auto found = co_await target.find_delivered(state, credential, asked.plays());
    if (!found) {
        log::err(fmt::format("{} {} plays in doubt wait: cannot ask {} whether it has them: {}", names.log_tag,
                             asked.plays().size(), names.target, found.error()));
        // The doubt marks are left in place, so these plays stay out of this pass and can be asked
        // about again.
        co_return;
    }
    std::vector<PendingScrobble> has;
    std::vector<PendingScrobble> lacks;
    for (std::size_t i = 0; i < asked.plays().size(); ++i) {
        const auto& play = asked.plays()[i];
        // A play without a flag counts as lacking: with three asked and two flags, the third is
        // sent again.
        const bool there = i < found->size() && (*found)[i];
        (there ? has : lacks).push_back(play);
        log::out(fmt::format("{} in doubt, {} => {}", names.log_tag,
                             there ? names.target + " has it" : "sending again", named(play)));
    }
    co_await note_settled(store, has, lacks);
    // Before the general settle below, which would otherwise settle these as undelivered too.
    store.ledger().settle(has, true);
    asked.settle(false);
    store.clear_doubt(asked.plays());
    // Sent again in this very pass, like any other queued play.
    for (const auto& play : lacks) candidates.push_back(play);
    // The plays were appended at the end; the caller expects the oldest first when it claims a
    // batch.
    sort_by_timestamp(candidates);
    if (!has.empty()) {
        if (auto removed = co_await store.remove_delivered_locked(); !removed) {
            log::err(names.log_tag + " remove delivered error: " + removed.error());
        }
    }
}

}  // namespace wrenlet
