#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "lastfm/api_call.hpp"
#include "plays/pending_scrobble.hpp"

namespace wrenlet {

// One scrobble on the user's profile as user.getRecentTracks lists it.
struct RecentScrobble {
    std::string artist;
    std::string track;
    std::int64_t timestamp = 0;
};

// One page of the scrobbles in [from, to] and how many pages there are.
struct RecentPage {
    std::vector<RecentScrobble> scrobbles;
    std::int64_t total_pages = 1;
};

// Reads a user.getRecentTracks answer; the "now playing" entry (it has no date) is left out.
Result<RecentPage> read_recent_page(const nlohmann::json& answer);

// user.getRecentTracks for `user`, scrobbles from `from` to `to` (Unix seconds), 200 a page.
boost::asio::awaitable<LastfmResult<RecentPage>> recent_scrobbles(const LastfmApi& api, LastfmConfig config,
                                                                  std::string user, std::int64_t from,
                                                                  std::int64_t to, std::int64_t page);

// user.getInfo signed with the session key: the name of the user the key belongs to.
boost::asio::awaitable<LastfmResult<std::string>> session_user_name(const LastfmApi& api, LastfmConfig config,
                                                                    std::string session_key);

// Whether Last.fm's scrobble is our play: the same start, and the same artist or the same title
// (letter case aside), since Last.fm may have corrected one of the two on the way in.
bool same_play(const RecentScrobble& scrobble, const PendingScrobble& play);

}  // namespace wrenlet
