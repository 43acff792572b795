#pragma once

#include <memory>
#include <mutex>

#include "rules/rule_engine.hpp"

namespace wrenlet {

// The rules in force, read by every play's intake and replaced whole when the user changes them.
// Thread-safe; a reader keeps the set it took for as long as it needs it.
class RulesBook {
  public:
    std::shared_ptr<const CompiledRules> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void use(CompiledRules rules) {
        auto next = std::make_shared<const CompiledRules>(std::move(rules));
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const CompiledRules> current_ = std::make_shared<const CompiledRules>();
};

}  // namespace wrenlet
