/*
 * Converts rules between JSON and their structs, checking shape and size on the way in. Reading
 * goes from text to a JSON value, then through one shared list reader that hands each entry to a
 * lambda for edits or for blocks, which takes its values through the small typed readers. The
 * first error ends the whole read and gains the rule's number on its way out, as in: edit rule 2:
 * "find" is missing. Writing uses the same keys in the other direction.
 */
#include "rules/rules.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace wrenlet {
namespace {

using Json = nlohmann::json;

// A null counts as missing: an error when `required`, empty text otherwise. The limit is in bytes,
// not letters: 4096 bytes pass, 4097 fail, and "é" takes two. The UTF-8 check also matters for
// writing, as nlohmann's `dump` throws by default on invalid text.
Result<std::string> text_of(const Json& rule, const char* key, bool required) {
    const auto found = rule.find(key);
    if (found == rule.end() || found->is_null()) {
        if (required) return fail(fmt::format("\"{}\" is missing", key));
        return std::string();
    }
    if (!found->is_string()) return fail(fmt::format("\"{}\" is not text", key));
    std::string value = found->get<std::string>();
    if (!text::is_valid_utf8(value)) return fail(fmt::format("\"{}\" is not UTF-8", key));
    if (value.size() > max_rule_text_bytes) return fail(fmt::format("\"{}\" is longer than {} bytes", key, max_rule_text_bytes));
    return value;
}

// Nothing is converted: 1 or "true" is an error, while a missing or null flag takes `otherwise`.
Result<bool> flag_of(const Json& rule, const char* key, bool otherwise) {
    const auto found = rule.find(key);
    if (found == rule.end() || found->is_null()) return otherwise;
    if (!found->is_boolean()) return fail(fmt::format("\"{}\" is not true or false", key));
    return found->get<bool>();
}

Result<RuleField> field_of(const Json& rule, bool page_allowed, RuleField otherwise) {
    const auto found = rule.find("field");
    if (found == rule.end() || found->is_null()) return otherwise;
    // A value that is not a string ends up as no field, and so gets the same error as an unknown
    // name.
    const auto field = found->is_string() ? rule_field_from_name(found->get<std::string>()) : std::nullopt;
    if (!field || (*field == RuleField::page && !page_allowed)) {
        return fail(page_allowed ? "\"field\" is not artist, title, album or page" : "\"field\" is not artist, title or album");
    }
    return *field;
}

template <class Rule, class Read>
Result<std::vector<Rule>> list_of(const Json& file, const char* key, const char* what, Read read) {
    std::vector<Rule> rules;
    const auto found = file.find(key);
    if (found == file.end() || found->is_null()) return rules;
    if (!found->is_array()) return fail(fmt::format("\"{}\" is not a list", key));
    // Checked before any entry is read: 500 rules pass, 501 fail.
    if (found->size() > max_rules) return fail(fmt::format("more than {} {}", max_rules, key));
    for (std::size_t i = 0; i < found->size(); ++i) {
        const Json& entry = (*found)[i];
        // `read` sees objects only; on other types nlohmann's `find` finds nothing, and the error
        // would blame a missing key.
        auto rule = entry.is_object() ? read(entry) : Result<Rule>(fail(std::string("it is not an object")));
        if (!rule) return fail(fmt::format("{} {}: {}", what, i + 1, rule.error()));
        rules.push_back(std::move(*rule));
    }
    return rules;
}

}  // namespace

// These words are what the rules file stores, so changing one makes files that hold the old word
// fail to read.
std::string_view rule_field_name(RuleField field) {
    switch (field) {
        case RuleField::artist: return "artist";
        case RuleField::title: return "title";
        case RuleField::album: return "album";
        case RuleField::page: return "page";
    }
    return "title";
}

std::optional<RuleField> rule_field_from_name(std::string_view name) {
    // A new field has to be added to this list as well as to the switch above. The comparison is
    // exact: "Title" is not found.
    for (const RuleField field : {RuleField::artist, RuleField::title, RuleField::album, RuleField::page}) {
        if (rule_field_name(field) == name) return field;
    }
    return std::nullopt;
}

