#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "rules/rule_engine.hpp"
#include "rules/rules.hpp"
#include "util/result.hpp"

namespace wrenlet {

// rules.json beside config.json: the rules as the user taught them.
Result<std::filesystem::path> rules_file_path();

struct RulesRead {
    Rules rules;
    // Set when a file that could not be used was kept aside under this name (the rules are then
    // empty): said to the user once.
    std::optional<std::string> kept_aside;
};

// Reads the file; a missing one is no rules. One that is not valid rules, or whose patterns do
// not compile, is renamed "rules.json.unreadable-{now}" and never overwritten. A file that
// cannot be looked at now is an error (nothing is renamed). Blocking.
Result<RulesRead> read_rules_file(std::int64_t now_unix_seconds);

// The one writer: under its lock the file is read again, `change` edits what it holds, the
// result must compile, and it is written atomically (owner-only). Returns the rules written,
// compiled. A file that could not be used is kept aside first, as above. Blocking.
struct RulesChanged {
    CompiledRules compiled;
    std::optional<std::string> kept_aside;
};
Result<RulesChanged> change_rules_file(const std::function<Result<void>(Rules&)>& change, std::int64_t now_unix_seconds);

}  // namespace wrenlet
