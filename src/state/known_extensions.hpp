#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenlet {

// The browser extensions that may use the extension's routes: the store's and those the user
// listed in config.json (`extension_ids`), as the origins their requests carry
// ("chrome-extension://{id}"). Read by every request that carries an Origin; set at start and
// whenever the file changes. Thread-safe; every call is short.
class KnownExtensions {
  public:
    void set(const std::string& store_id, const std::vector<std::string>& listed) {
        {
            std::lock_guard lock(mutex_);
            store_ = store_id.empty() ? std::string() : origin_of(store_id);
        }
        set_listed(listed);
    }
    // The user's list changed (config.json); the store's extension stays.
    void set_listed(const std::vector<std::string>& listed) {
        std::vector<std::string> origins;
        for (const auto& id : listed) origins.push_back(origin_of(id));
        std::lock_guard lock(mutex_);
        listed_ = std::move(origins);
    }
    bool allows(std::string_view origin) const {
        std::lock_guard lock(mutex_);
        if (!store_.empty() && origin == store_) return true;
        for (const auto& known : listed_) {
            if (origin == known) return true;
        }
        return false;
    }

  private:
    static std::string origin_of(const std::string& id) { return "chrome-extension://" + id; }

    mutable std::mutex mutex_;
    std::string store_;
    std::vector<std::string> listed_;
};

}  // namespace wrenlet
