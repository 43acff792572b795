/*
 * Keeps the plays still owed to one target: rows in the plays database, plus a list in memory for
 * plays the database could not take. enqueue adds a play, load gives both places as one sorted
 * list, and settle takes plays out once their fate is known. load and enqueue start with
 * first_load, which learns from the journal what an earlier run delivered or left in doubt.
 * Separate mutexes guard the memory list, the doubts and the listeners, while the _locked
 * coroutines hold the sequence lock over a whole change and run it on a blocking thread.
 */
#include "plays/pending_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "i18n/translate.hpp"
#include "plays/plays_database_access.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace wrenlet {

// Members are set up in the order the class declares them, so clock_, names_ and database_ are
// ready when refused_ and journal_ are built from them. An empty database source is replaced by
// the program's own.
PendingStore::PendingStore(std::shared_ptr<const Clock> clock, QueueNames names, DatabaseSource database)
    : clock_(std::move(clock)), names_(std::move(names)),
      database_(database ? std::move(database) : program_database(clock_)), refused_(database_, names_),
      journal_(database_, names_, clock_) {}

Result<std::shared_ptr<PlaysDatabase>> PendingStore::database() const { return database_(); }

// A limit of 0 or less means that no play is ever too old. The edge itself still passes: with a
// limit of 100 and the clock at 1000, a play started at 899 is too old and one started at 900 is
// not.
bool PendingStore::too_old(const PendingScrobble& play) const {
    return names_.max_age_seconds > 0 && play.timestamp < clock_->unix_seconds() - names_.max_age_seconds;
}

// Skips a play whose key the list has already: after a retry_unsaved that failed halfway, some
// plays are both in the database and in memory. The additions go in at the end, so the list is
// sorted again.
void PendingStore::merge_unsaved(std::vector<PendingScrobble>& plays) const {
    std::lock_guard lock(memory_mutex_);
    if (unsaved_.empty()) return;
    std::unordered_set<std::string> there;
    for (const auto& play : plays) there.insert(identity_key(play));
    for (const auto& play : unsaved_) {
        if (!there.contains(identity_key(play))) plays.push_back(play);
    }
    sort_by_timestamp(plays);
}

// Reads the journal's marks once per store. The flag is tested first without the mutex, which
// keeps later calls cheap, and again under it, since another thread may have finished the work
// while this one waited.
void PendingStore::first_load() {
    if (first_load_done_.load()) return;
    std::lock_guard lock(first_load_mutex_);
    if (first_load_done_.load()) return;
    auto recovered = journal_.recover();
    // Until the marks are read (the database may be unusable now), every use tries again: a
    // play in doubt must never go out as if it were not.
    if (!journal_.recovered()) return;
    first_load_done_.store(true);
    // Claimed and settled as delivered: from now on they leave every load and are never sent.
    ledger_.settle(recovered.delivered, true);
    if (auto said = take_plays_database_notice()) notice(std::move(*said));
    if (recovered.in_doubt.empty()) return;
    add_doubt(recovered.in_doubt);
    log::err(fmt::format("{} {} plays were on their way to {} when the program last ended: asking {} before "
                         "sending them again",
                         names_.log_tag, recovered.in_doubt.size(), names_.target, names_.target));
}

// Plays the target no longer takes leave the queue with that fate, never silently. A play in
// doubt stays: the target may have it, and asking settles that.
void PendingStore::expire(std::vector<PendingScrobble>& plays, PlaysDatabase* database) {
    if (names_.max_age_seconds <= 0) return;
    std::vector<PendingScrobble> old;
    // The predicate erases from the caller's list and also collects what it erases, because the
    // steps below still need those plays for the database, the memory list and the listener.
    std::erase_if(plays, [&](const PendingScrobble& play) {
        if (!too_old(play) || in_doubt(play)) return false;
        old.push_back(play);
        return true;
    });
    if (old.empty()) return;
    // enqueue passes no database, as it has not stored its play. A removal that fails is only
    // logged: the rows stay, and a later load finds them too old again.
    if (database) {
        if (auto removed = database->remove_queued(names_.id, old); !removed) {
            log::err(names_.log_tag + " cannot take plays too old for " + names_.target + " out: " + removed.error());
        }
    }
    {
        std::lock_guard lock(memory_mutex_);
        std::unordered_set<std::string> keys;
        for (const auto& play : old) keys.insert(identity_key(play));
        std::erase_if(unsaved_, [&keys](const PendingScrobble& play) { return keys.contains(identity_key(play)); });
    }
    // The limit is shown in whole days: 1209600 seconds / 86400 gives 14.
    log::err(fmt::format("{} {} plays started more than {} days ago: {} no longer takes them", names_.log_tag, old.size(),
                         names_.max_age_seconds / 86400, names_.target));
    std::lock_guard lock(listener_mutex_);
    if (expired_listener_) {
        for (const auto& play : old) expired_listener_(play);
    }
}

