/*
 * Keeps one language choice for the whole process and translates texts by it. Each lookup reads
 * the current choice anew, so a change takes effect with the next call. Russian goes through the
 * built-in catalog; English, an unreadable catalog or an absent entry falls back to the text the
 * caller passed.
 */
#include "i18n/translate.hpp"

#include <atomic>

#include "i18n/catalog.hpp"

namespace wrenlet {
std::string_view embedded_ru_mo();  // po/ru.po, compiled by msgfmt and built in
}

namespace wrenlet::i18n {
namespace {

std::atomic<Language>& chosen() {
    // A local static is initialised on the first call, so it is ready even for a caller that runs
    // during static initialisation.
    static std::atomic<Language> language{Language::english};
    return language;
}

// Parsed once, on first use; a catalog that cannot be read leaves the English texts.
const Catalog* russian() {
    static const std::optional<Catalog> catalog = [] {
        auto parsed = Catalog::parse(embedded_ru_mo());
        return parsed ? std::optional<Catalog>(std::move(*parsed)) : std::nullopt;
    }();
    return catalog ? &*catalog : nullptr;
}

// Null tells callers to use the English texts, whether English is chosen or the Russian catalog
// could not be read.
const Catalog* catalog_now() { return current_language() == Language::russian ? russian() : nullptr; }

Language from_tag(std::string_view tag) {
    // Compares two characters, so "ru", "ru-RU" and "ru_RU.UTF-8" all match.
    return tag.substr(0, 2) == "ru" ? Language::russian : Language::english;
}

}  // namespace

Language language_from_environment(const std::optional<std::string>& language, const std::optional<std::string>& lc_all,
                                   const std::optional<std::string>& lc_messages, const std::optional<std::string>& lang) {
    for (const auto* value : {&language, &lc_all, &lc_messages, &lang}) {
        // An empty variable counts as unset and lets the next one decide.
        if (!*value || (*value)->empty()) continue;
        // Only the first item of a list counts: "ru:en" gives "ru", and a value without a colon is
        // taken whole.
        const std::string_view first = std::string_view(**value).substr(0, (*value)->find(':'));
        return from_tag(first);
    }
    return Language::english;
}

void use_language(std::string_view setting) {
    // Any setting other than "ru" or "en", not just the empty one, falls through to the system's
    // language.
    chosen().store(setting == "ru"   ? Language::russian
                   : setting == "en" ? Language::english
                                     : system_language());
}

Language current_language() { return chosen().load(); }

const std::unordered_map<std::string, std::vector<std::string>>& current_texts() {
    // Static because the function returns a reference, which must outlive the call.
    static const std::unordered_map<std::string, std::vector<std::string>> none;
    const Catalog* catalog = catalog_now();
    return catalog ? catalog->all() : none;
}

std::string_view language_tag(Language language) { return language == Language::russian ? "ru" : "en"; }

std::string tr(std::string_view text) {
    if (const Catalog* catalog = catalog_now()) {
        if (const auto found = catalog->find(text)) return std::string(*found);
    }
    return std::string(text);
}

std::string trn(std::string_view one, std::string_view many, unsigned long n) {
    if (const Catalog* catalog = catalog_now()) {
        if (const auto found = catalog->find_plural(one, n)) return std::string(*found);
    }
    // The English choice needs no plural rule: 1 takes `one`, and every other number, 0 included,
    // takes `many`.
    return std::string(n == 1 ? one : many);
}

}  // namespace wrenlet::i18n
