/*
 * Reads, saves, tries and applies the user's edit and block rules for the window's API. Saving
 * writes the rules file first and then hands the compiled rules to `state.rules`, and applying to
 * the waiting plays takes its rules from there. A trial compiles its one rule by itself and
 * touches neither the file nor the rules in use. Reads of the file, the history and the stores go
 * through `offload`; when one fails the answer is a 409, while an unusable body gets a 400.
 */
#include "window/window_rules.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "i18n/translate.hpp"
#include "rules/rule_presets.hpp"
#include "rules/rules_file.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/play_actions.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "window/window_answers.hpp"

namespace wrenlet {
namespace {

using Json = nlohmann::json;

// Names may hold bytes that are not valid UTF-8, on which a plain `dump()` throws; here they come
// out as the replacement character.
std::string dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The plays a rule is tried on: the newest of the history.
constexpr std::size_t tried_plays = 5000;
// Limits only the examples, not the counts: a rule that changes 30 plays reports 30 changed and
// shows the first 20.
constexpr std::size_t shown_examples = 20;

Json names_json(const RuleSubject& names) {
    return {{"artist", names.artist}, {"title", names.title}, {"album", names.album ? Json(*names.album) : Json(nullptr)}};
}

}  // namespace

boost::asio::awaitable<HttpAnswer> window_rules(SharedState state) {
    std::function<Result<RulesRead>()> reading = [now = state.clock->unix_seconds()]() { return read_rules_file(now); };
    auto read = co_await offload(std::move(reading));
    if (!read) co_return api_error(409, read.error());
    Json presets = Json::array();
    for (const RulePreset& preset : rule_presets()) {
        // `rules_json` takes a whole set, so each preset is wrapped as the only edit of one and
        // taken out again. It then has the same form as the edits under `rules`.
        presets.push_back({{"id", preset.id}, {"name", preset.name}, {"rule", rules_json(Rules{{preset.rule}, {}})["edits"][0]}});
    }
    Json out = {{"rules", rules_json(read->rules)}, {"presets", std::move(presets)}};
    if (read->kept_aside) out["kept_aside"] = *read->kept_aside;
    co_return api_answer(200, dumped(out));
}

// The given rules replace the stored ones whole, with no merging: a rule the body leaves out is
// gone from the file.
boost::asio::awaitable<HttpAnswer> save_window_rules(SharedState state, std::string body) {
    const Json parsed = Json::parse(body, nullptr, false);
    // A body that does not parse gives a discarded value, not an exception; that is no object
    // either, so it ends in the same 400 as a missing `rules`.
    const auto given = parsed.is_object() ? parsed.find("rules") : parsed.end();
    if (given == parsed.end() || !given->is_object()) co_return api_error(400, "the body has no rules");
    auto rules = rules_from_json(*given);
    if (!rules) co_return api_error(400, rules.error());
    // Refused whole, with the pattern's own words, before anything is written.
    if (auto compiled = CompiledRules::compile(*rules); !compiled) co_return api_error(400, compiled.error());
    std::function<Result<RulesChanged>()> writing = [wanted = *rules, now = state.clock->unix_seconds()]() {
        return change_rules_file([&wanted](Rules& stored) -> Result<void> {
            stored = wanted;
            return {};
        }, now);
    };
    auto written = co_await offload(std::move(writing));
    if (!written) co_return api_error(409, written.error());
    const std::size_t edits = rules->edits.size(), blocks = rules->blocks.size();
    // Reached only once the file is written, so a failed write leaves the rules in use as they
    // were.
    state.rules->use(std::move(written->compiled));
    log::out(fmt::format("[RULES] saved from the window: {} edit rules, {} block rules", edits, blocks));
    co_return api_answer(200, R"({"ok":true})");
}

boost::asio::awaitable<HttpAnswer> try_window_rule(SharedState state, std::string body) {
    const Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object()) co_return api_error(400, "the body is not a JSON object");
    const auto edit = parsed.find("edit");
    const auto block = parsed.find("block");
    Json wrapped = Json::object();
    // Put into the form of a whole set, so the rule is read by the same `rules_from_json` as a
    // saved one.
    if (edit != parsed.end()) wrapped["edits"] = Json::array({*edit});
    if (block != parsed.end()) wrapped["blocks"] = Json::array({*block});
    // Counts the keys set above: neither gives 0 and both give 2, and either is refused.
    if (wrapped.size() != 1) co_return api_error(400, "give one edit or one block rule");
    auto rules = rules_from_json(wrapped);
    if (!rules) co_return api_error(400, rules.error());
    // A rule that is switched off can be tried too; the switch is turned only in this local copy.
    if (!rules->edits.empty()) rules->edits[0].enabled = true;
    if (!rules->blocks.empty()) rules->blocks[0].enabled = true;
    auto compiled = CompiledRules::compile(*rules);
    if (!compiled) co_return api_error(400, compiled.error());
    std::function<Result<std::vector<PlayRecord>>()> reading = [history = state.history]() -> Result<std::vector<PlayRecord>> {
        return history->page(std::nullopt, tried_plays).plays;
    };
    auto plays = co_await offload(std::move(reading));
    if (!plays) co_return api_error(409, plays.error());
    // The rule meets each play as the player named it.
    std::size_t changed = 0, blocked = 0;
    Json examples = Json::array();
    for (const PlayRecord& record : *plays) {
        const PlayNames& given = record.edit ? record.edit->original : PlayNames{record.artist, record.track, record.album};
        const RuleSubject before{given.artist, given.track, given.album, ""};
        const RulesVerdict verdict = compiled->apply(before);
        if (!verdict.edited() && !verdict.blocked_by) continue;
        (verdict.blocked_by ? blocked : changed) += 1;
        // A play that the rule blocks counts as blocked alone, and its example has null for
        // `after`.
        if (examples.size() < shown_examples) {
            examples.push_back({{"before", names_json(before)},
                                {"after", verdict.blocked_by ? Json(nullptr) : names_json(verdict.names)}});
        }
    }
    // With `page_rules_untried` true, counts of zero do not show that the rule matches nothing.
    co_return api_answer(200, dumped({{"tried", plays->size()}, {"changed", changed}, {"blocked", blocked},
                                      {"examples", std::move(examples)},
                                      {"page_rules_untried", !rules->blocks.empty() && rules->blocks[0].field == RuleField::page}}));
}

