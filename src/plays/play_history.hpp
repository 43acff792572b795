#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plays/pending_scrobble.hpp"
#include "plays/play_record.hpp"
#include "plays/plays_database.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace wrenlet {

std::string serialize_play_history(const std::vector<PlayRecord>& records);
Result<std::vector<PlayRecord>> parse_play_history(std::string_view text);

// Every play the companion handled, in the plays database, so the window can show what happened
// to each across restarts; the newest `capacity` also in memory. Recording never waits for the
// disk: each change is written on a thread of its own as one short transaction, in order.
// Thread-safe.
class PlayHistory {
  public:
    // Plays kept in memory (the newest): the history itself keeps every play.
    static constexpr std::size_t capacity = 1000;

    // Without a database, the history lives in memory only.
    explicit PlayHistory(std::function<Result<std::shared_ptr<PlaysDatabase>>()> database = {},
                         std::shared_ptr<const Clock> clock = system_clock());
    ~PlayHistory();

    // Reads the newest plays once (later calls change nothing). Blocking: call it off the event loops.
    void load();

    // A new play started: it is shown (without a fate) from now on.
    // `edit`: the user's edit rules changed it from these names.
    void started(const PendingScrobble& play, std::optional<std::string> cover_url,
                 std::optional<PlayEdit> edit = std::nullopt);
    // The play's fate at `target`, found by the names that target has it under (a play not seen
    // yet is added).
    void set_fate(std::string_view target, const PendingScrobble& play, PlayFate fate, std::string reason = {},
                  std::uint32_t tries = 0);
    // The user corrected `target`'s copy of the play: that target's fate carries the new names,
    // and the record itself takes them when no other target has the play.
    void corrected(std::string_view target, const PendingScrobble& before, const PendingScrobble& after);

    // The newest plays kept in memory.
    std::vector<PlayRecord> snapshot() const;
    // Newest first, plays that started before `before` (all when absent), at most `limit`: from
    // the database once everything written so far is in it, else from memory.
    struct Page {
        std::vector<PlayRecord> plays;
        bool more = false;
        std::optional<std::int64_t> total{};  // with a filter: how many it lets through
    };
    Page page(std::optional<std::int64_t> before, std::size_t limit, const HistoryFilter& filter = {}) const;
    // Plays that counted per day since `since_unix` (see PlaysDatabase::history_days).
    std::vector<std::pair<std::int64_t, std::int64_t>> days(std::int64_t since_unix, std::int64_t offset_seconds) const;
    // Moves on with every change and again once it is in the database: the window asks for the
    // plays only when it moved.
    std::uint64_t version() const { return version_.load(); }

    // Waits until every change is written (tests).
    void wait_saved() const;

  private:
    using Write = std::function<Result<void>(PlaysDatabase&)>;
    PlayRecord* find_locked(std::string_view target, const std::string& key);
    PlayRecord& record_locked(std::string_view target, const PendingScrobble& play);
    void changed_locked(Write write);
    void write_pending();

    std::function<Result<std::shared_ptr<PlaysDatabase>>()> database_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<PlayRecord> records_;  // newest first
    PlayRecord scratch_;               // where a play older than all those in memory is recorded
    bool loaded_ = false;
    std::atomic<std::uint64_t> version_{1};
    std::vector<Write> writes_;  // guarded by mutex_: changes not yet written, oldest first
    bool writing_ = false;       // a write is posted or running
    bool failure_told_ = false;
    mutable std::condition_variable written_;
};

}  // namespace wrenlet