// Database rows come first, then the plays waiting in memory, then the age check over both. An
// unreadable database is an error even when plays wait in memory.
Result<std::vector<PendingScrobble>> PendingStore::load() {
    first_load();
    auto database = this->database();
    Result<std::vector<PendingScrobble>> plays =
        database ? (*database)->queued(names_.id) : Result<std::vector<PendingScrobble>>(fail(database.error()));
    if (!plays) return plays;
    {
        std::lock_guard lock(memory_mutex_);
        queued_ = plays->size();
    }
    merge_unsaved(*plays);
    expire(*plays, database->get());
    // Delivered plays stay in the returned list, for drop_delivered or remove_delivered to take
    // out, but are not reported as waiting: 5 rows and 2 other plays in memory, one of the 7
    // delivered and none too old, report 6.
    const auto delivered = std::ranges::count_if(*plays, [this](const auto& play) { return ledger_.delivered(play); });
    report_count(plays->size() - static_cast<std::size_t>(delivered));
    return plays;
}

// Ends an episode of failed saves. With save_failures_ back at 0, the next failure counts as a
// first one again and is told to the user. Takes memory_mutex_, so the caller must not hold it.
void PendingStore::stored_again() {
    std::lock_guard lock(memory_mutex_);
    unsaved_.clear();
    save_failures_ = 0;
    retry_at_steady_ms_ = 0;
}

// `plays` must include what waits in memory, as a list from load does: success empties that
// memory. On failure the memory list and its retry time stay as they were.
Result<void> PendingStore::save(const std::vector<PendingScrobble>& plays) {
    auto database = this->database();
    if (!database) return fail(database.error());
    if (auto saved = (*database)->replace_queued(names_.id, plays); !saved) return saved;
    stored_again();
    {
        std::lock_guard lock(memory_mutex_);
        queued_ = plays.size();
        // Room again, so the next time the queue fills up it is told anew.
        if (plays.size() < capacity) full_told_ = false;
    }
    report_count(plays.size());
    return {};
}

// The three database steps run in order and the first failure ends the call, leaving the earlier
// ones done. Tries are counted only for `retried`, whose plays stay queued.
Result<void> PendingStore::settle(std::span<const PendingScrobble> gone, std::span<const PendingScrobble> retried) {
    {
        // Memory goes first, so that a database failure below cannot leave a settled play here for
        // retry_unsaved to store later.
        std::lock_guard lock(memory_mutex_);
        std::unordered_set<std::string> keys;
        for (const auto& play : gone) keys.insert(identity_key(play));
        std::erase_if(unsaved_, [&keys](const PendingScrobble& play) { return keys.contains(identity_key(play)); });
    }
    auto database = this->database();
    if (!database) return fail(database.error());
    if (auto removed = (*database)->remove_queued(names_.id, gone); !removed) return removed;
    if (auto counted = (*database)->count_tries(names_.id, retried); !counted) return counted;
    // Counted afresh rather than subtracted, since some of `gone` may have waited in memory only
    // and never had a row.
    auto count = (*database)->queued_count(names_.id);
    if (!count) return fail(count.error());
    {
        std::lock_guard lock(memory_mutex_);
        queued_ = *count;
        if (queued_ < capacity) full_told_ = false;
    }
    report_count(*count + unsaved_count());
    return {};
}

bool PendingStore::waiting_in_memory(const PendingScrobble& play) const {
    const std::string key = identity_key(play);
    std::lock_guard lock(memory_mutex_);
    return std::ranges::any_of(unsaved_, [&](const PendingScrobble& p) { return identity_key(p) == key; });
}

bool PendingStore::in_doubt(const PendingScrobble& play) const {
    std::lock_guard lock(doubt_mutex_);
    return in_doubt_.contains(identity_key(play));
}

