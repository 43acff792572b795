#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plays/pending_scrobble.hpp"
#include "plays/play_record.hpp"
#include "plays/refused_store.hpp"
#include "plays/sqlite_connection.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Every play the program keeps, in one SQLite file (plays.sqlite3 beside config.json): per
// target the plays waiting, the delivery marks, the plays refused, and the history of every play
// with each target's fate. Each call is one short transaction of a few rows, committed to the
// disk before it returns, so its cost does not grow with the queues or the history. Thread-safe;
// every call blocks on the disk and belongs off the event loops.
//
// A target is named by a short id ("lastfm", "listenbrainz").
// Which plays the history shows: all, or those a search and filters name.
struct HistoryFilter {
    // Words, each the start of a word of the artist, title or album, letter case and diacritics
    // folded ("кин" finds "Кино", "ё" is "е").
    std::string search;
    std::optional<PlayFate> fate;      // the play has this fate (at `target`, when given)
    std::optional<std::string> target; // the play was meant for this target
    std::optional<std::int64_t> from_unix;  // started at or after
    std::optional<std::int64_t> to_unix;    // started before

    bool any() const { return !search.empty() || fate || target || from_unix || to_unix; }
};

// A search text as FTS5 takes it: each word quoted and a prefix ("a b" → "a"* "b"*), so that
// nothing the user types is read as the query language. Empty when there is no word.
std::string search_query(std::string_view text);

class PlaysDatabase {
  public:
    static constexpr int schema_version = 3;
    static constexpr std::string_view file_name = "plays.sqlite3";

    // Opens the file, creating it (and the schema) when it is new. A file that is not a database
    // or fails its check is renamed aside ({name}.corrupt.{unix seconds}) and a new one started;
    // `set_aside` then says where it went.
    struct Opened {
        std::unique_ptr<PlaysDatabase> database;
        bool created = false;
        std::optional<std::filesystem::path> set_aside;
    };
    static Result<Opened> open(const std::filesystem::path& file, std::int64_t now_unix);

    const std::filesystem::path& file() const { return file_; }

    // --- the plays waiting for a target, oldest first
    Result<std::vector<PendingScrobble>> queued(std::string_view target);
    Result<std::size_t> queued_count(std::string_view target);
    // Adds the play; false when one with its identity waits already.
    Result<bool> add_queued(std::string_view target, const PendingScrobble& play);
    // Makes the queue hold exactly `plays`, writing only the rows that differ.
    Result<void> replace_queued(std::string_view target, std::span<const PendingScrobble> plays);
    Result<void> remove_queued(std::string_view target, std::span<const PendingScrobble> plays);
    // Raises each play's count of failed tries to at least its value here.
    Result<void> count_tries(std::string_view target, std::span<const PendingScrobble> plays);

    // --- delivery marks: the last word about each play handed to a target
    enum class Mark : char { sending = 'S', delivered = 'D', not_delivered = 'N' };
    struct MarkedPlay {
        PendingScrobble play;
        Mark mark;
        std::int64_t at = 0;
    };
    // "not delivered" ends what a "sending" mark said: the row goes.
    Result<void> mark(std::string_view target, std::span<const PendingScrobble> plays, Mark mark, std::int64_t at);
    Result<std::vector<MarkedPlay>> marks(std::string_view target);
    // Forgets delivered plays that started before `before_unix`, and keeps the newest `keep`.
    Result<void> forget_delivered(std::string_view target, std::int64_t before_unix, std::size_t keep);

    // --- plays a target refused
    Result<std::vector<RefusedPlay>> refused(std::string_view target);
    Result<std::size_t> refused_count(std::string_view target);
    // Adds those not kept yet; then, beyond `capacity`, drops the oldest refusals and returns them.
    Result<std::vector<RefusedPlay>> add_refused(std::string_view target, std::span<const RefusedPlay> plays,
                                                 std::size_t capacity);
    Result<void> remove_refused(std::string_view target, std::span<const PendingScrobble> plays);

    // --- the history of every play
    // A play started: recorded (names, start, cover) if it is new; a cover given later is kept.
    Result<void> history_started(const PendingScrobble& play, const std::optional<std::string>& cover_url,
                                 const std::optional<PlayEdit>& edit = std::nullopt);
    // The play's fate at the target; the play is found by the names the target has it under.
    // A play the target has already is not turned back into waiting or not counted.
    Result<void> history_fate(std::string_view target, const PendingScrobble& play, const TargetFate& fate);
    // The user corrected the target's copy: the names go on that target's fate only, unless no
    // other target has the play, when the record itself takes them.
    Result<void> history_corrected(std::string_view target, const PendingScrobble& before,
                                   const PendingScrobble& after);
    // Newest first: plays that started before `before` (all when absent), at most `limit`, of
    // those the filter lets through; with a filter, how many it lets through in all.
    struct HistoryPage {
        std::vector<PlayRecord> plays;
        bool more = false;
        std::optional<std::int64_t> total{};
    };
    Result<HistoryPage> history_page(std::optional<std::int64_t> before, std::size_t limit,
                                     const HistoryFilter& filter = {});
    // Plays that counted (sent, waiting, refused or ignored somewhere) per day since
    // `since_unix`, days numbered as (start + offset_seconds) / 86400: the window's local days.
    Result<std::vector<std::pair<std::int64_t, std::int64_t>>> history_days(std::int64_t since_unix,
                                                                            std::int64_t offset_seconds);

    // Runs `work` in one transaction (the import of earlier files); rolled back when it fails.
    Result<void> in_transaction(const std::function<Result<void>()>& work);
    // A setting of this file ("imported_at"), or nothing.
    Result<std::optional<std::string>> setting(std::string_view name);
    Result<void> set_setting(std::string_view name, std::string_view value);

    // Makes every later write fail, as a full disk or a read-only folder would (tests).
    Result<void> refuse_writes(bool refuse);

  private:
    PlaysDatabase(sql::Connection db, std::filesystem::path file) : db_(std::move(db)), file_(std::move(file)) {}
    Result<void> create_schema();
    Result<void> remove_keys(std::string_view table, std::string_view target, std::span<const PendingScrobble> plays);
    Result<std::optional<std::int64_t>> history_id(std::string_view target, const std::string& key);
    // The search's entry for play `id` made anew from its names (none when the play is gone).
    Result<void> index_play(std::int64_t id);
    Result<void> write_fate(std::int64_t id, std::string_view target, const TargetFate& fate);

    // Recursive: the import's transaction calls the other operations.
    std::recursive_mutex mutex_;
    sql::Connection db_;
    std::filesystem::path file_;
};

}  // namespace wrenlet
