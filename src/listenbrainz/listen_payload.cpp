/*
 * Builds the JSON body that tells ListenBrainz about plays. listens_payload picks the listen type
 * and has listen_json make one entry per play, with music_service_of supplying the site's domain
 * from the page address. unsendable_listen is a separate check that listens_payload does not make,
 * so a caller has to run it on a play beforehand.
 */
#include "listenbrainz/listen_payload.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"

namespace wrenlet {
namespace {

// ListenBrainz refuses texts with NUL characters; nothing a player shows holds one on purpose.
std::string without_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0') out.push_back(c);
    }
    return out;
}

// `timed` decides whether listened_at is written at all; optional details that are absent are left
// out instead of being sent as null.
nlohmann::json listen_json(const PendingScrobble& play, bool timed, const ListenContext& context) {
    nlohmann::json info = {
        {"submission_client", "Wrenlet Popup"},
        {"submission_client_version", context.client_version},
        {"music_service", music_service_of(context.origin_url)},
    };
    if (context.origin_url) info["origin_url"] = without_nul(*context.origin_url);
    // The range is checked before the cast, since converting NaN, infinity or a value too large
    // for the integer is undefined. The fraction is cut off: 215.9 becomes 215, and 0.5 is
    // omitted.
    if (play.duration && std::isfinite(*play.duration) && *play.duration >= 1 && *play.duration < 1e7) {
        info["duration"] = static_cast<std::int64_t>(*play.duration);
    }
    nlohmann::json metadata = {
        {"artist_name", without_nul(play.artist)},
        {"track_name", without_nul(play.track)},
    };
    if (play.album && !play.album->empty()) metadata["release_name"] = without_nul(*play.album);
    metadata["additional_info"] = std::move(info);
    nlohmann::json listen;
    if (timed) listen["listened_at"] = play.timestamp;
    listen["track_metadata"] = std::move(metadata);
    return listen;
}

}  // namespace

std::string music_service_of(const std::optional<std::string>& origin_url) {
    if (origin_url) {
        std::string_view url = *origin_url;
        for (std::string_view scheme : {"https://", "http://"}) {
            if (!url.starts_with(scheme)) continue;
            std::string_view rest = url.substr(scheme.size());
            // The path, query and fragment go first, so that an "@" or ":" in them is not taken
            // for part of the host. "u@Host:80/a@b" shrinks to "u@Host:80", then "Host:80", then
            // "Host", and ends up in lower case as "host".
            rest = rest.substr(0, rest.find_first_of("/?#"));
            if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
            rest = rest.substr(0, rest.find(':'));
            std::string host;
            for (char c : rest) {
                const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '.' || c == '-';
                // A bracketed IPv6 address ends here as well: the cut at the first ":" leaves its
                // "[", which is not a plain character.
                if (!plain) return build::music_host;  // not a host name we would pass on
                host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            }
            if (!host.empty()) return host;
        }
    }
    return build::music_host;
}

std::string listens_payload(ListenType type, const std::vector<PendingScrobble>& plays,
                            const ListenContext& context) {
    nlohmann::json body;
    nlohmann::json listens = nlohmann::json::array();
    switch (type) {
        case ListenType::single:
            body["listen_type"] = "single";
            break;
        case ListenType::import:
            body["listen_type"] = "import";
            break;
        case ListenType::playing_now:
            body["listen_type"] = "playing_now";
            break;
    }
    // The order of plays is kept. The number of plays is not checked against the type, so the
    // caller must pass just one for playing_now.
    for (const auto& play : plays) listens.push_back(listen_json(play, type != ListenType::playing_now, context));
    body["payload"] = std::move(listens);
    // Without the replace handler, dump throws on text that is not valid UTF-8; with it, the bad
    // bytes become U+FFFD and the rest of the batch still goes out.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> unsendable_listen(const PendingScrobble& play) {
    // The limit itself is accepted: 1033430400 passes, 1033430399 does not.
    if (play.timestamp < earliest_listened_at) {
        return fmt::format("listened_at {} is before 2002-10-01, which ListenBrainz does not take", play.timestamp);
    }
    return std::nullopt;
}

}  // namespace wrenlet
