#pragma once

#include <optional>
#include <string>

#include "plays/play_record.hpp"
#include "state/shared_state.hpp"

namespace wrenlet {

// A reported play as the user's rules made it.
struct RuledPlay {
    std::string artist;
    std::string track;
    std::string album;                      // empty: none
    std::optional<PlayEdit> edit;           // the player's names, when an edit changed them
    std::optional<std::string> blocked_by;  // the block rule that keeps it from every target
};

// Runs the rules in force over a reported play (trimmed names, the page's address) and logs what
// they did: each edit, a block, and a rule skipped for this play.
RuledPlay apply_play_rules(const SharedState& state, std::string artist, std::string track, std::string album,
                           const std::string& page_url);

}  // namespace wrenlet
