/*
 * Reads back what Last.fm holds for a user, so that queued plays can be compared with it.
 * recent_scrobbles fetches one page and read_recent_page turns its JSON into RecentScrobble
 * entries, which same_play matches against a PendingScrobble. session_user_name finds the user a
 * session key belongs to. Both requests go out as signed GETs, and an answer of the wrong shape
 * becomes a transient failure quoting part of the body.
 */
#include "lastfm/recent_scrobbles.hpp"

#include "util/text.hpp"

namespace wrenlet {
namespace {

// Accepts a plain string or an object holding the text under "#text" or, failing that, "name". An
// empty "#text" string is still taken as the answer; anything else gives an empty string.
std::string text_of(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        for (const char* key : {"#text", "name"}) {
            if (value.contains(key) && value[key].is_string()) return value[key].get<std::string>();
        }
    }
    return {};
}

// Only ASCII letters are lowered, so " ABBA " becomes "abba" while the bytes of an accented letter
// stay as they are.
std::string folded(std::string_view text) {
    std::string out(text::trim(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

Result<RecentPage> read_recent_page(const nlohmann::json& answer) {
    // Each contains() has to come before its lookup: operator[] on a const JSON object is
    // undefined for a missing key.
    if (!answer.is_object() || !answer.contains("recenttracks") || !answer["recenttracks"].is_object()) {
        return fail("no recenttracks in the answer");
    }
    const auto& recent = answer["recenttracks"];
    RecentPage page;
    if (recent.contains("@attr") && recent["@attr"].is_object() && recent["@attr"].contains("totalPages")) {
        // The count may be a number or a string such as "3"; one that can't be read counts as 1.
        page.total_pages = lastfm_integer(recent["@attr"]["totalPages"]).value_or(1);
    }
    // No track member means an empty page, not a failure.
    if (!recent.contains("track")) return page;
    const auto& tracks = recent["track"];
    const auto read = [&page](const nlohmann::json& track) {
        if (!track.is_object() || !track.contains("date") || !track["date"].is_object() ||
            !track["date"].contains("uts")) {
            return;  // playing now: not a scrobble
        }
        const auto when = lastfm_integer(track["date"]["uts"]);
        // An entry without a readable time is skipped, since same_play could never match it. A
        // missing artist or title is kept as an empty string.
        if (!when) return;
        page.scrobbles.push_back(RecentScrobble{track.contains("artist") ? text_of(track["artist"]) : "",
                                                track.contains("name") ? text_of(track["name"]) : "", *when});
    };
    // A track member that is a single object is read as one play. Any other value is dropped by
    // the checks in `read`.
    if (tracks.is_array()) {
        for (const auto& track : tracks) read(track);
    } else {
        read(tracks);
    }
    return page;
}

boost::asio::awaitable<LastfmResult<RecentPage>> recent_scrobbles(const LastfmApi& api, LastfmConfig config,
                                                                  std::string user, std::int64_t from,
                                                                  std::int64_t to, std::int64_t page) {
    LastfmParams params{
        {"method", "user.getRecentTracks"},
        {"user", std::move(user)},
        {"from", std::to_string(from)},
        {"to", std::to_string(to)},
        {"limit", "200"},
        {"page", std::to_string(page)},
        {"api_key", text::trim(config.api_key)},
    };
    // The final true marks the call as read-only, which makes it a GET.
    auto answer = co_await lastfm_call(api, std::move(config), std::move(params), true);
    if (!answer) co_return lastfm_fail(std::move(answer.error()));
    auto read = read_recent_page(*answer);
    if (!read) {
        co_return lastfm_fail(LastfmFailure::local("unexpected user.getRecentTracks answer: " + read.error() + "; body=" +
                                                       compact_json(*answer),
                                                   LastfmFailureKind::transient));
    }
    // The entries own their strings, so the page can outlive the JSON it was read from.
    co_return std::move(*read);
}

boost::asio::awaitable<LastfmResult<std::string>> session_user_name(const LastfmApi& api, LastfmConfig config,
                                                                    std::string session_key) {
    LastfmParams params{
        {"method", "user.getInfo"},
        {"sk", std::move(session_key)},
        {"api_key", text::trim(config.api_key)},
    };
    auto answer = co_await lastfm_call(api, std::move(config), std::move(params), true);
    if (!answer) co_return lastfm_fail(std::move(answer.error()));
    if (answer->is_object() && answer->contains("user") && (*answer)["user"].is_object()) {
        const std::string name = text_of((*answer)["user"]);
        // An empty name counts as a failure, so a successful result always holds some text.
        if (!name.empty()) co_return name;
    }
    co_return lastfm_fail(LastfmFailure::local("unexpected user.getInfo answer: " + compact_json(*answer),
                                               LastfmFailureKind::transient));
}

bool same_play(const RecentScrobble& scrobble, const PendingScrobble& play) {
    // Times must agree to the second; after that, a matching artist or a matching title is enough.
    // "ABBA" with "Waterloo" matches "abba" with "Waterloo (Live)" at 1700000000, but not at
    // 1700000001.
    if (scrobble.timestamp != play.timestamp) return false;
    return folded(scrobble.artist) == folded(play.artist) || folded(scrobble.track) == folded(play.track);
}

}  // namespace wrenlet
