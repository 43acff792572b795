/*
 * Puts a reported play through the rule set in force and gives back the resulting names, the names
 * from before an edit, and the rule that blocks the play. With no rule enabled, the play passes
 * through unchanged. A block does not stop anything here: the names are filled in all the same, so
 * the caller must look at blocked_by.
 */
#include "server/play_rules.hpp"

#include <fmt/format.h>

#include "rules/rules_book.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {

RuledPlay apply_play_rules(const SharedState& state, std::string artist, std::string track, std::string album,
                           const std::string& page_url) {
    const auto rules = state.rules->current();
    if (!rules->any_enabled()) return RuledPlay{std::move(artist), std::move(track), std::move(album), {}, {}};
    // The names are not moved yet, because the log line and the edit below still need them as
    // reported. An empty album becomes nullopt for the rules, and value_or("") turns a missing one
    // back into the empty string.
    RuleSubject given{artist, track, album.empty() ? std::nullopt : std::optional(album), page_url};
    RulesVerdict verdict = rules->apply(given);
    for (const std::string& note : verdict.notes) log::err(note);
    RuledPlay ruled{verdict.names.artist, verdict.names.title, verdict.names.album.value_or(""), {}, verdict.blocked_by};
    if (verdict.edited()) {
        std::string by;
        for (const std::string& name : verdict.edited_by) by += (by.empty() ? "" : ", ") + name;
        log::out(fmt::format("[RULES] edited by {} => artist='{}' track='{}' album='{}' (was artist='{}' track='{}' "
                             "album='{}')",
                             by, ruled.artist, ruled.track, ruled.album, artist, track, album));
        // The moves have to stay after the log line, which reads the same three strings.
        ruled.edit = PlayEdit{PlayNames{std::move(artist), std::move(track),
                                        album.empty() ? std::nullopt : std::optional(std::move(album))},
                              std::move(by)};
    }
    if (ruled.blocked_by) {
        log::out(fmt::format("[RULES] blocked by '{}' => artist='{}' track='{}'", *ruled.blocked_by, ruled.artist,
                             ruled.track));
    }
    return ruled;
}

}  // namespace wrenlet
