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
#include "plays/plays_database_access.hpp"
#include "plays/queue_names.hpp"
#include "plays/refused_store.hpp"
#include "plays/store_notice.hpp"
#include "util/async_mutex.hpp"
#include "util/clock.hpp"

namespace wrenlet {

// One target's queue in the plays database: plays that still have to reach that target.
//
// The calls are synchronous and take no lock; tasks on the event loops run them through
// offload(). Every load-modify-save sequence (a flush's two short sequences, before and after
// its request; a user's action) holds sequence_lock() so that no queued play is lost. The lock
// is never held across a network request. An enqueue is one row, whatever the queue holds.
class PendingStore {
public:
    // Against runaway input only: far more than months of listening.
    static constexpr std::size_t capacity = 200'000;
    // Plays kept in memory while the database cannot be written.
    static constexpr std::size_t memory_capacity = 10'000;

    explicit PendingStore(std::shared_ptr<const Clock> clock = system_clock(), QueueNames names = QueueNames::lastfm(),
                          DatabaseSource database = {});

    const QueueNames& names() const { return names_; }

    // The queue's plays, oldest first, with those that could not be stored yet. Plays older than
    // the target takes leave it (told to the expired listener).
    Result<std::vector<PendingScrobble>> load();
    // Makes the queue hold exactly `plays` (only the rows that differ are written); on success
    // nothing waits in memory.
    Result<void> save(const std::vector<PendingScrobble>& plays);
    // Adds a play unless it is queued already or was delivered. A play that cannot be stored
    // waits in memory (at most `memory_capacity`), still counted and delivered, until a later
    // write takes it along; the error is returned all the same. A full queue refuses the play.
    Result<void> enqueue(PendingScrobble play);
    // Takes delivered and refused plays out, and notes the failed tries of those that stay.
    Result<void> settle(std::span<const PendingScrobble> gone, std::span<const PendingScrobble> retried);
    // Plays waiting in memory because the database could not be written.
    std::size_t unsaved_count() const;
    // Stores the plays waiting in memory when the retry is due (10 s after the failure, doubling
    // up to 10 minutes); nothing when none wait.
    Result<void> retry_unsaved();
    // Plays kept aside under another context (other credentials, API root or proxy; see
    // RefusedPlay::context) go back to the queue: what was refused there may be taken now. Looks
    // once per context; how many went back.
    Result<std::size_t> requeue_refused(const std::string& context);
    boost::asio::awaitable<Result<std::size_t>> requeue_refused_locked(std::string context);

    // Whether the play waits in memory because the database could not be written.
    bool waiting_in_memory(const PendingScrobble& play) const;

    // What was sent and what came of it, written down as it happens (see DeliveryJournal).
    DeliveryJournal& journal() { return journal_; }
    // Whether a play may go: a request goes only once its "sending" mark is on disk, so when
    // that mark cannot be written the plays wait (told once per episode) until it can.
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

    // Plays the target refused, kept beside the queue.
    RefusedStore& refused() { return refused_; }
    // Plays held back for a while before they are sent again.
    PlayHolds& holds() { return holds_; }
    // Takes the plays this process has delivered out of the queue: once the target has a
    // play, no later start may send it again.
    Result<void> remove_delivered();

    // Plays claimed, being sent and delivered in this process.
    DeliveryLedger& ledger() { return ledger_; }
    // Removes the plays delivered already; how many went.
    std::size_t drop_delivered(std::vector<PendingScrobble>& plays) const;

    AsyncMutex& sequence_lock() { return sequence_lock_; }

    // Told how many undelivered plays the queue holds after each load and change. The listener
    // must return at once. One listener; a new one replaces it.
    void set_count_listener(std::function<void(std::size_t)> listener);
    // Told once per episode, in the user's words: that plays cannot be stored, that the queue is
    // full, that the database was set aside. Must return at once.
    void set_notice_listener(std::function<void(const StoreNotice&)> listener);
    // Told of each play that enters the queue (stored, or waiting in memory). Must return at once.
    void set_queued_listener(std::function<void(const PendingScrobble&)> listener);
    // Told of each play that became too old for the target before it could go. Must return at once.
    void set_expired_listener(std::function<void(const PendingScrobble&)> listener);

    // enqueue and remove_delivered under the sequence lock, on the threads for blocking work.
    boost::asio::awaitable<Result<void>> enqueue_locked(PendingScrobble play);
    boost::asio::awaitable<Result<void>> remove_delivered_locked();
    boost::asio::awaitable<Result<void>> retry_unsaved_locked();

private:
    Result<std::shared_ptr<PlaysDatabase>> database() const;
    void first_load();
    bool too_old(const PendingScrobble& play) const;
    void expire(std::vector<PendingScrobble>& plays, PlaysDatabase* database);
    void report_count(std::size_t plays);
    void notice(StoreNotice text);
    void report_queued(const PendingScrobble& play);
    void keep_in_memory(PendingScrobble play, const std::string& error);
    void merge_unsaved(std::vector<PendingScrobble>& plays) const;
    void stored_again();

    std::shared_ptr<const Clock> clock_;
    QueueNames names_;
    DatabaseSource database_;
    AsyncMutex sequence_lock_;
    DeliveryLedger ledger_;
    std::mutex listener_mutex_;
    std::function<void(std::size_t)> count_listener_;
    std::function<void(const StoreNotice&)> notice_listener_;
    std::function<void(const PendingScrobble&)> queued_listener_;
    std::function<void(const PendingScrobble&)> expired_listener_;
    RefusedStore refused_;
    PlayHolds holds_;
    DeliveryJournal journal_;
    mutable std::mutex doubt_mutex_;
    std::unordered_set<std::string> in_doubt_;
    // Guarded by memory_mutex_: what waits in memory while the database cannot be written.
    mutable std::mutex memory_mutex_;
    std::vector<PendingScrobble> unsaved_;
    std::uint32_t save_failures_ = 0;
    std::int64_t retry_at_steady_ms_ = 0;
    bool full_told_ = false;
    bool journal_told_ = false;
    std::size_t queued_ = 0;  // plays the database holds, as of the last load or change
    std::mutex first_load_mutex_;
    std::atomic<bool> first_load_done_{false};
    std::string requeued_for_;  // the context requeue_refused last ran for
};

// The program's stores (the program's database, system clock): Last.fm's and ListenBrainz's.
PendingStore& default_pending_store();
PendingStore& default_listen_store();

}  // namespace wrenlet
