/*
 * Builds the list of ready-made edit rules from a constant table, translating each name on every
 * call and using it both as the preset's label and as the rule's own name.
 */
#include "rules/rule_presets.hpp"

#include "i18n/translate.hpp"

namespace wrenlet {

std::vector<RulePreset> rule_presets() {
    struct Preset {
        const char* id;
        std::string_view name;
        RuleField field;
        const char* find;
    };
    // Each removes what it matches, with the space before it.
    static constexpr Preset presets[] = {
        {"remaster", i18n::N_("Remaster and year suffixes"), RuleField::title,
         R"(\s*(?:[(\[]\s*(?:\d{4}\s+)?(?:Digital(?:ly)?\s+)?Remaster(?:ed)?(?:\s+\d{4})?(?:\s+Version)?\s*[)\]]|-\s+(?:\d{4}\s+)?(?:Digital(?:ly)?\s+)?Remaster(?:ed)?(?:\s+\d{4})?(?:\s+Version)?$))"},
        {"single_ep", i18n::N_("\u201c- Single\u201d and \u201c- EP\u201d"), RuleField::album, R"(\s+-\s+(?:Single|EP)$)"},
        {"video", i18n::N_("\u201c(Official Video)\u201d and \u201c(Lyric Video)\u201d"), RuleField::title,
         R"(\s*[(\[](?:Official\s+(?:Music\s+)?Video|Official\s+Audio|Lyric\s+Video|Lyrics?)[)\]])"},
        {"explicit", i18n::N_("\u201cExplicit\u201d and \u201cClean\u201d"), RuleField::title,
         R"(\s*[(\[](?:Explicit|Clean)(?:\s+Version)?[)\]])"},
        {"feat", i18n::N_("\u201c(feat. \u2026)\u201d in the title"), RuleField::title,
         R"(\s*[(\[](?:feat\.?|ft\.?|featuring)\s[^)\]]*[)\]])"},
    };
    std::vector<RulePreset> out;
    for (const Preset& preset : presets) {
        const std::string name = i18n::tr(preset.name);
        // The values are positional: empty replacement, regex on, case-sensitive off, enabled on.
        // Case is ignored, so "(official video)" goes too. In "Song - 2011 Remaster" the first
        // pattern takes " - 2011 Remaster" and leaves "Song"; its dash form must end the title,
        // while the bracketed form may stand anywhere.
        out.push_back({preset.id, name, EditRule{name, preset.field, preset.find, "", true, false, true}});
    }
    return out;
}

}  // namespace wrenlet
