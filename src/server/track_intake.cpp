#include "server/track_intake.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/listenbrainz_link.hpp"
#include "scrobbling/now_playing.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "i18n/translate.hpp"
#include "server/play_rules.hpp"
#include "server/track_popup.hpp"
#include "state/scrobble_point.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::int64_t max_future_seconds = 5;
constexpr std::int64_t max_age_seconds = 14 * 24 * 60 * 60;

std::string or_empty(const std::optional<std::string>& text) { return text.value_or(""); }

std::string enqueue_refusal(const DeliveryTarget& target, const std::string& error) {
    return fmt::format("{} enqueue error: {}", &target == &lastfm_target() ? "pending scrobble" : "pending listen",
                       error);
}

// A blocked play's fate at every target in use, with the rule that blocked it.
void record_blocked(const SharedState& state, const PendingScrobble& play, const std::string& rule) {
    for (const DeliveryTarget* target : enabled_targets(state)) {
        state.history->set_fate(target->store(state).names().target, play, PlayFate::blocked, rule);
    }
}

}  // namespace

std::int64_t sanitize_started_at(std::optional<std::int64_t> started_at, std::int64_t now) {
    if (!started_at) return now;
    const std::int64_t start = *started_at;
    if (start > 0 && start <= saturating_add(now, max_future_seconds) &&
        start >= saturating_sub(now, max_age_seconds)) {
        return start;
    }
    return now;
}

