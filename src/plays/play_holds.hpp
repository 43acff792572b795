#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "plays/pending_scrobble.hpp"

namespace wrenlet {

// Plays Last.fm did not take yet for a reason of their own (a timestamp ahead of its clock),
// each held back until a time on the steady clock. Memory only: after a restart they are simply
// tried again. Thread-safe.
class PlayHolds {
public:
    static constexpr std::size_t capacity = 1000;

    void hold(const PendingScrobble& play, std::int64_t until_steady_ms) {
        std::lock_guard lock(mutex_);
        if (holds_.size() >= capacity) {
            for (auto it = holds_.begin(); it != holds_.end();) {
                it = it->second <= until_steady_ms - 600'000 ? holds_.erase(it) : std::next(it);
            }
            if (holds_.size() >= capacity) holds_.erase(holds_.begin());
        }
        holds_[identity_key(play)] = until_steady_ms;
    }

    bool held(const PendingScrobble& play, std::int64_t now_steady_ms) const {
        std::lock_guard lock(mutex_);
        const auto found = holds_.find(identity_key(play));
        return found != holds_.end() && found->second > now_steady_ms;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> holds_;
};

}  // namespace wrenlet
