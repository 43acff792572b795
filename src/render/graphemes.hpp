#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace wrenlet {

// Where each user-perceived character starts, in code points: Unicode's extended grapheme
// clusters (a base with its marks, a Hangul syllable of jamo, an Indic conjunct, an emoji with
// its modifier, keycap, tags or joined emoji, a pair of flag letters). Stops after `limit`
// starts, so finding the first few characters of a long text costs only those.
std::vector<std::size_t> grapheme_starts(std::u32string_view text,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// The one rule newer than the library's tables: a consonant joined by a virama to the consonant
// before it (Devanagari "क्ष") stays with it. Called for each character of a text in turn,
// `seen` starting at 0: whether c belongs to the character before it by that rule.
bool joins_indic_conjunct(char32_t c, int& seen);

// At most n user-perceived characters: longer texts keep n − 1 of them and end in "…". No
// character keeps more than 30 combining marks in a row or 32 code points in all (the rest are
// dropped): no title anyone writes has more, and shaping long runs of marks takes quadratic
// time. The work is bounded by what is kept, however long the text.
std::u32string shorten_chars(std::u32string_view text, std::size_t n);
std::string shorten_chars(std::string_view text, std::size_t n);

}  // namespace wrenlet
