#pragma once

#include <optional>
#include <string>
#include <vector>

#include "rules/pattern.hpp"
#include "rules/rules.hpp"
#include "util/result.hpp"

namespace wrenlet {

// What the rules look at in a play.
struct RuleSubject {
    std::string artist;
    std::string title;
    std::optional<std::string> album;
    std::string page;  // the player page's address, or empty

    bool operator==(const RuleSubject&) const = default;
};

// What the rules made of a play.
struct RulesVerdict {
    RuleSubject names;                       // after the edits
    std::vector<std::string> edited_by;    // the edits that changed it, in order
    std::optional<std::string> blocked_by; // the block that keeps it from every target
    std::vector<std::string> notes;        // a rule skipped for this play and why, for the log

    bool edited() const { return !edited_by.empty(); }
};

// The rules with their patterns compiled, applied to a play as edits in list order (each on the
// result of the one before), then blocks on the edited play. Switched-off rules are compiled
// (so a broken one is known) but not applied. Immutable once built: shared between threads.
class CompiledRules {
  public:
    CompiledRules() = default;
    // The first rule that does not compile, named with its pattern's error and position.
    static Result<CompiledRules> compile(Rules rules);

    RulesVerdict apply(RuleSubject names) const;
    const Rules& rules() const { return rules_; }
    bool any_enabled() const;

  private:
    struct Edit {
        EditRule rule;
        std::string name;
        Pattern pattern;
    };
    struct Block {
        BlockRule rule;
        std::string name;
        Pattern pattern;
    };
    Rules rules_;
    std::vector<Edit> edits_;
    std::vector<Block> blocks_;
};

// The name a rule goes by in the history and the log: its own, or "edit rule 3".
std::string edit_rule_name(const EditRule& rule, std::size_t index);
std::string block_rule_name(const BlockRule& rule, std::size_t index);

}  // namespace wrenlet
