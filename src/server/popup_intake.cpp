/*
 * Turns a posted track into a popup unless its key repeats the previous one. Valid input marks the
 * extension as seen and sets popup-only mode even for a repeat; only a changed key goes on to
 * reset the tracker, clear the live track and request the popup.
 */
#include "server/popup_intake.hpp"

#include "server/track_popup.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {

boost::asio::awaitable<HttpAnswer> handle_popup_track(SharedState state, IncomingTrack body) {
    const std::string artist = text::trim(body.artist);
    const std::string track = text::trim(body.track);
    std::string cover_url = text::trim(body.cover_url.value_or(""));
    // Checked after trimming and before any state changes, so a blank artist or track leaves
    // presence untouched.
    if (artist.empty() || track.empty()) co_return text_answer(400, "missing artist/track");

    co_await mark_extension_seen(state, "popup-track");

    const std::string key = artist + " - " + track;
    const std::string event_id = text::trim(body.event_id.value_or(""));
    const std::string popup_key = event_id.empty() ? key : event_id;
    bool is_new = false;
    {
        // Comparing and storing under one lock keeps two simultaneous posts of the same key from
        // both counting as new.
        auto presence = co_await state.extension_presence->lock();
        presence->popup_only = true;
        // Only the latest key is kept: the sequence A, A, B, A gives new, repeat, new, new.
        if (presence->last_popup_key != popup_key) {
            presence->last_popup_key = popup_key;
            is_new = true;
        }
    }
    if (!is_new) co_return json_answer(to_json(TrackResponse{false}));

    {
        // The extension scrobbles now: nothing timed earlier may be scrobbled here as well.
        auto tracker = co_await state.scrobble_tracker->lock();
        *tracker = ScrobbleTracker{};
    }
    if (state.live_track) state.live_track(std::nullopt);  // the extension's own plays are its to love
    log::out("[POPUP_TRACK] Now playing: " + key);
    co_await request_track_popup(state, artist, track, std::move(cover_url));
    co_return json_answer(to_json(TrackResponse{true}));
}

}  // namespace wrenlet
