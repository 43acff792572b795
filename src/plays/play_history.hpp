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
#include "util/clock.hpp"
#include "util/result.hpp"

namespace wrenlet {

// What became of a play at one target.
enum class PlayFate {
    waiting,      // in the target's queue
    sent,         // the target has it
    ignored,      // the target took the request but dropped the play (its reason kept)
    refused,      // the target refused the play itself: kept aside until sent again by hand
    not_counted,  // the player moved on before the play counted
    removed,      // taken out of the queue by the user
};

std::string_view fate_name(PlayFate fate);
std::optional<PlayFate> fate_from_name(std::string_view name);

struct TargetFate {
    PlayFate fate = PlayFate::waiting;
    std::int64_t at = 0;       // when it became so (Unix seconds)
    std::string reason;        // the target's words, for ignored and refused plays
    std::uint32_t tries = 0;   // failed sends so far, for waiting plays

    bool operator==(const TargetFate&) const = default;
};

// One play the companion handled, and its fate at each target it was meant for ("Last.fm",
// "ListenBrainz"). A play that is still playing has no fate yet.
struct PlayRecord {
    std::string artist;
    std::string track;
    std::optional<std::string> album;
    std::int64_t timestamp = 0;
    std::optional<std::string> cover_url;
    std::map<std::string, TargetFate> fates;

    bool operator==(const PlayRecord&) const = default;
};

std::string serialize_play_history(const std::vector<PlayRecord>& records);
Result<std::vector<PlayRecord>> parse_play_history(std::string_view text);

// The last plays the companion handled, newest first, kept in play_history.json beside the
// queues so the window can show what happened to each across restarts. Recording never waits
// for the disk: each change is saved whole and atomically on a thread of its own, changes made
// while a save runs going into the next one. A file that cannot be read is set aside as
// play_history.json.corrupt.{seconds}. Thread-safe.
class PlayHistory {
  public:
    static constexpr std::size_t capacity = 1000;

    // `folder` resolves the folder when the history is loaded or saved; empty: nothing on disk.
    explicit PlayHistory(std::function<Result<std::filesystem::path>()> folder = {},
                         std::shared_ptr<const Clock> clock = system_clock());

    // Reads the file once (later calls change nothing). Blocking: call it off the event loops.
    void load();

    // A new play started: it is shown (without a fate) from now on.
    void started(const PendingScrobble& play, std::optional<std::string> cover_url);
    // The play's fate at `target` (a play not seen yet is added).
    void set_fate(std::string_view target, const PendingScrobble& play, PlayFate fate, std::string reason = {},
                  std::uint32_t tries = 0);
    // The user corrected the play's names: the record follows the play.
    void corrected(const PendingScrobble& before, const PendingScrobble& after);

    std::vector<PlayRecord> snapshot() const;
    // Moves on with every change: the window asks for the plays only when it moved.
    std::uint64_t version() const { return version_.load(); }

    // Waits until no save is pending or running (tests).
    void wait_saved() const;

  private:
    PlayRecord* find_locked(const std::string& key);
    PlayRecord& record_locked(const PendingScrobble& play);
    void changed_locked();
    void save_now();
    Result<std::filesystem::path> path() const;

    std::function<Result<std::filesystem::path>()> folder_;
    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<PlayRecord> records_;  // newest first
    PlayRecord scratch_;               // where a play too old to keep is recorded, and forgotten
    bool loaded_ = false;
    std::atomic<std::uint64_t> version_{1};
    bool save_queued_ = false;  // guarded by mutex_: a save is posted or running
    bool save_running_ = false;
    bool save_again_ = false;   // changed while the running save wrote
    bool failure_told_ = false;
    mutable std::condition_variable saved_;
};

}  // namespace wrenlet