boost::asio::awaitable<HttpAnswer> apply_rules_to_waiting(SharedState state) {
    const auto rules = state.rules->current();
    std::size_t edited = 0, blocked = 0, left = 0;
    std::optional<std::string> first_refusal;
    for (const DeliveryTarget* target : enabled_targets(state)) {
        PendingStore& store = target->store(state);
        std::function<Result<std::vector<PendingScrobble>>()> reading = [&store]() { return store.load(); };
        auto waiting = co_await offload(std::move(reading));
        // Ends the whole run; what was already done for earlier targets is not undone here.
        if (!waiting) co_return api_error(409, waiting.error());
        for (const PendingScrobble& play : *waiting) {
            const RulesVerdict verdict = rules->apply(RuleSubject{play.artist, play.track, play.album, ""});
            // Logged before the skip below, so notes also appear for plays the rules leave alone.
            for (const std::string& note : verdict.notes) log::err(note);
            if (!verdict.edited() && !verdict.blocked_by) continue;
            // Every argument is built before the call: GCC 12 destroys the temporaries of a
            // co_await expression twice.
            const PlayAction action = verdict.blocked_by ? PlayAction::remove : PlayAction::correct;
            std::optional<PlayCorrection> correction;
            if (!verdict.blocked_by) {
                correction = PlayCorrection{verdict.names.artist, verdict.names.title, verdict.names.album};
            }
            // A copy, because the call consumes its play while `play` is still needed for the
            // history.
            PendingScrobble acted_on = play;
            Result<void> done = co_await act_on_play(state, *target, action, std::move(acted_on), std::move(correction));
            // The history is told of the block only after the removal succeeded, so a refused play
            // does not show as blocked.
            if (done && verdict.blocked_by) {
                state.history->set_fate(store.names().target, play, PlayFate::blocked, *verdict.blocked_by);
            }
            // One refusal does not stop the rest, and only the first reason is kept. Of ten plays
            // with six untouched, two edited, one blocked and one refused, the answer is edited 2,
            // blocked 1, left 1: the untouched are in no count. A play waiting for two targets is
            // counted once for each.
            if (!done) {
                ++left;
                if (!first_refusal) first_refusal = done.error();
                continue;
            }
            (verdict.blocked_by ? blocked : edited) += 1;
        }
    }
    log::out(fmt::format("[RULES] applied to the waiting plays: {} edited, {} blocked, {} left as they were", edited,
                         blocked, left));
    co_return api_answer(200, dumped({{"edited", edited}, {"blocked", blocked}, {"left", left},
                                      {"why", first_refusal ? Json(*first_refusal) : Json(nullptr)}}));
}

boost::asio::awaitable<HttpAnswer> export_window_rules(SharedState state) {
    std::function<Result<RulesRead>()> reading = [now = state.clock->unix_seconds()]() { return read_rules_file(now); };
    auto read = co_await offload(std::move(reading));
    if (!read) co_return api_error(409, read.error());
    // Serialized anew from the rules as read, not copied byte for byte from the file; `attachment`
    // makes the browser save it rather than show it.
    HttpAnswer answer{200, "application/json", serialize_rules(read->rules)};
    answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"wrenlet-rules.json\"");
    answer.headers.emplace_back("Cache-Control", "no-store");
    co_return std::move(answer);
}

}  // namespace wrenlet
