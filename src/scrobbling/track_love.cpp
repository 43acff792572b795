/*
 * Sends one love request to Last.fm with copies of the session key and config, so neither lock is
 * held while the request runs, and logs the result.
 */
#include "scrobbling/track_love.hpp"

#include <fmt/format.h>

#include "lastfm/methods.hpp"
#include "util/log.hpp"

namespace wrenlet {

boost::asio::awaitable<bool> love_live_track(SharedState state, LiveTrack track) {
    // Built first, because the names are moved into the request below and the log lines after it
    // still need them.
    const std::string what = fmt::format("artist='{}' track='{}'", track.artist, track.track);
    std::optional<std::string> session_key = *co_await state.session_key->lock();
    if (!session_key) {
        log::err(fmt::format("[LOVE] error => {} err=not signed in to Last.fm", what));
        co_return false;
    }
    LastfmConfig config = *co_await state.lastfm_config->lock();
    auto answer = co_await love_track(state.lastfm_api, std::move(config), std::move(*session_key),
                                      std::move(track.artist), std::move(track.track));
    if (!answer) {
        log::err(fmt::format("[LOVE] error => {} err={}", what, answer.error().text));
        co_return false;
    }
    log::out("[LOVE] ok => " + what);
    co_return true;
}

}  // namespace wrenlet
