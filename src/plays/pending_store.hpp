#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "plays/delivery_journal.hpp"
#include "plays/delivery_ledger.hpp"
#include "plays/pending_scrobble.hpp"
#include "plays/play_holds.hpp"
#include "plays/queue_names.hpp"
#include "plays/store_notice.hpp"
#include "plays/refused_store.hpp"
#include "util/async_mutex.hpp"
#include "util/clock.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {

// The file operations the store uses; tests replace single ones to make them fail.
class PendingFileOps {
public:
    virtual ~PendingFileOps() = default;
    virtual Result<void> create_directories(const std::filesystem::path& path);
    virtual Result<fs::WritableFile> create_file(const std::filesystem::path& path);
    virtual Result<void> write_all(fs::WritableFile& file, std::string_view bytes);
    virtual Result<void> sync(fs::WritableFile& file);
    virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual Result<void> remove(const std::filesystem::path& path);
    virtual Result<bool> exists(const std::filesystem::path& path);
    virtual std::expected<std::string, fs::ReadError> read(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes);
    virtual void sync_directory(const std::filesystem::path& path);
};

// One target's queue beside config.json (pending_scrobbles.json for Last.fm): plays that still
// have to reach that target.
//
// load, save and enqueue are synchronous and take no lock; tasks on the event loops run them
// through offload(). Every load-modify-save sequence (an
// enqueue; each of a flush's two short sequences, before and after its Last.fm request) holds
// sequence_lock() so that no queued play is lost and no two saves share a temporary file. The
// lock is never held across a network request.
class PendingStore {
public:
    static constexpr std::size_t capacity = 500;
    // 500 plays take about 100 KB, and at most 500 plays with every name at its cap (see
    // play_limits.hpp) about 6.3 MB; anything larger at the store's path is not ours.
    static constexpr std::uint64_t max_file_bytes = 16ull << 20;

    explicit PendingStore(std::shared_ptr<PendingFileOps> ops = std::make_shared<PendingFileOps>(),
                          std::shared_ptr<const Clock> clock = system_clock(),
                          QueueNames names = QueueNames::lastfm());

    const QueueNames& names() const { return names_; }

    // The file's plays, with those that could not be saved yet.
    Result<std::vector<PendingScrobble>> load();
    // Replaces the file's content with exactly `plays`; on success nothing waits in memory.
    Result<void> save(const std::vector<PendingScrobble>& plays);
    // Adds a play unless it is queued already or was delivered by this process. A play that
    // cannot be saved waits in memory (at most `capacity`), still counted and delivered, until
    // a later save takes it along; the error is returned all the same.
    Result<void> enqueue(PendingScrobble play);
    // Plays waiting in memory because the file could not be written.
    std::size_t unsaved_count() const;
    // Saves the plays waiting in memory when the retry is due (10 s after the failure, doubling
    // up to 10 minutes); nothing when none wait.
    Result<void> retry_unsaved();
    // Plays kept aside under another context (other credentials, API root or proxy; see
    // RefusedPlay::context) go back to the queue: what was refused there may be taken now. Looks
    // at the file once per context; how many went back.
    Result<std::size_t> requeue_refused(const std::string& context);
    boost::asio::awaitable<Result<std::size_t>> requeue_refused_locked(std::string context);

    // Whether the play waits in memory because the file could not be written.
    bool waiting_in_memory(const PendingScrobble& play) const;

    // What was sent and what came of it, written down as it happens (see DeliveryJournal).
    DeliveryJournal& journal() { return journal_; }
    // Whether a play may go: a request goes only once its "sending" line is on disk, so when
    // that line cannot be written the plays wait (told once per episode) until it can.
    void journal_unwritable(const std::string& error);
    void journal_written();
    // Plays sent whose fate nobody wrote down (a kill mid-request, an exchange that broke after
    // the request went out): they stay queued and are not sent again until the target has been
    // asked whether it has them.
    bool in_doubt(const PendingScrobble& play) const;
    std::vector<PendingScrobble> in_doubt_among(const std::vector<PendingScrobble>& plays) const;
    std::size_t in_doubt_count() const;
    void add_doubt(std::span<const PendingScrobble> plays);
    void clear_doubt(std::span<const PendingScrobble> plays);