// Keeps the order of `plays`, and takes the mutex once for the whole list instead of once per play
// as in_doubt would.
std::vector<PendingScrobble> PendingStore::in_doubt_among(const std::vector<PendingScrobble>& plays) const {
    std::lock_guard lock(doubt_mutex_);
    std::vector<PendingScrobble> found;
    if (in_doubt_.empty()) return found;
    for (const auto& play : plays) {
        if (in_doubt_.contains(identity_key(play))) found.push_back(play);
    }
    return found;
}

std::size_t PendingStore::in_doubt_count() const {
    std::lock_guard lock(doubt_mutex_);
    return in_doubt_.size();
}

// Only keys are kept, and only in memory: after a restart first_load fills the set again from the
// journal.
void PendingStore::add_doubt(std::span<const PendingScrobble> plays) {
    std::lock_guard lock(doubt_mutex_);
    for (const auto& play : plays) in_doubt_.insert(identity_key(play));
}

void PendingStore::clear_doubt(std::span<const PendingScrobble> plays) {
    std::lock_guard lock(doubt_mutex_);
    for (const auto& play : plays) in_doubt_.erase(identity_key(play));
}

std::size_t PendingStore::unsaved_count() const {
    std::lock_guard lock(memory_mutex_);
    return unsaved_.size();
}

// Gives success without touching the database when nothing waits or the retry is not due yet.
Result<void> PendingStore::retry_unsaved() {
    std::vector<PendingScrobble> waiting;
    {
        std::lock_guard lock(memory_mutex_);
        if (unsaved_.empty() || clock_->steady_millis() < retry_at_steady_ms_) return {};
        // Works on a copy, so that memory_mutex_ is free during the slow database calls and
        // first_load runs without it.
        waiting = unsaved_;
    }
    first_load();
    auto database = this->database();
    Result<void> stored = database ? Result<void>{} : fail(database.error());
    std::size_t added = 0;
    for (const auto& play : waiting) {
        if (!stored) break;
        // A play can be sent straight from memory, so by now the target may have it; storing it
        // would queue it once more.
        if (ledger_.delivered(play)) continue;
        auto inserted = (*database)->add_queued(names_.id, play);
        if (!inserted) {
            stored = fail(inserted.error());
        } else if (*inserted) {
            ++added;
        }
    }
    if (!stored) {
        std::lock_guard lock(memory_mutex_);
        // A failure halfway leaves unsaved_ whole, and the next try goes through all of it again.
        // The counter stops at 64, so it cannot wrap round to 0 and pass for a first failure.
        if (save_failures_ < 64) ++save_failures_;
        retry_at_steady_ms_ = clock_->steady_millis() + backoff_delay(save_failures_, 0.0).count();
        return stored;
    }
    stored_again();
    std::size_t now = 0;
    {
        std::lock_guard lock(memory_mutex_);
        queued_ += added;
        now = queued_;
    }
    log::out(fmt::format("{} saved again: {} plays in the queue", names_.log_tag, now));
    report_count(now);
    return {};
}

// refused_ gets a copy before the listener is moved into this store; the other way round it would
// get an emptied function.
void PendingStore::set_notice_listener(std::function<void(const StoreNotice&)> listener) {
    refused_.set_notice_listener(listener);
    std::lock_guard lock(listener_mutex_);
    notice_listener_ = std::move(listener);
}

// The context is remembered only at the very end, so a call that fails on the way is tried again
// in full by the next one.
Result<std::size_t> PendingStore::requeue_refused(const std::string& context) {
    {
        std::lock_guard lock(memory_mutex_);
        if (requeued_for_ == context) return std::size_t{0};
    }
    auto refused = refused_.load();
    if (!refused) return fail(refused.error());
    std::vector<PendingScrobble> back;
    for (const auto& kept : *refused) {
        // Plays refused under the present context stay put. With plays kept under A, A and B and a
        // call for B, the two from A go back.
        if (kept.context != context) back.push_back(kept.play);
    }
    if (!back.empty()) {
        first_load();
        auto database = this->database();
        if (!database) return fail(database.error());
        std::size_t added = 0;
        for (const auto& play : back) {
            // A delivered play is not queued again, but it still leaves the refused store with the
            // others below.
            if (ledger_.delivered(play)) continue;
            auto inserted = (*database)->add_queued(names_.id, play);
            if (!inserted) return fail(inserted.error());
            if (*inserted) ++added;
        }
        // Queued first, then out of the refused plays: a play is always in one or the other.
        if (auto removed = refused_.remove(back); !removed) return fail(removed.error());
        {
            std::lock_guard lock(memory_mutex_);
            queued_ += added;
        }
        log::out(fmt::format("{} {} refused plays back in the queue: the credentials, the API root or the proxy "
                             "changed since they were refused",
                             names_.log_tag, back.size()));
    }
    std::lock_guard lock(memory_mutex_);
    requeued_for_ = context;
    return back.size();
}

