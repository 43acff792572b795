#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace wrenlet {

// A compiled regular expression (PCRE2, UTF-8, Unicode classes) whose every match has a bounded
// cost: a match, depth and heap limit, so that no title of any length or shape can make it run
// long. Compiled once, used from any thread.
class Pattern {
  public:
    // How a use of the pattern ended.
    enum class Outcome { matched, no_match, over_limit };

    // The pattern's own error, with the position PCRE2 gives ("at 3: missing closing parenthesis").
    static Result<Pattern> compile(std::string_view pattern, bool case_sensitive);
    // `text` matched literally, whole or anywhere.
    static Result<Pattern> literal(std::string_view text, bool case_sensitive, bool whole);

    Outcome search(std::string_view subject) const;
    // Every match replaced by `replacement` ($1, ${name}, $$ for a dollar); nothing when no match
    // or over the limit (`outcome` says which).
    std::string replace_all(std::string_view subject, std::string_view replacement, Outcome& outcome) const;
    // Every match replaced by `text` as it is.
    std::string replace_all_literally(std::string_view subject, std::string_view text, Outcome& outcome) const;

  private:
    struct Compiled;
    explicit Pattern(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<const Compiled> compiled_;
};

// The limits every match runs under: a pattern that reaches them costs a play about 2 ms
// (bench/rules_cost), since rules run on the loop that takes the report.
inline constexpr unsigned pattern_match_limit = 200'000;
inline constexpr unsigned pattern_depth_limit = 10'000;
inline constexpr unsigned pattern_heap_limit_kib = 8 * 1024;

}  // namespace wrenlet
