#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Texts a person reads go through tr() (and trn() where a number decides the form): the English
// text is the key, and stays as it is in English; other languages come from the gettext
// catalogs built into the program (po/). Log lines are not translated.
namespace wrenlet::i18n {

enum class Language { english, russian };

// The language of the variables gettext reads, in its order: LANGUAGE (a list, "ru:en"),
// LC_ALL, LC_MESSAGES, LANG; the first that is set decides. Russian for "ru…", English otherwise
// (and for "C" and "POSIX").
Language language_from_environment(const std::optional<std::string>& language, const std::optional<std::string>& lc_all,
                                   const std::optional<std::string>& lc_messages, const std::optional<std::string>& lang);
// The user's language as the system says (Linux: the variables above; Windows: the user's
// preferred UI languages).
Language system_language();

// "" follows the system, "en" and "ru" choose (config.json's `language`). Applies to every text
// asked for from now on. Thread-safe.
void use_language(std::string_view setting);
Language current_language();

std::string tr(std::string_view text);
// Every translation of the current language ({} in English): for the window's page, which says
// its texts itself. Plural entries carry their forms in the language's order.
const std::unordered_map<std::string, std::vector<std::string>>& current_texts();
// "en" or "ru".
std::string_view language_tag(Language language);
// Marks a text for the catalogs where it is defined, to be translated where it is shown.
constexpr std::string_view N_(std::string_view text) { return text; }
// `one` or `many` in English (by n == 1), the catalog's form for n otherwise.
std::string trn(std::string_view one, std::string_view many, unsigned long n);

}  // namespace wrenlet::i18n