// The first look spares the wait for the sequence lock when this context was handled already;
// requeue_refused looks again once the lock is held. `held` lives until the coroutine ends and so
// covers the offloaded work.
boost::asio::awaitable<Result<std::size_t>> PendingStore::requeue_refused_locked(std::string context) {
    {
        std::lock_guard lock(memory_mutex_);
        if (requeued_for_ == context) co_return std::size_t{0};
    }
    auto held = co_await sequence_lock_.lock();
    auto requeueing = [this, context = std::move(context)] { return requeue_refused(context); };
    co_return co_await offload(std::move(requeueing));
}

// The first call of an episode sets journal_told_ and speaks, later ones return until
// journal_written clears it. The mutex is released before notice takes its own. The translated
// text needs fmt::runtime, as its format is known only at run time.
void PendingStore::journal_unwritable(const std::string& error) {
    {
        std::lock_guard lock(memory_mutex_);
        if (std::exchange(journal_told_, true)) return;
    }
    notice({fmt::format("plays for {} wait: what is sent cannot be written down first: {}", names_.target, error),
            fmt::format(fmt::runtime(i18n::tr("Plays for {} wait until the disk takes what is sent: {}")), names_.target,
                        error)});
}

void PendingStore::journal_written() {
    std::lock_guard lock(memory_mutex_);
    journal_told_ = false;
}

// Listeners run with listener_mutex_ held, here and in the report methods. One that sets a
// listener on this store, or calls a method that reports, would wait for itself.
void PendingStore::notice(StoreNotice text) {
    std::lock_guard lock(listener_mutex_);
    if (notice_listener_) notice_listener_(text);
}

void PendingStore::set_count_listener(std::function<void(std::size_t)> listener) {
    std::lock_guard lock(listener_mutex_);
    count_listener_ = std::move(listener);
}

void PendingStore::set_queued_listener(std::function<void(const PendingScrobble&)> listener) {
    std::lock_guard lock(listener_mutex_);
    queued_listener_ = std::move(listener);
}

void PendingStore::set_expired_listener(std::function<void(const PendingScrobble&)> listener) {
    std::lock_guard lock(listener_mutex_);
    expired_listener_ = std::move(listener);
}

void PendingStore::report_queued(const PendingScrobble& play) {
    std::lock_guard lock(listener_mutex_);
    if (queued_listener_) queued_listener_(play);
}

void PendingStore::report_count(std::size_t plays) {
    std::lock_guard lock(listener_mutex_);
    if (count_listener_) count_listener_(plays);
}

// Changes the given list only; the database rows go through remove_delivered.
std::size_t PendingStore::drop_delivered(std::vector<PendingScrobble>& plays) const {
    return std::erase_if(plays, [this](const PendingScrobble& play) { return ledger_.delivered(play); });
}

