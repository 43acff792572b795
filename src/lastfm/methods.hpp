#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lastfm/api_call.hpp"
#include "plays/pending_scrobble.hpp"

namespace wrenlet {

// auth.getMobileSession with the normalised user name and password: the session key.
boost::asio::awaitable<LastfmResult<std::string>> get_mobile_session(const LastfmApi& api, LastfmConfig config);

// auth.getToken: a token the user approves on Last.fm's page for this build's API key.
boost::asio::awaitable<LastfmResult<std::string>> get_auth_token(const LastfmApi& api, LastfmConfig config);

// auth.getSession for an approved token: the account's name and its session key. Until the user
// has approved, Last.fm answers error 14.
struct LastfmSession {
    std::string name;
    std::string key;
};
boost::asio::awaitable<LastfmResult<LastfmSession>> get_web_session(const LastfmApi& api, LastfmConfig config,
                                                                    std::string token);

// Where the user approves a token: Last.fm's page, or WRENLET_LASTFM_AUTH_PAGE when that is set
// (a stand-in in tests).
std::string lastfm_auth_page(const std::string& api_key, const std::string& token);

// track.scrobble for one play as it happens (no album, no indices).
boost::asio::awaitable<LastfmResult<nlohmann::json>> scrobble_track(const LastfmApi& api, LastfmConfig config,
                                                              std::string session_key, std::string artist,
                                                              std::string track, std::int64_t started_at);

// What a "now playing" notice says.
struct NowPlaying {
    std::string artist;
    std::string track;
    std::optional<std::string> album;
    std::optional<std::int64_t> duration_seconds;
};

// track.updateNowPlaying: shows the play on the user's profile while it lasts; nothing is kept.
boost::asio::awaitable<LastfmResult<nlohmann::json>> update_now_playing(const LastfmApi& api, LastfmConfig config,
                                                                  std::string session_key, NowPlaying play);

// track.love: marks the track as loved on the user's profile.
boost::asio::awaitable<LastfmResult<nlohmann::json>> love_track(const LastfmApi& api, LastfmConfig config,
                                                          std::string session_key, std::string artist,
                                                          std::string track);

// track.scrobble for up to 50 queued plays, numbered in list order.
boost::asio::awaitable<LastfmResult<nlohmann::json>> scrobble_batch(const LastfmApi& api, LastfmConfig config,
                                                              std::string session_key,
                                                              std::vector<PendingScrobble> items);

}  // namespace wrenlet
