/*
 * Runs PCRE2 patterns over UTF-8 text, for searching and for replacing every match, under fixed
 * match, depth and heap limits. Both ways of building a pattern end in one compile step, which
 * leaves code and limits in a shared block that later calls only read. Each call reports an
 * outcome that separates a match, no match and a limit reached. Replacements come back as new
 * strings, empty unless the outcome is a match, so callers must look at the outcome first.
 */
#include "rules/pattern.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace wrenlet {

// The compiled code and a match context with the limits; match data is made per use, so the
// pattern can be shared between threads.
struct Pattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;

    Compiled() = default;
    // Copying would leave two owners of the same handles, and both would free them.
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    // Also runs when compiling stops halfway; PCRE2's free functions ignore the null handles left
    // then.
    ~Compiled() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

namespace {

// Match data sized for the pattern, freed when it goes.
struct MatchData {
    pcre2_match_data* data;
    // The allocation can fail and leave `data` null, so callers test it before matching.
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    ~MatchData() { pcre2_match_data_free(data); }
};

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    // A negative result means an unknown code or a message longer than the buffer; the bare number
    // is reported then.
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return fmt::format("error {}", code);
    return reinterpret_cast<const char*>(buffer);
}

bool over_limit(int code) {
    return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT ||
           code == PCRE2_ERROR_NOMEMORY;
}

// Every character that means something to PCRE2 escaped: the text matches as written.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        // "a.b" becomes "a\.b". Bytes of multi-byte UTF-8 characters are never in this list, so
        // they pass through whole.
        if (std::string_view("\\^$.|?*+()[]{}-#/ ").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

Result<Pattern> Pattern::compile(std::string_view pattern, bool case_sensitive) {
    auto compiled = std::make_shared<Compiled>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    // With UTF on, a pattern that is not valid UTF-8 fails to compile; UCP makes classes such as
    // \w and \d follow Unicode properties.
    const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (case_sensitive ? 0u : PCRE2_CASELESS);
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
    if (!compiled->code) return fail(fmt::format("at {}: {}", offset, error_text(error)));
    compiled->context = pcre2_match_context_create(nullptr);
    if (!compiled->context) return fail("out of memory");
    pcre2_set_match_limit(compiled->context, pattern_match_limit);
    pcre2_set_depth_limit(compiled->context, pattern_depth_limit);
    pcre2_set_heap_limit(compiled->context, pattern_heap_limit_kib);
    return Pattern(std::move(compiled));
}

Result<Pattern> Pattern::literal(std::string_view text, bool case_sensitive, bool whole) {
    const std::string body = escaped(text);
    // \z rather than $, which would also match before a final newline: a whole "ok" must not match
    // "ok\n".
    return compile(whole ? "\\A" + body + "\\z" : body, case_sensitive);
}

Pattern::Outcome Pattern::search(std::string_view subject) const {
    MatchData match(compiled_->code);
    if (!match.data) return Outcome::over_limit;
    const int found = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                  match.data, compiled_->context);
    if (found >= 0) return Outcome::matched;
    if (found == PCRE2_ERROR_NOMATCH) return Outcome::no_match;
    // Remaining errors, such as a subject that is not valid UTF-8, count as no match.
    return over_limit(found) ? Outcome::over_limit : Outcome::no_match;
}

namespace {

std::string substitute(const pcre2_code* code, pcre2_match_context* context, std::string_view subject,
                       std::string_view replacement, std::uint32_t extra, Pattern::Outcome& outcome) {
    MatchData match(code);
    if (!match.data) {
        outcome = Pattern::Outcome::over_limit;
        return {};
    }
    const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | extra;
    std::string out(subject.size() + replacement.size() + 64, '\0');
    // The first round tries a guessed size, the second the reported one. Replacing each "a" in ten
    // of them with 30 bytes starts with 104 bytes, learns that 301 are needed (terminator
    // included), and succeeds on the second round.
    for (int round = 0; round < 2; ++round) {
        // PCRE2 overwrites `size`, so each round sets it again to the buffer's capacity.
        PCRE2_SIZE size = out.size();
        const int done = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                          options, match.data, context,
                                          reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
        if (done == PCRE2_ERROR_NOMEMORY && round == 0) {
            out.resize(size);  // the length it needs, as the overflow option reports it
            continue;
        }
        if (done > 0) {
            // On success `size` leaves out the terminating zero, so this trims the string to the
            // text itself.
            out.resize(size);
            outcome = Pattern::Outcome::matched;
            return out;
        }
        outcome = done == 0 || done == PCRE2_ERROR_NOMATCH ? Pattern::Outcome::no_match
                  : over_limit(done)                       ? Pattern::Outcome::over_limit
                                                           : Pattern::Outcome::no_match;
        return {};
    }
    outcome = Pattern::Outcome::over_limit;
    return {};
}

}  // namespace

// Here "$1" or "${name}" in the replacement inserts a captured group; a malformed reference gives
// no_match and an empty string.
std::string Pattern::replace_all(std::string_view subject, std::string_view replacement, Outcome& outcome) const {
    return substitute(compiled_->code, compiled_->context, subject, replacement, 0, outcome);
}

std::string Pattern::replace_all_literally(std::string_view subject, std::string_view text, Outcome& outcome) const {
    std::string quoted;
    quoted.reserve(text.size());
    for (const char c : text) {
        // PCRE2 reads "$$" as one dollar sign, so "$5" is passed as "$$5" and comes out as "$5",
        // not as group 5.
        if (c == '$') quoted.push_back('$');
        quoted.push_back(c);
    }
    return substitute(compiled_->code, compiled_->context, subject, quoted, 0, outcome);
}

}  // namespace wrenlet
