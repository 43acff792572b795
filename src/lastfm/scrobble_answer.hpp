#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wrenlet {

// What Last.fm did with one play of an accepted track.scrobble request.
struct PlayVerdict {
    enum class Outcome {
        delivered,       // code 0: the play is on the user's profile
        dropped,         // 1 artist ignored, 2 track ignored, 3 timestamp too old: never will be
        clock_ahead,     // 4 timestamp too new: try again once the clocks agree
        daily_limit,     // 5 daily scrobble limit exceeded: try again tomorrow (UTC)
    };
    Outcome outcome = Outcome::delivered;
    std::int64_t code = 0;
    std::string reason;  // Last.fm's words, or ours where it gave none
};

// The verdict on each of `plays` plays, in request order. Last.fm lists one object for a single
// play and an array for several; a play it does not mention counts as delivered, as it did
// before answers were read at all.
std::vector<PlayVerdict> read_play_verdicts(const nlohmann::json& answer, std::size_t plays);

}  // namespace wrenlet
