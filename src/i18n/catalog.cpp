/*
 * Reads a compiled gettext catalog into a map from each text to its translated forms, then answers
 * lookups from that map. The parser treats the input as untyped bytes: it works out the byte order
 * from the magic number, follows two parallel tables of length and offset pairs, and copies the
 * strings, so the result does not depend on the input buffer. The entry with an empty key supplies
 * the plural rule, which plural lookups use to pick among the stored forms.
 */
#include "i18n/catalog.hpp"

#include <cstdint>
#include <cstring>

namespace wrenlet::i18n {
namespace {

constexpr std::uint32_t magic = 0x950412de;
constexpr std::uint32_t magic_swapped = 0xde120495;

std::uint32_t swap(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// "nplurals=3; plural=(…);" from the header's Plural-Forms line.
std::optional<std::string_view> plural_expression(std::string_view header) {
    const auto line = header.find("Plural-Forms:");
    if (line == std::string_view::npos) return std::nullopt;
    std::string_view rest = header.substr(line);
    rest = rest.substr(0, rest.find('\n'));
    // This cannot match inside "nplurals=3", because there an "s" stands between "plural" and "=".
    const auto start = rest.find("plural=");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start + 7);
    // Cuts at the last semicolon, so "plural=n != 1;" yields "n != 1"; without a semicolon the
    // rest of the line is taken.
    if (const auto end = rest.rfind(';'); end != std::string_view::npos) rest = rest.substr(0, end);
    return rest;
}

}  // namespace

Result<Catalog> Catalog::parse(std::string_view mo) {
    // The fixed header is seven 32-bit words, and this check is what allows the unchecked
    // dereference of the first word below.
    if (mo.size() < 28) return fail("not a catalog: too short");
    const auto word = [&mo](std::size_t at, bool swapped) -> std::optional<std::uint32_t> {
        if (at + 4 > mo.size()) return std::nullopt;
        std::uint32_t v = 0;
        std::memcpy(&v, mo.data() + at, 4);
        return swapped ? swap(v) : v;
    };
    const std::uint32_t first = *word(0, false);
    if (first != magic && first != magic_swapped) return fail("not a catalog: no magic number");
    // A file written with the other byte order shows the magic number reversed; every later word
    // then has to be swapped too.
    const bool swapped = first == magic_swapped;
    const auto count = word(8, swapped);
    const auto originals = word(12, swapped);
    const auto translations = word(16, swapped);
    if (!count || !originals || !translations) return fail("not a catalog: no tables");
    const auto text_at = [&](std::uint32_t table, std::uint32_t i) -> std::optional<std::string_view> {
        const auto length = word(table + 8ull * i, swapped);
        const auto offset = word(table + 8ull * i + 4, swapped);
        // The sum is made in 64 bits: in 32 bits an offset of 0xffffffff with a length of 2 would
        // wrap to 1 and pass the check.
        if (!length || !offset || std::uint64_t{*offset} + *length > mo.size()) return std::nullopt;
        return mo.substr(*offset, *length);
    };
    Catalog catalog;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const auto original = text_at(*originals, i);
        const auto translation = text_at(*translations, i);
        if (!original || !translation) return fail("not a catalog: an entry lies outside the file");
        // The empty key holds the header, which is not stored as a text. Without a Plural-Forms
        // line the English rule stays; a rule that cannot be parsed fails the whole catalog.
        if (original->empty()) {
            if (const auto expression = plural_expression(*translation)) {
                auto rule = PluralRule::parse(*expression);
                if (!rule) return fail(rule.error());
                catalog.rule_ = std::move(*rule);
            }
            continue;
        }
        // A plural entry keys by its singular: "one\0many" -> "form0\0form1\0…".
        const std::string_view key = original->substr(0, original->find('\0'));
        std::vector<std::string> forms;
        std::string_view rest = *translation;
        // Splits at each NUL, so "a\0b" gives two forms. Even an empty translation gives one empty
        // form.
        for (;;) {
            const auto end = rest.find('\0');
            forms.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        // If a key occurs twice, the later entry replaces the earlier one.
        catalog.entries_[std::string(key)] = std::move(forms);
    }
    return catalog;
}

std::optional<std::string_view> Catalog::find(std::string_view msgid) const {
    const auto found = entries_.find(std::string(msgid));
    // An empty translation means untranslated and counts as absent. The returned view points into
    // entries_ and lasts only as long as the catalog keeps that entry.
    if (found == entries_.end() || found->second.empty() || found->second.front().empty()) return std::nullopt;
    return found->second.front();
}

std::optional<std::string_view> Catalog::find_plural(std::string_view one, unsigned long n) const {
    const auto found = entries_.find(std::string(one));
    if (found == entries_.end()) return std::nullopt;
    const unsigned long form = rule_.form(n);
    // The rule and the entry are independent data, so the rule may name a form that this entry
    // does not have.
    if (form >= found->second.size() || found->second[form].empty()) return std::nullopt;
    return found->second[form];
}

}  // namespace wrenlet::i18n
