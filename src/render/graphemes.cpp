/*
 * Splits text into user-perceived characters and shortens it by them. grapheme_starts and
 * shorten_chars each feed a fresh Segmenter one code point at a time, in order from the start of
 * the text, because every answer depends on the code points before it. The Segmenter asks utf8proc
 * for a break and then lets joins_indic_conjunct overrule it. The UTF-8 overload decodes, calls
 * the UTF-32 one and encodes the result.
 */
#include "render/graphemes.hpp"

#include <utf8proc.h>

#include "util/text.hpp"

namespace wrenlet {
namespace {

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// The viramas that join consonants into one character, and the consonants they join, of the
// six scripts Unicode 15.1 keeps conjuncts whole in (Devanagari, Bengali, Gujarati, Oriya,
// Telugu, Malayalam).
bool conjunct_linker(char32_t c) {
    return c == 0x094D || c == 0x09CD || c == 0x0ACD || c == 0x0B4D || c == 0x0C4D || c == 0x0D4D;
}

bool conjunct_consonant(char32_t c) {
    // Turns away text outside these scripts, such as Latin, before the long list of ranges; both
    // bounds must still enclose every range below.
    if (c < 0x0915 || c > 0x0D3A) return false;
    return in(c, 0x0915, 0x0939) || in(c, 0x0958, 0x095F) || in(c, 0x0978, 0x097F) ||  // Devanagari
           in(c, 0x0995, 0x09A8) || in(c, 0x09AA, 0x09B0) || c == 0x09B2 || in(c, 0x09B6, 0x09B9) ||
           in(c, 0x09DC, 0x09DD) || c == 0x09DF || in(c, 0x09F0, 0x09F1) ||  // Bengali
           in(c, 0x0A95, 0x0AA8) || in(c, 0x0AAA, 0x0AB0) || in(c, 0x0AB2, 0x0AB3) || in(c, 0x0AB5, 0x0AB9) ||
           c == 0x0AF9 ||  // Gujarati
           in(c, 0x0B15, 0x0B28) || in(c, 0x0B2A, 0x0B30) || in(c, 0x0B32, 0x0B33) || in(c, 0x0B35, 0x0B39) ||
           in(c, 0x0B5C, 0x0B5D) || c == 0x0B5F || c == 0x0B71 ||                     // Oriya
           in(c, 0x0C15, 0x0C28) || in(c, 0x0C2A, 0x0C39) || in(c, 0x0C58, 0x0C5A) ||  // Telugu
           in(c, 0x0D15, 0x0D3A);                                                      // Malayalam
}

bool conjunct_extend(char32_t c) {
    const auto bound = utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass;
    return bound == UTF8PROC_BOUNDCLASS_EXTEND || bound == UTF8PROC_BOUNDCLASS_ZWJ;
}

bool combining_mark(char32_t c) {
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->combining_class != 0;
}

constexpr std::size_t max_marks_in_a_row = 30;       // Unicode's stream-safe limit
constexpr std::size_t max_code_points_per_char = 32;  // the longest emoji sequence has 10

// Walks a text character by character.
class Segmenter {
public:
    // Whether c starts a new user-perceived character.
    bool starts_character(char32_t c) {
        bool starts = true;
        if (started_) {
            // state_ carries what a pair of code points can't show, such as whether a flag letter
            // is the first or second of its pair.
            starts = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous_),
                                                      static_cast<utf8proc_int32_t>(c), &state_);
        }
        // Runs for every code point, even where utf8proc already joins, since conjunct_ must see
        // them all. It can only remove a break, never add one.
        if (joins_indic_conjunct(c, conjunct_)) starts = false;
        started_ = true;
        previous_ = c;
        return starts;
    }

private:
    bool started_ = false;
    char32_t previous_ = 0;
    utf8proc_int32_t state_ = 0;
    int conjunct_ = 0;
};

}  // namespace

// Unicode 15.0's tables, which utf8proc 2.8 has, break after the virama; rule GB9c of 15.1 keeps
// consonant + marks and joiners with a virama + consonant together.
bool joins_indic_conjunct(char32_t c, int& seen) {
    // seen is 0 with no consonant pending, 1 after a consonant and 2 once a virama has followed
    // it. For U+0915 U+094D U+0937 it goes 1, 2, then 1 again, and the last call returns true;
    // ending at 1 lets a further virama and consonant join too.
    const bool consonant = conjunct_consonant(c);
    const bool joins = seen == 2 && consonant;
    if (consonant) {
        seen = 1;
    } else if (conjunct_linker(c)) {
        seen = seen ? 2 : 0;
    } else if (!(seen && conjunct_extend(c))) {
        // Marks and joiners leave a pending consonant as it is; anything else ends the sequence.
        seen = 0;
    }
    return joins;
}

std::vector<std::size_t> grapheme_starts(std::u32string_view text, std::size_t limit) {
    std::vector<std::size_t> starts;
    Segmenter segmenter;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (segmenter.starts_character(text[i])) {
            // Tested only when a further start turns up, so a limit of 0 gives an empty result.
            if (starts.size() == limit) break;
            starts.push_back(i);
        }
    }
    return starts;
}

std::u32string shorten_chars(std::u32string_view text, std::size_t n) {
    std::u32string kept;
    Segmenter segmenter;
    std::size_t characters = 0, marks = 0, in_character = 0, end_of_last_whole = 0;
    bool cut = false;
    for (const char32_t c : text) {
        if (segmenter.starts_character(c)) {
            if (characters == n) {
                cut = true;
                break;
            }
            ++characters;
            // Remembers where the nth character begins, as the ellipsis takes its place if another
            // follows. With n = 3, "abcd" stores 2 at "c", is cut at "d" and becomes "ab…".
            if (characters == n) end_of_last_whole = kept.size();
            in_character = 0;
        }
        marks = combining_mark(c) ? marks + 1 : 0;
        // Dropped code points have already passed through the segmenter, so the breaks stay those
        // of the full text. Dropped marks still count towards the row, which only a non-mark ends.
        if (marks > max_marks_in_a_row || in_character == max_code_points_per_char) continue;
        ++in_character;
        kept.push_back(c);
    }
    if (!cut) return kept;
    // No room for a character beside the ellipsis; n = 0 also gives "…" unless the text is empty.
    if (n <= 1) return U"…";
    kept.resize(end_of_last_whole);
    kept.push_back(U'…');
    return kept;
}

std::string shorten_chars(std::string_view text, std::size_t n) {
    return text::encode_utf8(shorten_chars(text::decode_utf8(text), n));
}

}  // namespace wrenlet
