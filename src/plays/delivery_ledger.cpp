/*
 * Keeps each play's identity key in one of two sets, in flight or delivered, and refuses a claim
 * while either holds it. Settling takes the key out of flight, and a failed send thereby makes the
 * play claimable again.
 */
#include "plays/delivery_ledger.hpp"

#include <unordered_map>

namespace wrenlet {

// The caller must hold mutex_, so that the check and the insert are one step.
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
        // A play listed twice is claimed once, as its first claim is in flight by then.
        if (claim_locked(identity_key(play))) claimed.push_back(play);
    }
    return claimed;
}

void DeliveryLedger::settle(std::span<const PendingScrobble> plays, bool delivered) {
    std::lock_guard lock(mutex_);
    for (const auto& play : plays) {
        std::string key = identity_key(play);
        in_flight_.erase(key);
        // A key already remembered is not queued again: a second entry in delivery_order_ would
        // outlive the first, whose removal drops the key from delivered_.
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

void ClaimedPlays::keep_queued(const std::vector<PendingScrobble>& queued) {
    std::unordered_map<std::string, const PendingScrobble*> by_key;
    for (const auto& play : queued) by_key.emplace(identity_key(play), &play);
    std::vector<PendingScrobble> kept;
    std::vector<PendingScrobble> gone;
    for (auto& play : plays_) {
        const auto found = by_key.find(identity_key(play));
        if (found == by_key.end()) {
            gone.push_back(std::move(play));
        } else {
            kept.push_back(*found->second);
        }
    }
    // Released here because plays_ is about to lose them, and the later settle or destructor
    // covers only what plays_ holds.
    ledger_.settle(gone, false);
    plays_ = std::move(kept);
}

}  // namespace wrenlet
