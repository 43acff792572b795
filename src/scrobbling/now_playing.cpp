/*
 * Sends now-playing notices from one background coroutine that empties a shared slot. A put that
 * returns true starts the coroutine, which takes plays until the slot has none left.
 */
#include "scrobbling/now_playing.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "util/log.hpp"

namespace wrenlet {
namespace {

// Takes the state by value, because the detached coroutine can outlive the caller's reference.
boost::asio::awaitable<void> send_notices(SharedState state) {
    while (auto play = state.now_playing->take()) {
        // Copied out in one statement, so the lock is released before the request.
        std::optional<std::string> session_key = *co_await state.session_key->lock();
        if (!session_key) continue;  // the session went meanwhile: nobody to tell
        LastfmConfig config = *co_await state.lastfm_config->lock();
        // Built now because the play is moved into the request.
        const std::string what = fmt::format("artist='{}' track='{}'", play->artist, play->track);
        auto answer = co_await update_now_playing(state.lastfm_api, std::move(config), std::move(*session_key),
                                                  std::move(*play));
        if (answer) {
            log::out("[NOW_PLAYING] ok => " + what);
        } else {
            log::err(fmt::format("[NOW_PLAYING] error => {} err={}", what, answer.error().text));
        }
    }
}

}  // namespace

void announce_now_playing(const SharedState& state, NowPlaying play, const boost::asio::any_io_executor& executor) {
    if (state.now_playing->put(std::move(play))) {
        boost::asio::co_spawn(executor, send_notices(state), boost::asio::detached);
    }
}

}  // namespace wrenlet