// With exceptions turned off, malformed text gives a discarded value, which `rules_from_json`
// refuses.
Result<Rules> parse_rules(std::string_view text) { return rules_from_json(Json::parse(text, nullptr, false)); }

Result<Rules> rules_from_json(const Json& file) {
    if (file.is_discarded() || !file.is_object()) return fail("the rules are not a JSON object");
    auto edits = list_of<EditRule>(file, "edits", "edit rule", [](const Json& entry) -> Result<EditRule> {
        EditRule rule;
        auto name = text_of(entry, "name", false);
        auto field = field_of(entry, false, RuleField::title);
        auto find = text_of(entry, "find", true);
        auto replace = text_of(entry, "replace", false);
        auto regex = flag_of(entry, "regex", false);
        auto case_sensitive = flag_of(entry, "case_sensitive", false);
        auto enabled = flag_of(entry, "enabled", true);
        // All values are read first and checked here, texts before field before flags, whatever
        // their order in the entry. The dereferences in the return rely on these checks.
        for (const auto* failed : {&name, &find, &replace}) {
            if (!*failed) return fail(failed->error());
        }
        if (!field) return fail(field.error());
        for (const auto* failed : {&regex, &case_sensitive, &enabled}) {
            if (!*failed) return fail(failed->error());
        }
        // Not trimmed, unlike a block's `match`: a single space is a valid text to find.
        if (find->empty()) return fail("\"find\" is empty");
        // Positional, in the order `EditRule` declares its members; swapping two of the same type
        // would still compile.
        return EditRule{*name, *field, *find, *replace, *regex, *case_sensitive, *enabled};
    });
    if (!edits) return fail(edits.error());
    auto blocks = list_of<BlockRule>(file, "blocks", "block rule", [](const Json& entry) -> Result<BlockRule> {
        auto name = text_of(entry, "name", false);
        auto field = field_of(entry, true, RuleField::artist);
        auto match = text_of(entry, "match", true);
        auto regex = flag_of(entry, "regex", false);
        auto case_sensitive = flag_of(entry, "case_sensitive", false);
        auto enabled = flag_of(entry, "enabled", true);
        for (const auto* failed : {&name, &match}) {
            if (!*failed) return fail(failed->error());
        }
        if (!field) return fail(field.error());
        for (const auto* failed : {&regex, &case_sensitive, &enabled}) {
            if (!*failed) return fail(failed->error());
        }
        // Trimmed because a literal block is compiled trimmed: "  " would become an empty pattern.
        if (text::trim(*match).empty()) return fail("\"match\" is empty");
        return BlockRule{*name, *field, *match, *regex, *case_sensitive, *enabled};
    });
    if (!blocks) return fail(blocks.error());
    return Rules{std::move(*edits), std::move(*blocks)};
}

std::string serialize_rules(const Rules& rules) { return rules_json(rules).dump(2) + "\n"; }

Json rules_json(const Rules& rules) {
    // Starts as an array so that no rules are written as [] and not as null.
    Json edits = Json::array();
    for (const EditRule& rule : rules.edits) {
        // Each inner pair begins with a string, which makes nlohmann build an object instead of
        // nested arrays.
        edits.push_back({{"name", rule.name}, {"field", rule_field_name(rule.field)}, {"find", rule.find},
                         {"replace", rule.replace}, {"regex", rule.regex}, {"case_sensitive", rule.case_sensitive},
                         {"enabled", rule.enabled}});
    }
    Json blocks = Json::array();
    for (const BlockRule& rule : rules.blocks) {
        blocks.push_back({{"name", rule.name}, {"field", rule_field_name(rule.field)}, {"match", rule.match},
                          {"regex", rule.regex}, {"case_sensitive", rule.case_sensitive}, {"enabled", rule.enabled}});
    }
    return Json{{"edits", std::move(edits)}, {"blocks", std::move(blocks)}};
}

}  // namespace wrenlet
