#pragma once

#include <string>
#include <vector>

#include "rules/rules.hpp"

namespace wrenlet {

// Ready-made edit rules for the untidy names players give most often. None is on until the
// user adds it; once added it is a rule like any other, to read and change.
struct RulePreset {
    std::string id;
    std::string name;  // in the user's language
    EditRule rule;
};

std::vector<RulePreset> rule_presets();

}  // namespace wrenlet