Result<void> PendingStore::enqueue(PendingScrobble play) {
    // The first use reads what earlier runs delivered and left in doubt.
    first_load();
    // The target has it already: a late failure path or a second report must not queue it for
    // a second delivery.
    if (ledger_.delivered(play)) return {};
    // Runs through expire as a list of one, so that the expired listener hears of it. The caller
    // gets success, although nothing was queued.
    if (too_old(play)) {
        std::vector<PendingScrobble> old{play};
        expire(old, nullptr);
        return {};
    }
    std::size_t queued = 0;
    bool tell_full = false;
    {
        std::lock_guard lock(memory_mutex_);
        // Plays in memory take up room too: 199,990 rows and 10 in memory make 200,000, and the
        // next play is refused. Only the first refusal of an episode sets tell_full, yet each one
        // returns the error.
        queued = queued_ + unsaved_.size();
        if (queued >= capacity) tell_full = !std::exchange(full_told_, true);
    }
    if (queued >= capacity) {
        // Against runaway input: what waits already is kept, the newcomer is refused.
        if (tell_full) {
            notice({fmt::format("{} plays are waiting for {}: no more are kept until some are sent", capacity, names_.target),
                    fmt::format(fmt::runtime(i18n::tr("{} plays are waiting for {}: no more are kept until some are sent")),
                                capacity, names_.target)});
        }
        return fail(fmt::format("the queue for {} is full ({} plays)", names_.target, capacity));
    }
    auto database = this->database();
    Result<bool> added = database ? (*database)->add_queued(names_.id, play) : Result<bool>(fail(database.error()));
    if (!added) {
        // The database cannot be written (a full disk, a read-only home, a lock held elsewhere):
        // the play waits in memory, where passes still find it and a later write takes it along.
        report_queued(play);
        // Comes after report_queued because the play is moved away here.
        keep_in_memory(std::move(play), added.error());
        report_count(queued + 1);
        return fail(added.error());
    }
    // False means that no row was added, so nothing is counted or reported.
    if (*added) {
        {
            std::lock_guard lock(memory_mutex_);
            ++queued_;
            queued = queued_;
        }
        report_queued(play);
        report_count(queued);
    }
    // The database takes plays again: those waiting in memory go with this one.
    if (unsaved_count() > 0) {
        {
            std::lock_guard lock(memory_mutex_);
            // Makes the retry due at once, or retry_unsaved would return early. Its result is
            // ignored, because this play is stored and a failure there sets its own next retry.
            retry_at_steady_ms_ = 0;
        }
        (void)retry_unsaved();
    }
    return {};
}

// Adds the play unless its key waits already, and pushes the next retry further off either way.
void PendingStore::keep_in_memory(PendingScrobble play, const std::string& error) {
    bool first = false;
    {
        std::lock_guard lock(memory_mutex_);
        const std::string key = identity_key(play);
        if (std::ranges::none_of(unsaved_, [&](const PendingScrobble& p) { return identity_key(p) == key; })) {
            unsaved_.push_back(std::move(play));
            // Sorted first, so that the play dropped at 10,001 is the one that started earliest,
            // which can be the newcomer itself.
            sort_by_timestamp(unsaved_);
            if (unsaved_.size() > memory_capacity) {
                log::err(fmt::format("{} {} plays wait in memory: the oldest is dropped", names_.log_tag, memory_capacity));
                unsaved_.erase(unsaved_.begin());
            }
        }
        first = save_failures_ == 0;
        if (save_failures_ < 64) ++save_failures_;
        retry_at_steady_ms_ = clock_->steady_millis() + backoff_delay(save_failures_, 0.0).count();
    }
    // Only the first failure since the last successful save is told, and only after memory_mutex_
    // is released.
    if (first) notice({"cannot save plays: " + error, i18n::tr("cannot save plays:") + " " + error});
}

// Going through load means that first_load has run, so plays an earlier run delivered are in the
// ledger and leave the database here as well.
Result<void> PendingStore::remove_delivered() {
    auto plays = load();
    if (!plays) return fail(plays.error());
    std::vector<PendingScrobble> delivered;
    for (const auto& play : *plays) {
        if (ledger_.delivered(play)) delivered.push_back(play);
    }
    if (delivered.empty()) return {};
    return settle(delivered, {});
}

// The play is moved into the lambda, which is mutable so that it can be moved on into enqueue.
boost::asio::awaitable<Result<void>> PendingStore::enqueue_locked(PendingScrobble play) {
    auto held = co_await sequence_lock_.lock();
    auto adding = [this, play = std::move(play)]() mutable { return enqueue(std::move(play)); };
    co_return co_await offload(std::move(adding));
}

// Looks for waiting plays before asking for the sequence lock, so the usual case costs no wait and
// no blocking thread.
boost::asio::awaitable<Result<void>> PendingStore::retry_unsaved_locked() {
    if (unsaved_count() == 0) co_return Result<void>{};
    auto held = co_await sequence_lock_.lock();
    auto saving = [this] { return retry_unsaved(); };
    co_return co_await offload(std::move(saving));
}

boost::asio::awaitable<Result<void>> PendingStore::remove_delivered_locked() {
    auto held = co_await sequence_lock_.lock();
    auto removing = [this] { return remove_delivered(); };
    co_return co_await offload(std::move(removing));
}

// Built on first use, which C++ makes happen once even with several threads calling, and kept
// until the program ends.
PendingStore& default_pending_store() {
    static PendingStore store;
    return store;
}

PendingStore& default_listen_store() {
    static PendingStore store(system_clock(), QueueNames::listenbrainz());
    return store;
}

}  // namespace wrenlet
