#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace wrenlet {

// One play waiting to be delivered to Last.fm.
struct PendingScrobble {
    std::string artist;
    std::string track;
    std::optional<std::string> album;
    std::int64_t timestamp = 0;  // when the play started: identity and sort key
    std::optional<double> duration;
    std::int64_t queued_at = 0;
    std::uint32_t retry_count = 0;  // failed sends so far: shown, never used for decisions

    bool operator==(const PendingScrobble&) const = default;
};

// "{artist}|{track}|{timestamp}": two plays with the same key are the same play.
std::string identity_key(const PendingScrobble& play);

// Oldest first; plays with the same timestamp keep their order.
void sort_by_timestamp(std::vector<PendingScrobble>& plays);

// One play as the file holds it: its members in file order, absent values as null.
nlohmann::ordered_json pending_scrobble_json(const PendingScrobble& play);

// The file's text: pretty-printed, two-space indent, no final line break, "[]" when empty.
std::string serialize_pending_scrobbles(const std::vector<PendingScrobble>& plays);

// Reads the file's text; any fault (syntax, type, missing or repeated key) is an error.
Result<std::vector<PendingScrobble>> parse_pending_scrobbles(std::string_view text);

}  // namespace wrenlet
