#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "plays/pending_scrobble.hpp"
#include "plays/plays_database.hpp"
#include "plays/queue_names.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace wrenlet {

// One target's record of what was handed to it and what came of it: a mark in the plays
// database per play, committed to the disk before a request goes ("sending") and as soon as
// its answer is read ("delivered", or "not delivered", which ends the "sending" mark), before
// any lock or queue change. A kill at any moment leaves either the answer, or a "sending" mark
// without one, which marks the play as in doubt. Such plays are never sent again blindly: the
// target is asked whether it has them.
//
// A delivered play is remembered for as long as the player could report it again (Last.fm
// takes plays up to 14 days old), so that neither a late report nor a correction of another
// play into its names sends it a second time after a restart. Thread-safe; every call blocks on
// the disk and belongs on a blocking thread.
class DeliveryJournal {
  public:
    // How long a delivered play is remembered, and how many at most.
    static constexpr std::int64_t remember_seconds = 14 * 24 * 60 * 60;
    static constexpr std::size_t remembered = 65536;

    DeliveryJournal(std::function<Result<std::shared_ptr<PlaysDatabase>>()> database, QueueNames names,
                    std::shared_ptr<const Clock> clock = system_clock());

    // What the marks said when first read: plays the target has, and plays sent whose answer
    // was never written down. Read once; later calls return nothing.
    struct Recovered {
        std::vector<PendingScrobble> delivered;
        std::vector<PendingScrobble> in_doubt;
    };
    Recovered recover();
    // Whether the marks have been read (they could not be while the database was unusable).
    bool recovered();

    // "About to send these". An error means the mark may not be on disk.
    Result<void> sending(std::span<const PendingScrobble> plays);
    // The answer: the plays the target has and those it surely does not.
    Result<void> settled(std::span<const PendingScrobble> delivered, std::span<const PendingScrobble> not_delivered);

  private:
    std::function<Result<std::shared_ptr<PlaysDatabase>>()> database_;
    QueueNames names_;
    std::shared_ptr<const Clock> clock_;
    std::mutex mutex_;
    bool recovered_ = false;
    std::int64_t forgotten_at_ = 0;  // when delivered marks were last cut back (Unix seconds)
};

}  // namespace wrenlet
