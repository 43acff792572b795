#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "plays/pending_scrobble.hpp"
#include "plays/queue_names.hpp"
#include "util/result.hpp"

namespace wrenlet {

// One target's record of what was handed to it and what came of it, beside its queue
// ({stem}.journal). A line is appended, and flushed to the disk, before a request goes
// ("sending") and as soon as its answer is read ("delivered", or "not delivered"), before any
// lock or queue save: a kill at any moment leaves either the answer on disk, or a "sending"
// line without one, which marks the play as in doubt. Such plays are never sent again blindly:
// the target is asked whether it has them.
//
// A delivered play is remembered for as long as the player could report it again (Last.fm
// takes plays up to 14 days old), so that neither a late report nor a correction of another
// play into its names sends it a second time after a restart. The journal is cut back after
// the queue was rewritten, once enough of it says nothing any more: kept are the lines of plays
// on their way or in doubt, and the delivered plays of the last 14 days. Thread-safe; every
// call blocks on the disk and belongs on a blocking thread.
class DeliveryJournal {
  public:
    // How long a delivered play is remembered.
    static constexpr std::int64_t remember_seconds = 14 * 24 * 60 * 60;
    // What the delivered plays of those days may take at most (tens of thousands of plays with
    // ordinary names); beyond it the oldest are forgotten first.
    static constexpr std::uint64_t delivered_budget_bytes = 4ull << 20;
    // The queue's own lines (500 plays, names capped at intake), the delivered plays' budget and
    // what may pile up before the next cut stay well below this; far larger is not ours.
    static constexpr std::uint64_t max_file_bytes = 24ull << 20;

    // `folder` resolves the folder when the journal is used (the settings folder in the program).
    DeliveryJournal(std::function<Result<std::filesystem::path>()> folder, QueueNames names);

    // What the file said when it was first read: plays the target has, and plays sent whose
    // answer was never written down. Read once; later calls return nothing.
    struct Recovered {
        std::vector<PendingScrobble> delivered;
        std::vector<PendingScrobble> in_doubt;
    };
    Recovered recover();

    // "About to send these". An error means the line may not be on disk.
    Result<void> sending(std::span<const PendingScrobble> plays);
    // The answer: the plays the target has and those it surely does not.
    Result<void> settled(std::span<const PendingScrobble> delivered, std::span<const PendingScrobble> not_delivered);

    // After the queue was saved holding exactly `queued`, at `now_unix`: drops the lines nothing
    // needs any more, once they are many (the file is rewritten only then, not at every save).
    Result<void> compact(const std::vector<PendingScrobble>& queued, std::int64_t now_unix);

    std::string file_name() const { return names_.stem + ".journal"; }

  private:
    enum class Mark : char { sending = 'S', delivered = 'D', not_delivered = 'N' };
    struct Entry {
        PendingScrobble play;
        Mark mark;
    };

    Result<std::filesystem::path> path() const;
    Result<void> append_locked(const std::vector<Entry>& entries);
    void note_locked(const Entry& entry);

    std::function<Result<std::filesystem::path>()> folder_;
    QueueNames names_;
    std::mutex mutex_;
    bool recovered_ = false;
    // Guarded by mutex_: the last mark of each play the file still holds a line for.
    std::unordered_map<std::string, Entry> last_mark_;
    std::size_t lines_ = 0;      // lines in the file as far as this process knows
    std::uint64_t bytes_ = 0;    // and its size
};

// One journal line, and a line read back (nullopt for one that is damaged, such as the half of a
// line a power cut left).
std::string journal_line(const PendingScrobble& play, char mark);
std::optional<std::pair<PendingScrobble, char>> parse_journal_line(std::string_view line);

}  // namespace wrenlet
