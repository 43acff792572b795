/*
 * Carries out what the user asks for a single play: dropping or renaming one that waits in the
 * queue, or putting a refused one back. act_on_play claims the play in the store's ledger, takes
 * the sequence lock and hands the file work to offload, where one of two helpers loads, checks and
 * saves. Only after that succeeds do the log, the play history and, except for a removal, a new
 * flush follow. The helpers take no lock themselves, so they rely on the caller holding both claim
 * and lock.
 */
#include "scrobbling/play_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "i18n/translate.hpp"
#include "plays/play_limits.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::string_view busy_text = i18n::N_("this play is being sent right now; try again in a moment");
// The braces stay in the translated text and take the target's name when the error is built.
constexpr std::string_view doubt_text = i18n::N_(
    "the last send of this play got no answer, so {} may have it already; it is left alone until that is known");

// Starts from a copy, so the timestamp and the other fields a correction does not name carry over.
// The retry count restarts at zero, which suits a refused play; change_waiting puts the old count
// back.
Result<PendingScrobble> corrected_play(const PendingScrobble& play, const std::optional<PlayCorrection>& correction) {
    PendingScrobble out = play;
    out.retry_count = 0;
    if (!correction) return out;
    out.artist = text::trim(text::clean_field(correction->artist, max_name_chars));
    out.track = text::trim(text::clean_field(correction->track, max_name_chars));
    const std::string album = text::trim(text::clean_field(correction->album.value_or(""), max_name_chars));
    // An album left out, or blank after trimming, clears the old one rather than keeping it.
    out.album = album.empty() ? std::nullopt : std::optional(album);
    // Checked after trimming, so an artist of three spaces counts as empty and is rejected.
    if (out.artist.empty() || out.track.empty()) return fail(i18n::tr("the artist and the title cannot be empty"));
    return out;
}

std::vector<PendingScrobble>::iterator find_play(std::vector<PendingScrobble>& plays, const std::string& key) {
    return std::find_if(plays.begin(), plays.end(),
                        [&key](const PendingScrobble& queued) { return identity_key(queued) == key; });
}

// A waiting play taken out of the queue or changed in place.
Result<PendingScrobble> change_waiting(PendingStore& store, const PendingScrobble& play, PlayAction action,
                                       const std::optional<PlayCorrection>& correction) {
    auto plays = store.load();
    if (!plays) return fail(plays.error());
    const std::string key = identity_key(play);
    const auto found = find_play(*plays, key);
    if (found == plays->end()) return fail(i18n::tr("this play is no longer waiting"));
    // Applies to removal as well as correction. The format string comes from a translation at run
    // time, hence fmt::runtime.
    if (store.in_doubt(*found)) return fail(fmt::format(fmt::runtime(i18n::tr(doubt_text)), store.names().target));
    // Copied because the erase below invalidates the iterator, and the caller gets the removed
    // play back.
    const PendingScrobble before = *found;
    if (action == PlayAction::remove) {
        plays->erase(found);
        if (auto saved = store.save(*plays); !saved) return fail(saved.error());
        return before;
    }
    auto after = corrected_play(before, correction);
    if (!after) return after;
    // New names do not wipe out failed tries: a play with retry_count 3 still has 3 after the
    // correction.
    after->retry_count = before.retry_count;
    const std::string new_key = identity_key(*after);
    // With an unchanged key the search would find this very play and reject it, so only a changed
    // key is checked for a clash.
    if (new_key != key && (find_play(*plays, new_key) != plays->end() || store.ledger().delivered(*after))) {
        return fail(i18n::tr("a play with these names at this time is already waiting or sent"));
    }
    *found = *after;
    sort_by_timestamp(*plays);
    if (auto saved = store.save(*plays); !saved) return fail(saved.error());
    return after;
}

// A refused play back into the queue, then out of the refused plays: it is in one or the other
// at every moment.
Result<PendingScrobble> requeue_refused(PendingStore& store, const PendingScrobble& play,
                                        const std::optional<PlayCorrection>& correction) {
    auto refused = store.refused().load();
    if (!refused) return fail(refused.error());
    const std::string key = identity_key(play);
    const auto found = std::find_if(refused->begin(), refused->end(),
                                    [&key](const RefusedPlay& kept) { return identity_key(kept.play) == key; });
    if (found == refused->end()) return fail(i18n::tr("this play is not among the refused plays"));
    auto after = corrected_play(found->play, correction);
    if (!after) return after;
    if (store.ledger().delivered(*after)) return fail(i18n::tr("a play with these names at this time is already sent"));
    auto queued = store.load();
    if (!queued) return fail(queued.error());
    // Only a changed key can clash here. An unchanged one passes even when the queue already holds
    // the play, as after a run whose enqueue worked but whose removal below failed.
    if (identity_key(*after) != key && find_play(*queued, identity_key(*after)) != queued->end()) {
        return fail(i18n::tr("a play with these names at this time is already waiting"));
    }
    if (auto stored = store.enqueue(*after); !stored) return fail(stored.error());
    if (auto taken = store.refused().remove({found->play}); !taken) return fail(taken.error());
    return after;
}

}  // namespace

boost::asio::awaitable<Result<void>> act_on_play(SharedState state, const DeliveryTarget& target, PlayAction action,
                                                 PendingScrobble play, std::optional<PlayCorrection> correction) {
    PendingStore& store = target.store(state);
    const QueueNames& names = store.names();
    // Claimed for the change: no pass or live send takes the play meanwhile, and a play that is
    // on its way now is not touched.
    if (!store.ledger().claim(play)) {
        // A claim fails for a delivered play as well as for one on its way, so the ledger is asked
        // which message fits.
        co_return fail(store.ledger().delivered(play) ? i18n::tr("this play has been sent already") : i18n::tr(busy_text));
    }
    ClaimedPlays claimed(store.ledger(), {play});
    Result<PendingScrobble> done = fail("nothing was done");
    {
        auto sequence = co_await store.sequence_lock().lock();
        // Captures by reference, which holds because this coroutine stays suspended, with its
        // locals alive, until the offloaded work is done.
        auto changing = [&]() -> Result<PendingScrobble> {
            return action == PlayAction::send_again ? requeue_refused(store, play, correction)
                                                    : change_waiting(store, play, action, correction);
        };
        done = co_await offload(std::move(changing));
    }
    // Released as not delivered, on failure too, and before the flush is requested: a pass leaves
    // claimed plays alone and would skip this one.
    claimed.settle(false);
    if (!done) co_return fail(done.error());

    const std::string what = fmt::format("artist='{}' track='{}' timestamp={}", play.artist, play.track, play.timestamp);
    PlayHistory& history = *state.history;
    switch (action) {
        case PlayAction::remove:
            log::out(fmt::format("{} removed by the user => {}", names.log_tag, what));
            history.set_fate(names.target, play, PlayFate::removed);
            break;
        case PlayAction::correct:
            log::out(fmt::format("{} corrected by the user => {} now artist='{}' track='{}'", names.log_tag, what,
                                 done->artist, done->track));
            history.corrected(names.target, play, *done);
            break;
        case PlayAction::send_again:
            log::out(fmt::format("{} sent again by the user => {}", names.log_tag, what));
            // The history entry moves to the new names first, so that the fate set next, under
            // those names, finds it.
            history.corrected(names.target, play, *done);
            history.set_fate(names.target, *done, PlayFate::waiting);
            break;
    }
    // A play waiting anew goes with the next pass, not the watchdog's next round.
    if (action != PlayAction::remove) request_historical_flush(state, co_await boost::asio::this_coro::executor);
    co_return Result<void>{};
}

}  // namespace wrenlet
