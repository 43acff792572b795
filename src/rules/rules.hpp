#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace wrenlet {

// The part of a play a rule looks at: `page` is the player page's address, for blocks only.
enum class RuleField { artist, title, album, page };

std::string_view rule_field_name(RuleField field);
std::optional<RuleField> rule_field_from_name(std::string_view name);

// Replaces `find` in one field: every occurrence of the text, or every match of the regular
// expression with `replace` ($1 for its first group).
struct EditRule {
    std::string name;
    RuleField field = RuleField::title;
    std::string find;
    std::string replace;
    bool regex = false;
    bool case_sensitive = false;
    bool enabled = true;

    bool operator==(const EditRule&) const = default;
};

// Keeps a play from being timed, queued or sent: the whole field equals `match` (trimmed, letter
// case folded unless `case_sensitive`), or the regular expression matches anywhere in it.
struct BlockRule {
    std::string name;
    RuleField field = RuleField::artist;
    std::string match;
    bool regex = false;
    bool case_sensitive = false;
    bool enabled = true;

    bool operator==(const BlockRule&) const = default;
};

// The rules as rules.json keeps them, in the order they apply.
struct Rules {
    std::vector<EditRule> edits;
    std::vector<BlockRule> blocks;

    bool operator==(const Rules&) const = default;
};

// At most this many of each, and texts this long: a file or a page cannot make the rules grow
// without end.
inline constexpr std::size_t max_rules = 500;
inline constexpr std::size_t max_rule_text_bytes = 4096;

// Reads rules.json's text; the error names the rule and what is wrong with it. Patterns are not
// compiled here (see compile_rules).
Result<Rules> parse_rules(std::string_view text);
std::string serialize_rules(const Rules& rules);
// The same, for rules that arrive or leave as part of other JSON (the window's API).
Result<Rules> rules_from_json(const nlohmann::json& file);
nlohmann::json rules_json(const Rules& rules);

}  // namespace wrenlet