boost::asio::awaitable<HttpAnswer> handle_track(SharedState state, IncomingTrack body) {
    const std::string given_artist = text::trim(body.artist);
    const std::string given_track = text::trim(body.track);
    const std::string given_album = text::trim(or_empty(body.album));
    std::string cover_url = text::trim(or_empty(body.cover_url));
    if (given_artist.empty() || given_track.empty()) co_return text_answer(400, "missing artist/track");

    co_await mark_extension_seen(state, "track");

    const std::int64_t now = state.clock->unix_seconds();
    const std::int64_t start = sanitize_started_at(body.started_at, now);
    const std::int64_t due = body.scrobble_due_at.value_or(saturating_add(start, historical_after_seconds));
    const bool historical = body.started_at.has_value() && saturating_sub(now, start) >= historical_after_seconds;

    log::out(fmt::format(
        "[TRACK_IN] client='{}' event_type='{}' event_id='{}' artist='{}' track='{}' album='{}' duration={} "
        "started_at={} scrobble_due_at={} historical_due={} page_url='{}'",
        or_empty(body.client_name), or_empty(body.event_type), or_empty(body.event_id), given_artist, given_track, given_album,
        body.duration ? "Some(" + text::format_f64(*body.duration) + ")" : std::string("None"), start, due,
        historical, or_empty(body.page_url)));

    // The user's rules, once, before the play is timed, queued or announced: every target gets
    // the edited play, and a blocked one goes to none.
    RuledPlay ruled = apply_play_rules(state, given_artist, given_track, given_album, text::trim(or_empty(body.page_url)));
    const std::string artist = ruled.artist;
    const std::string track = ruled.track;
    const std::string album = ruled.album;
    const std::string key = artist + " - " + track;
    const std::optional<std::string> kept_cover = cover_url.empty() ? std::nullopt : std::optional(cover_url);

    if (historical) {
        PendingScrobble play{artist, track, album.empty() ? std::nullopt : std::optional(album), start,
                             body.duration, now, 0};
        state.history->started(play, kept_cover, ruled.edit);
        if (ruled.blocked_by) {
            record_blocked(state, play, *ruled.blocked_by);
            co_return json_answer(to_json(TrackResponse{false}));
        }
        // Every target in use keeps its own copy; a store that fails leaves the others' copies in
        // place, and the extension may send the play again (each store takes it once).
        std::optional<std::string> refusal;
        for (const DeliveryTarget* target : enabled_targets(state)) {
            PendingStore& store = target->store(state);
            const std::string& tag = store.names().log_tag;
            if (auto queued = co_await store.enqueue_locked(play); !queued) {
                log::err(fmt::format("{} historical enqueue error => artist='{}' track='{}' err={}", tag, artist, track,
                                     queued.error()));
                if (!refusal) refusal = enqueue_refusal(*target, queued.error());
                continue;
            }
            log::out(fmt::format("{} historical queued => artist='{}' track='{}' timestamp={}", tag, artist, track,
                                 start));
        }
        if (refusal) co_return text_answer(500, *refusal);
        request_historical_flush(state, co_await boost::asio::this_coro::executor);
        co_return json_answer(to_json(TrackResponse{false}));
    }

    bool popup_only = false;
    {
        auto presence = co_await state.extension_presence->lock();
        popup_only = presence->popup_only;
    }
    bool new_play = false;
    std::optional<std::string> refusal;  // why a finished play could not be stored
    // A play that has run long enough goes to the store as the tracker moves on, unless Last.fm
    // has it already: the worker may not have taken it yet (it may be waiting on a slow
    // Last.fm), or may have taken it without having stored it yet. A copy already stored is not
    // written again.
    std::optional<PendingScrobble> played;
    std::optional<PendingScrobble> skipped;  // moved on from before it counted
    ScrobbleTracker finished;  // the tracker as the play ended: which live sends had taken it
    {
        auto tracker = co_await state.scrobble_tracker->lock();
        log::out(fmt::format("[SCROBBLE_DEBUG] incoming current='{}' last_track={} started_at={} scrobbled={}", key,
                             tracker->current_key ? "Some(" + text::debug_quoted(*tracker->current_key) + ")"
                                                  : std::string("None"),
                             tracker->started_at, tracker->scrobbled));
        if (tracker->current_key == key) {
            log::out(fmt::format("[SCROBBLE_DEBUG] SAME TRACK => elapsed={} sec, scrobbled={}",
                                 played_seconds(*tracker, *state.clock), tracker->scrobbled));
        } else {
            const auto due = seconds_to_count(state.scrobble_point->load(), tracker->duration);
            if (!popup_only && tracker->started_at != 0 && tracker->artist && tracker->track && due &&
                played_seconds(*tracker, *state.clock) >= *due) {
                played = PendingScrobble{*tracker->artist, *tracker->track, tracker->album, tracker->started_at,
                                         tracker->duration, now, 0};
                finished = *tracker;
            } else if (!popup_only && tracker->started_at != 0 && tracker->artist && tracker->track) {
                skipped = PendingScrobble{*tracker->artist, *tracker->track, tracker->album, tracker->started_at,
                                          tracker->duration, now, 0};
                finished = *tracker;
            }
            log::out("[SCROBBLE_DEBUG] NEW TRACK => reset timer");
            *tracker = ScrobbleTracker{};
            tracker->current_key = key;
            tracker->artist = artist;
            tracker->track = track;
            if (!album.empty()) tracker->album = album;
            // A blocked play is not timed: nothing counts it, sends it or moves it to a queue.
            if (!ruled.blocked_by) start_timing(*tracker, *state.clock, start);
            tracker->duration = body.duration;
            if (body.page_url && !text::is_blank(*body.page_url)) tracker->page_url = text::trim(*body.page_url);
            new_play = true;
        }
    }
    if (skipped) {
        for (const DeliveryTarget* target : enabled_targets(state)) {
            // Taken already (it counted under the rule in force then; the rule changed since):
            // that target's own outcome tells its fate, not the moving on.
            if (finished.*target->taken_mark()) continue;
            state.history->set_fate(target->store(state).names().target, *skipped, PlayFate::not_counted);
        }
    }
    if (played) {
        const std::string what = fmt::format("artist='{}' track='{}' timestamp={}", played->artist, played->track,
                                             played->timestamp);
        for (const DeliveryTarget* target : enabled_targets(state)) {
            PendingStore& store = target->store(state);
            const std::string& tag = store.names().log_tag;
            const bool was_untaken = !(finished.*target->taken_mark());
            if (auto queued = co_await store.enqueue_locked(*played); queued) {
                if (was_untaken) log::out(fmt::format("{} queued before the worker took it => {}", tag, what));
            } else {
                log::err(fmt::format("{} enqueue error => {} err={}", tag, what, queued.error()));
                // The play waits in memory and is saved once the disk allows, but the answer
                // must not claim it is kept: only what is on disk survives the program.
                if (!refusal) refusal = enqueue_refusal(*target, queued.error());
            }
        }
    }
    // Every report, not only a new play's: after the extension was gone and came back, the same
    // play is live again.
    if (state.live_track) {
        if (ruled.blocked_by) {
            state.live_track(std::nullopt);  // nothing to love on Last.fm
        } else {
            state.live_track(LiveTrack{artist, track});
        }
    }
    if (new_play) {
        log::out((ruled.blocked_by ? "Now playing (not scrobbled): " : "Now playing: ") + key);
        if (!popup_only) {
            const PendingScrobble playing{artist, track, album.empty() ? std::nullopt : std::optional(album), start,
                                          body.duration, now, 0};
            state.history->started(playing, kept_cover, ruled.edit);
            if (ruled.blocked_by) record_blocked(state, playing, *ruled.blocked_by);
        }
    }
    if (new_play && ruled.blocked_by) {
        // The user is listening: the popup still shows, marked as not scrobbled.
        // Named first: GCC 12 destroys the temporaries of a co_await expression twice.
        std::optional<std::string> label = i18n::tr("Not scrobbled");
        co_await request_track_popup(state, artist, track, std::move(cover_url), std::move(label));
    } else if (new_play) {
        bool signed_in = false;
        {
            auto session_key = co_await state.session_key->lock();
            signed_in = session_key->has_value();
        }
        if (!popup_only && signed_in && lastfm_target().enabled(state)) {
            std::optional<std::int64_t> seconds;
            if (body.duration && *body.duration >= 1 && *body.duration < 1e7) {
                seconds = static_cast<std::int64_t>(*body.duration);  // whole seconds
            }
            // Built before the call, not inside it: the call's full expression would hold a
            // co_await, and GCC 12 destroys the temporaries of such an expression twice.
            NowPlaying play{artist, track, album.empty() ? std::nullopt : std::optional(album), seconds};
            const auto executor = co_await boost::asio::this_coro::executor;
            announce_now_playing(state, std::move(play), executor);
        }
        if (!popup_only) {
            ListenNowPlaying listen{PendingScrobble{artist, track, album.empty() ? std::nullopt : std::optional(album),
                                                    start, body.duration, now, 0},
                                    body.page_url && !text::is_blank(*body.page_url)
                                        ? std::optional(text::trim(*body.page_url))
                                        : std::nullopt};
            const auto executor = co_await boost::asio::this_coro::executor;
            announce_listen_now_playing(state, std::move(listen), executor);
        }
        co_await request_track_popup(state, artist, track, std::move(cover_url));
    }
    if (refusal) co_return text_answer(500, *refusal);
    co_return json_answer(to_json(TrackResponse{new_play}));
}

}  // namespace wrenlet
