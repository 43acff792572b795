#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plays/pending_scrobble.hpp"

namespace wrenlet {

struct PlayNames {
    std::string artist;
    std::string track;
    std::optional<std::string> album;

    bool operator==(const PlayNames&) const = default;
};

// What became of a play at one target.
enum class PlayFate {
    waiting,      // in the target's queue
    sent,         // the target has it
    ignored,      // the target took the request but dropped the play (its reason kept)
    refused,      // the target refused the play itself: kept aside until sent again by hand
    not_counted,  // the player moved on before the play counted
    removed,      // taken out of the queue by the user
    too_old,      // older than the target takes (Last.fm: 14 days) before it could be sent
    blocked,      // one of the user's block rules kept it from every target (the rule in `reason`)
};

std::string_view fate_name(PlayFate fate);
std::optional<PlayFate> fate_from_name(std::string_view name);

struct TargetFate {
    PlayFate fate = PlayFate::waiting;
    std::int64_t at = 0;       // when it became so (Unix seconds)
    std::string reason;        // the target's words, for ignored and refused plays
    std::uint32_t tries = 0;   // failed sends so far, for waiting plays
    // The names this target has the play under, when the user corrected its copy only.
    std::optional<PlayNames> names;

    bool operator==(const TargetFate&) const = default;
};

// The user's edit rules changed the play: its names as the player gave them, and the rules.
struct PlayEdit {
    PlayNames original;
    std::string by;  // the rules' names, in order

    bool operator==(const PlayEdit&) const = default;
};

// One play the companion handled, and its fate at each target it was meant for ("Last.fm",
// "ListenBrainz"). A play that is still playing has no fate yet.
struct PlayRecord {
    std::string artist;
    std::string track;
    std::optional<std::string> album;
    std::int64_t timestamp = 0;
    std::optional<std::string> cover_url;
    std::map<std::string, TargetFate> fates;
    std::optional<PlayEdit> edit{};

    bool operator==(const PlayRecord&) const = default;
};

// The identity key of the play the record shows (its own names) and of the copy a target has.
std::string record_key(const PlayRecord& record);
std::string target_key(const PlayRecord& record, const TargetFate& fate);

}  // namespace wrenlet
