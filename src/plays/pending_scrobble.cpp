/*
 * Converts queued plays to the JSON text of the queue file and back, and defines the key and the
 * order the stores use. Reading parses the text, requires an array, then builds the plays one by
 * one; the first fault ends it with an error. Writing goes through one JSON object per play.
 */
#include "plays/pending_scrobble.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace wrenlet {
namespace {

// The order matters: play_from picks its slots by position, so f[3] is "timestamp".
constexpr std::array<std::string_view, 7> fields = {"artist",   "track",     "album",      "timestamp",
                                                    "duration", "queued_at", "retry_count"};

Result<PendingScrobble> play_from(const json::Value& value) {
    auto slots = json::record_fields(value, "PendingScrobble", fields);
    if (!slots) return fail(slots.error());
    const auto& f = *slots;
    PendingScrobble p;
    WRENLET_TRY_ASSIGN(p.artist, json::required_text(f[0], {value, "artist"}));
    WRENLET_TRY_ASSIGN(p.track, json::required_text(f[1], {value, "track"}));
    WRENLET_TRY_ASSIGN(p.album, json::optional_text(f[2]));
    WRENLET_TRY_ASSIGN(p.timestamp, json::required_i64(f[3], {value, "timestamp"}));
    WRENLET_TRY_ASSIGN(p.duration, json::optional_f64(f[4]));
    WRENLET_TRY_ASSIGN(p.queued_at, json::required_i64(f[5], {value, "queued_at"}));
    WRENLET_TRY_ASSIGN(p.retry_count, json::required_u32(f[6], {value, "retry_count"}));
    return p;
}

}  // namespace

std::string identity_key(const PendingScrobble& play) {
    // Album, duration and the queue fields stay out, so copies differing only there count as one
    // play: "Artist|Track|100" with or without an album.
    return play.artist + "|" + play.track + "|" + std::to_string(play.timestamp);
}

void sort_by_timestamp(std::vector<PendingScrobble>& plays) {
    // PendingStore::enqueue drops from the front when the queue is over capacity, so this order
    // decides which plays go first.
    std::stable_sort(plays.begin(), plays.end(),
                     [](const PendingScrobble& a, const PendingScrobble& b) { return a.timestamp < b.timestamp; });
}

// A NaN or infinite duration becomes null, like an absent one, since JSON has no number for it.
nlohmann::ordered_json pending_scrobble_json(const PendingScrobble& p) {
    // ordered_json keeps insertion order; plain nlohmann::json would sort the keys by name.
    nlohmann::ordered_json item;
    item["artist"] = p.artist;
    item["track"] = p.track;
    item["album"] = p.album ? nlohmann::ordered_json(*p.album) : nlohmann::ordered_json(nullptr);
    item["timestamp"] = p.timestamp;
    // Floats are written in their shortest exact form, integral ones with ".0".
    item["duration"] = p.duration && std::isfinite(*p.duration) ? nlohmann::ordered_json(*p.duration)
                                                                : nlohmann::ordered_json(nullptr);
    item["queued_at"] = p.queued_at;
    item["retry_count"] = p.retry_count;
    return item;
}

std::string serialize_pending_scrobbles(const std::vector<PendingScrobble>& plays) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : plays) list.push_back(pending_scrobble_json(p));
    // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler would
    // throw and the save would not happen.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<PendingScrobble>> parse_pending_scrobbles(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    if (parsed->kind != json::Value::Kind::Array) return fail(json::invalid_type(*parsed, "a sequence"));
    std::vector<PendingScrobble> plays;
    plays.reserve(parsed->items.size());
    for (const auto& item : parsed->items) {
        auto play = play_from(item);
        // No partial list is returned: a caller saving one would lose the plays left out.
        if (!play) return fail(play.error());
        plays.push_back(std::move(*play));
    }
    return plays;
}

}  // namespace wrenlet
