#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "i18n/plural_rule.hpp"
#include "util/result.hpp"

namespace wrenlet::i18n {

// One language's translations, read from a compiled gettext catalog (.mo, as msgfmt writes it):
// each English text with its translation, or its plural forms, and the language's plural rule.
class Catalog {
  public:
    static Result<Catalog> parse(std::string_view mo);

    // The translation of `msgid`; nullopt when the catalog has none.
    std::optional<std::string_view> find(std::string_view msgid) const;
    // The form for `n` of a text with a plural (`one` as the catalog keys it); nullopt when the
    // catalog has none.
    std::optional<std::string_view> find_plural(std::string_view one, unsigned long n) const;
    // Every text: its translation, or its plural forms in the catalog's order.
    const std::unordered_map<std::string, std::vector<std::string>>& all() const { return entries_; }

  private:
    std::unordered_map<std::string, std::vector<std::string>> entries_;  // by msgid (singular)
    PluralRule rule_ = PluralRule::english();
};

}  // namespace wrenlet::i18n