    // Plays Last.fm refused, kept beside the queue.
    RefusedStore& refused() { return refused_; }
    // Plays held back for a while before they are sent again.
    PlayHolds& holds() { return holds_; }
    // Takes the plays this process has delivered out of the file (saved only when there were
    // any): once Last.fm has a play, no later start may send it again.
    Result<void> remove_delivered();
    // Saves `plays` less those this process delivered (sorted), noting the delivered ones beside
    // the file when the save fails. Without `always`, nothing is written when none went.
    Result<void> save_without_delivered(std::vector<PendingScrobble> plays, bool always = true);

    // Plays claimed, being sent and delivered in this process.
    DeliveryLedger& ledger() { return ledger_; }
    // Removes the plays this process has delivered already; how many went.
    std::size_t drop_delivered(std::vector<PendingScrobble>& plays) const;

    AsyncMutex& sequence_lock() { return sequence_lock_; }

    // Told how many undelivered plays the file holds after each successful load and save; the
    // saves that change the file run under the sequence lock, so the counts arrive in order.
    // The listener must return at once. One listener; a new one replaces it.
    void set_count_listener(std::function<void(std::size_t)> listener);
    // Told once per episode, in the user's words: that plays cannot be saved, and that the queue
    // is full and the oldest plays will be dropped. Must return at once.
    void set_notice_listener(std::function<void(const StoreNotice&)> listener);
    // Told of each play that enters the queue (saved, or waiting in memory). Must return at once.
    void set_queued_listener(std::function<void(const PendingScrobble&)> listener);

    // enqueue and remove_delivered under the sequence lock, on the threads for blocking work.
    boost::asio::awaitable<Result<void>> enqueue_locked(PendingScrobble play);
    boost::asio::awaitable<Result<void>> remove_delivered_locked();
    boost::asio::awaitable<Result<void>> retry_unsaved_locked();

private:
    Result<std::vector<PendingScrobble>> read_file();
    Result<void> write_file(const std::vector<PendingScrobble>& plays);
    void report_count(std::size_t plays);
    void notice(StoreNotice text);
    void report_queued(const PendingScrobble& play);
    void read_delivered_note(const std::filesystem::path& folder);
    void recover_journal();
    void keep_in_memory(PendingScrobble play, const std::string& error);
    void merge_unsaved(std::vector<PendingScrobble>& plays) const;
    Result<std::filesystem::path> store_path() const;
    bool is_temp_file_name(std::string_view name) const;
    std::string replace_marker_name() const;
    std::string delivered_note_name() const;
    Result<std::vector<PendingScrobble>> quarantine(const std::filesystem::path& path, const std::string& why);
    Result<std::optional<std::vector<PendingScrobble>>> recover_interrupted_replace(const std::filesystem::path& path);
    void remove_leftovers(const std::filesystem::path& folder);

    std::shared_ptr<PendingFileOps> ops_;
    std::shared_ptr<const Clock> clock_;
    QueueNames names_;
    AsyncMutex sequence_lock_;
    DeliveryLedger ledger_;
    std::mutex listener_mutex_;
    std::function<void(std::size_t)> count_listener_;
    std::function<void(const StoreNotice&)> notice_listener_;
    std::function<void(const PendingScrobble&)> queued_listener_;
    RefusedStore refused_;
    PlayHolds holds_;
    DeliveryJournal journal_;
    mutable std::mutex doubt_mutex_;
    std::unordered_set<std::string> in_doubt_;
    // Guarded by memory_mutex_: what waits in memory while the file cannot be written.
    mutable std::mutex memory_mutex_;
    std::vector<PendingScrobble> unsaved_;
    std::uint32_t save_failures_ = 0;
    std::int64_t retry_at_steady_ms_ = 0;
    bool full_told_ = false;
    bool journal_told_ = false;  // guarded by memory_mutex_
    std::atomic<bool> first_load_done_{false};
    std::string requeued_for_;  // guarded by memory_mutex_: the context requeue_refused last ran for
};

// The program's stores (real files, system clock): Last.fm's and ListenBrainz's.
PendingStore& default_pending_store();
PendingStore& default_listen_store();

Result<std::vector<PendingScrobble>> load_pending_scrobbles();
Result<void> save_pending_scrobbles(const std::vector<PendingScrobble>& plays);
Result<void> enqueue_pending_scrobble(PendingScrobble play);

}  // namespace wrenlet
