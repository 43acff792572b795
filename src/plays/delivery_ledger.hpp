#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "plays/pending_scrobble.hpp"

namespace wrenlet {

// Which plays have been handed to the target, by identity key, so that none is sent twice by
// our own retries: a live retry of a play the backlog just delivered, a batch whose save failed
// after the target took it, a flush and a live attempt sending the same play at once, a play
// reported again, or another corrected into its names.
//
// A play is claimed before it is sent and settled with the outcome. A delivered play is
// remembered (the most recent `remembered` of them, filled at start from the delivery journal's
// last 14 days) even after the queue has dropped it. Thread-safe; every call is short.
class DeliveryLedger {
  public:
    static constexpr std::size_t remembered = 65536;

    // Claims the play for sending; false when it was delivered already or is being sent now.
    bool claim(const PendingScrobble& play);
    // The plays of `plays` that could be claimed, in order, at most `limit` of them.
    std::vector<PendingScrobble> claim_some(std::span<const PendingScrobble> plays,
                                            std::size_t limit);
    // Ends a claim: on success the plays count as delivered from now on.
    void settle(std::span<const PendingScrobble> plays, bool delivered);
    bool delivered(const PendingScrobble& play) const;

  private:
    bool claim_locked(const std::string& key);

    mutable std::mutex mutex_;
    std::unordered_set<std::string> in_flight_;
    std::unordered_set<std::string> delivered_;
    std::deque<std::string> delivery_order_;  // oldest first, for the cap
};

// Plays claimed from a ledger; released as not delivered when it goes unless settled first, so
// a sender that fails in an unexpected way never keeps its plays claimed.
class ClaimedPlays {
  public:
    ClaimedPlays(DeliveryLedger& ledger, std::vector<PendingScrobble> plays)
        : ledger_(ledger), plays_(std::move(plays)) {}
    ~ClaimedPlays() {
        if (!settled_) ledger_.settle(plays_, false);
    }
    ClaimedPlays(const ClaimedPlays&) = delete;
    ClaimedPlays& operator=(const ClaimedPlays&) = delete;

    const std::vector<PendingScrobble>& plays() const { return plays_; }
    bool empty() const { return plays_.empty(); }
    // Brings the claimed plays in line with the queue as it reads now: each takes the queued
    // copy's content (an album corrected meanwhile), and one the queue no longer holds (removed
    // or renamed by the user while this sender waited) is released rather than sent.
    void keep_queued(const std::vector<PendingScrobble>& queued);
    void settle(bool delivered) {
        ledger_.settle(plays_, delivered);
        settled_ = true;
    }

  private:
    DeliveryLedger& ledger_;
    std::vector<PendingScrobble> plays_;
    bool settled_ = false;
};

}  // namespace wrenlet
