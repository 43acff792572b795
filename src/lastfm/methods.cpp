/*
 * Turns Last.fm methods into parameter maps, hands them to lastfm_call and reads what comes back.
 * The login functions normalise the whole config first and pull a string out of the JSON answer;
 * the track functions trim just the API key for their parameters and return the JSON as it came.
 * Signing in through the browser has a fixed order: get_auth_token, the user's approval on the
 * page lastfm_auth_page names, then get_web_session with that same token. Nothing is stored here,
 * so the caller carries the token and the session key from one call to the next.
 */
#include "lastfm/methods.hpp"

#include <cstdlib>

#include "config/build_settings.hpp"
#include "util/text.hpp"

namespace wrenlet {

// The normalised copy both fills the parameters and goes to lastfm_call, so the two cannot
// disagree about the user name or the API key.
boost::asio::awaitable<LastfmResult<std::string>> get_mobile_session(const LastfmApi& api, LastfmConfig config) {
    const LastfmConfig normalized = normalize_lastfm_config(config);
    LastfmParams params{
        {"method", "auth.getMobileSession"},
        {"username", normalized.username},
        {"password", normalized.password},
        {"api_key", normalized.api_key},
    };
    auto answer = co_await lastfm_call(api, normalized, std::move(params));
    // A failure of the call itself is passed on whole, with its kind, code and status, so the
    // caller can still tell a wrong password from a broken connection.
    if (!answer) co_return lastfm_fail(std::move(answer.error()));
    // Each level is checked before it is indexed: operator[] with a name throws on JSON that is
    // neither an object nor null, and on a const object a missing key is undefined behaviour.
    if (answer->is_object() && answer->contains("session")) {
        const auto& session = (*answer)["session"];
        if (session.is_object() && session.contains("key") && session["key"].is_string()) {
            co_return session["key"].get<std::string>();
        }
    }
    // An answer without a string key counts as transient here, whereas the two browser login
    // functions report the same case as unexpected_answer.
    co_return lastfm_fail(LastfmFailure::local("Не удалось получить session key: " + compact_json(*answer),
                                               LastfmFailureKind::transient));
}

boost::asio::awaitable<LastfmResult<std::string>> get_auth_token(const LastfmApi& api, LastfmConfig config) {
    const LastfmConfig normalized = normalize_lastfm_config(config);
    LastfmParams params{{"method", "auth.getToken"}, {"api_key", normalized.api_key}};
    auto answer = co_await lastfm_call(api, normalized, std::move(params), true);
    if (!answer) co_return lastfm_fail(std::move(answer.error()));
    if (answer->is_object() && answer->contains("token") && (*answer)["token"].is_string()) {
        co_return (*answer)["token"].get<std::string>();
    }
    co_return lastfm_fail(
        LastfmFailure::local("Last.fm gave no token: " + compact_json(*answer), LastfmFailureKind::unexpected_answer));
}

boost::asio::awaitable<LastfmResult<LastfmSession>> get_web_session(const LastfmApi& api, LastfmConfig config,
                                                                    std::string token) {
    // The token has to be the one the user approved. Before approval the call comes back as a
    // failure, which is returned below with its code, so a caller can recognise that state and ask
    // again.
    const LastfmConfig normalized = normalize_lastfm_config(config);
    LastfmParams params{{"method", "auth.getSession"}, {"token", std::move(token)}, {"api_key", normalized.api_key}};
    auto answer = co_await lastfm_call(api, normalized, std::move(params), true);
    if (!answer) co_return lastfm_fail(std::move(answer.error()));
    if (answer->is_object() && answer->contains("session") && (*answer)["session"].is_object()) {
        const auto& session = (*answer)["session"];
        if (session.contains("key") && session["key"].is_string()) {
            // The key is what makes the session usable, so it alone is required. An answer without
            // a string name still succeeds, with out.name left empty.
            LastfmSession out{"", session["key"].get<std::string>()};
            if (session.contains("name") && session["name"].is_string()) out.name = session["name"].get<std::string>();
            co_return out;
        }
    }
    co_return lastfm_fail(LastfmFailure::local("Last.fm gave no session: " + compact_json(*answer),
                                               LastfmFailureKind::unexpected_answer));
}

std::string lastfm_auth_page(const std::string& api_key, const std::string& token) {
    const char* page = std::getenv("WRENLET_LASTFM_AUTH_PAGE");
    // A variable that is set but empty counts as unset.
    const std::string base = page && *page ? page : build::lastfm_auth_page;
    // The base may already carry a query: "page" is continued with "?", "page?x=1" with "&". The
    // parameters are URL-encoded, so a key or token with reserved characters stays in one piece.
    return base + (base.find('?') == std::string::npos ? "?" : "&") +
           form_urlencode(LastfmParams{{"api_key", api_key}, {"token", token}});
}

boost::asio::awaitable<LastfmResult<nlohmann::json>> scrobble_track(const LastfmApi& api, LastfmConfig config,
                                                              std::string session_key, std::string artist,
                                                              std::string track, std::int64_t started_at) {
    // The parameters must be complete before the call below, because config is moved into it and
    // its api_key could no longer be relied on afterwards. The session key tells Last.fm whose
    // profile is meant; no user name is sent.
    LastfmParams params{
        {"method", "track.scrobble"},
        {"artist", std::move(artist)},
        {"track", std::move(track)},
        {"timestamp", std::to_string(started_at)},
        {"sk", std::move(session_key)},
        {"api_key", text::trim(config.api_key)},
    };
    co_return co_await lastfm_call(api, std::move(config), std::move(params));
}

boost::asio::awaitable<LastfmResult<nlohmann::json>> update_now_playing(const LastfmApi& api, LastfmConfig config,
                                                                  std::string session_key, NowPlaying play) {
    // play is this coroutine's own copy, so its texts can be moved out; the checks on album and
    // duration below touch members that have not been moved yet.
    LastfmParams params{
        {"method", "track.updateNowPlaying"},
        {"artist", std::move(play.artist)},
        {"track", std::move(play.track)},
        {"sk", std::move(session_key)},
        {"api_key", text::trim(config.api_key)},
    };
    // Optional fields are left out rather than sent empty: an album of "" adds no parameter, and a
    // duration of 215 is sent as "215" while 0 or a negative one is omitted.
    if (play.album && !play.album->empty()) params["album"] = std::move(*play.album);
    if (play.duration_seconds && *play.duration_seconds > 0) params["duration"] = std::to_string(*play.duration_seconds);
    co_return co_await lastfm_call(api, std::move(config), std::move(params));
}

boost::asio::awaitable<LastfmResult<nlohmann::json>> love_track(const LastfmApi& api, LastfmConfig config,
                                                          std::string session_key, std::string artist,
                                                          std::string track) {
    // No timestamp goes along, since a love belongs to the track and not to one play of it.
    LastfmParams params{
        {"method", "track.love"},
        {"artist", std::move(artist)},
        {"track", std::move(track)},
        {"sk", std::move(session_key)},
        {"api_key", text::trim(config.api_key)},
    };
    co_return co_await lastfm_call(api, std::move(config), std::move(params));
}

boost::asio::awaitable<LastfmResult<nlohmann::json>> scrobble_batch(const LastfmApi& api, LastfmConfig config,
                                                              std::string session_key,
                                                              std::vector<PendingScrobble> items) {
    // Both size checks fail before anything is sent, with the default kind refused and maybe_done
    // false. A longer queue has to be split by the caller.
    if (items.size() > 50) co_return lastfm_fail(LastfmFailure::local("scrobble_batch max size is 50"));
    if (items.empty()) co_return lastfm_fail(LastfmFailure::local("scrobble_batch called with empty items"));
    LastfmParams params{
        {"method", "track.scrobble"},
        {"sk", std::move(session_key)},
        {"api_key", text::trim(config.api_key)},
    };
    // The index ties the fields of one play together: items[0] becomes artist[0], track[0] and
    // timestamp[0]. read_play_verdicts reports by the same positions, so the caller must keep its
    // list in this order until the answer has been read.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string n = "[" + std::to_string(i) + "]";
        params["artist" + n] = items[i].artist;
        params["track" + n] = items[i].track;
        params["timestamp" + n] = std::to_string(items[i].timestamp);
        // A missing or blank album is skipped for that play alone. Later plays keep their numbers,
        // because the suffix comes from the position in items and not from a count of fields sent.
        if (items[i].album && !text::is_blank(*items[i].album)) params["album" + n] = *items[i].album;
    }
    co_return co_await lastfm_call(api, std::move(config), std::move(params));
}

}  // namespace wrenlet
