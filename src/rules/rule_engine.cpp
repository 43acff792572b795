/*
 * Compiles a set of rules and runs the result over one play. Compiling walks the edits and then
 * the blocks in list order and stops at the first pattern that fails. Applying works on its own
 * copy of the names: an edit writes its result back, the next edit reads it, and the blocks test
 * what the edits left. A rule that reaches the match limit is skipped with a note and the rest
 * still run.
 */
#include "rules/rule_engine.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace wrenlet {
namespace {

// Points into `names`, so a write through the result changes the play itself. Null means the play
// has no album, and callers skip the rule.
std::string* field_in(RuleSubject& names, RuleField field) {
    switch (field) {
        case RuleField::artist: return &names.artist;
        case RuleField::title: return &names.title;
        case RuleField::album: return names.album ? &*names.album : nullptr;
        case RuleField::page: return &names.page;
    }
    return nullptr;
}

std::string over_limit_note(const std::string& name) {
    return fmt::format("[RULES] rule '{}' skipped for this play: its pattern reached the match limit", name);
}

}  // namespace

// `index` counts from 0 and the name from 1: an unnamed rule at index 2 is "edit rule 3".
std::string edit_rule_name(const EditRule& rule, std::size_t index) {
    return rule.name.empty() ? fmt::format("edit rule {}", index + 1) : rule.name;
}

std::string block_rule_name(const BlockRule& rule, std::size_t index) {
    return rule.name.empty() ? fmt::format("block rule {}", index + 1) : rule.name;
}

Result<CompiledRules> CompiledRules::compile(Rules rules) {
    CompiledRules compiled;
    for (std::size_t i = 0; i < rules.edits.size(); ++i) {
        const EditRule& rule = rules.edits[i];
        // A literal edit is neither trimmed nor tied to the whole field, so spaces in `find`
        // count.
        auto pattern = rule.regex ? Pattern::compile(rule.find, rule.case_sensitive)
                                  : Pattern::literal(rule.find, rule.case_sensitive, false);
        if (!pattern) return fail(fmt::format("edit rule {} ({}): {}", i + 1, edit_rule_name(rule, i), pattern.error()));
        compiled.edits_.push_back({rule, edit_rule_name(rule, i), std::move(*pattern)});
    }
    for (std::size_t i = 0; i < rules.blocks.size(); ++i) {
        const BlockRule& rule = rules.blocks[i];
        // A literal block must equal the whole field, so it is trimmed here and `apply` trims the
        // field to match.
        auto pattern = rule.regex ? Pattern::compile(rule.match, rule.case_sensitive)
                                  : Pattern::literal(text::trim(rule.match), rule.case_sensitive, true);
        if (!pattern) return fail(fmt::format("block rule {} ({}): {}", i + 1, block_rule_name(rule, i), pattern.error()));
        compiled.blocks_.push_back({rule, block_rule_name(rule, i), std::move(*pattern)});
    }
    // Moved last, since the loops above read `rules` by reference.
    compiled.rules_ = std::move(rules);
    return compiled;
}

bool CompiledRules::any_enabled() const {
    for (const auto& edit : edits_) {
        if (edit.rule.enabled) return true;
    }
    for (const auto& block : blocks_) {
        if (block.rule.enabled) return true;
    }
    return false;
}

RulesVerdict CompiledRules::apply(RuleSubject names) const {
    RulesVerdict verdict;
    verdict.names = std::move(names);
    for (const Edit& edit : edits_) {
        if (!edit.rule.enabled) continue;
        std::string* field = field_in(verdict.names, edit.rule.field);
        if (!field) continue;
        Pattern::Outcome outcome = Pattern::Outcome::no_match;
        std::string changed = edit.rule.regex ? edit.pattern.replace_all(*field, edit.rule.replace, outcome)
                                              : edit.pattern.replace_all_literally(*field, edit.rule.replace, outcome);
        if (outcome == Pattern::Outcome::over_limit) {
            verdict.notes.push_back(over_limit_note(edit.name));
            continue;
        }
        // Without a match `changed` is empty, so going on would report a rule that merely did not
        // match as one that empties the field.
        if (outcome != Pattern::Outcome::matched) continue;
        changed = text::trim(changed);
        // Tested before the empty check, so a field that was empty already draws no note.
        if (changed == *field) continue;
        // Removing "Live" from the title "Live" leaves nothing, so the title stays "Live".
        if (changed.empty()) {
            verdict.notes.push_back(fmt::format("[RULES] rule '{}' would leave the {} empty: not applied to this play",
                                                edit.name, rule_field_name(edit.rule.field)));
            continue;
        }
        *field = std::move(changed);
        verdict.edited_by.push_back(edit.name);
    }
    for (const Block& block : blocks_) {
        if (!block.rule.enabled) continue;
        std::string* field = field_in(verdict.names, block.rule.field);
        // Skipping empty fields keeps a pattern such as ".*" from blocking a play that has no
        // page.
        if (!field || field->empty()) continue;
        const std::string subject = block.rule.regex ? *field : text::trim(*field);
        const Pattern::Outcome outcome = block.pattern.search(subject);
        if (outcome == Pattern::Outcome::over_limit) {
            verdict.notes.push_back(over_limit_note(block.name));
            continue;
        }
        if (outcome == Pattern::Outcome::matched) {
            verdict.blocked_by = block.name;
            // The first match decides; later blocks are not run and add no notes.
            break;
        }
    }
    return verdict;
}

}  // namespace wrenlet
