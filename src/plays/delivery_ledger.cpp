/*
 * Moves each play's key through two sets under one mutex: a claim puts it in in_flight_, settling
 * takes it out, and success adds it to delivered_. A key in either set cannot be claimed. Settling
 * needs no earlier claim, so plays recovered from a journal can be recorded directly.
 */
#include "plays/delivery_ledger.hpp"

namespace wrenlet {

// Call with mutex_ held: check and insert must be one step, or two senders could both claim the
// key.
bool DeliveryLedger::claim_locked(const std::string& key) {
    if (delivered_.contains(key) || in_flight_.contains(key)) return false;
    in_flight_.insert(key);
    return true;
}

bool DeliveryLedger::claim(const PendingScrobble& play) {
    std::lock_guard lock(mutex_);
    return claim_locked(identity_key(play));
}

std::vector<PendingScrobble> DeliveryLedger::claim_some(std::span<const PendingScrobble> plays,
                                                        std::size_t limit) {
    std::vector<PendingScrobble> claimed;
    std::lock_guard lock(mutex_);
    for (const auto& play : plays) {
        if (claimed.size() == limit) break;
        if (claim_locked(identity_key(play))) claimed.push_back(play);
    }
    return claimed;
}

void DeliveryLedger::settle(std::span<const PendingScrobble> plays, bool delivered) {
    std::lock_guard lock(mutex_);
    for (const auto& play : plays) {
        std::string key = identity_key(play);
        in_flight_.erase(key);
        // A key already delivered gets no second deque entry, whose older copy would evict it
        // early.
        if (!delivered || !delivered_.insert(key).second) continue;
        delivery_order_.push_back(std::move(key));
        if (delivery_order_.size() > remembered) {
            delivered_.erase(delivery_order_.front());
            delivery_order_.pop_front();
        }
    }
}

bool DeliveryLedger::delivered(const PendingScrobble& play) const {
    std::lock_guard lock(mutex_);
    return delivered_.contains(identity_key(play));
}

}  // namespace wrenlet
