/*
 * Writes one target's delivery marks to the plays database and reads them back after a restart.
 * Each operation asks database_ for the database again, so a failure belongs to that call and a
 * later one can succeed. The sending mark has to come before the request and the outcome after it,
 * because recover() knows a play in doubt by a sending mark that no outcome followed. mutex_
 * guards recovered_ and forgotten_at_.
 */
#include "plays/delivery_journal.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace wrenlet {

DeliveryJournal::DeliveryJournal(std::function<Result<std::shared_ptr<PlaysDatabase>>()> database, QueueNames names,
                                 std::shared_ptr<const Clock> clock)
    : database_(std::move(database)), names_(std::move(names)), clock_(std::move(clock)) {}

DeliveryJournal::Recovered DeliveryJournal::recover() {
    std::lock_guard lock(mutex_);
    if (recovered_) return {};
    auto database = database_();
    if (!database) {
        // Tried again at the next use: until then the plays it may name are in the queue, which
        // cannot be read either.
        log::err(fmt::format("{} cannot read the delivery marks: {}", names_.log_tag, database.error()));
        return {};
    }
    const std::int64_t now = clock_->unix_seconds();
    // The cut comes before the read, so marks it drops are not handed back as delivered. If it
    // fails, the marks are read all the same.
    if (auto forgotten = (*database)->forget_delivered(names_.id, now - remember_seconds, remembered); !forgotten) {
        log::err(fmt::format("{} cannot cut back the delivery marks: {}", names_.log_tag, forgotten.error()));
    }
    forgotten_at_ = now;
    auto marks = (*database)->marks(names_.id);
    if (!marks) {
        log::err(fmt::format("{} cannot read the delivery marks: {}", names_.log_tag, marks.error()));
        return {};
    }
    // Set only once the read has succeeded, so that a failed attempt leaves the next call free to
    // try again.
    recovered_ = true;
    Recovered recovered;
    for (auto& marked : *marks) {
        if (marked.mark == PlaysDatabase::Mark::delivered) recovered.delivered.push_back(std::move(marked.play));
        if (marked.mark == PlaysDatabase::Mark::sending) recovered.in_doubt.push_back(std::move(marked.play));
    }
    return recovered;
}

bool DeliveryJournal::recovered() {
    std::lock_guard lock(mutex_);
    return recovered_;
}

Result<void> DeliveryJournal::sending(std::span<const PendingScrobble> plays) {
    auto database = database_();
    if (!database) return fail(database.error());
    return (*database)->mark(names_.id, plays, PlaysDatabase::Mark::sending, clock_->unix_seconds());
}

Result<void> DeliveryJournal::settled(std::span<const PendingScrobble> delivered,
                                      std::span<const PendingScrobble> not_delivered) {
    auto database = database_();
    if (!database) return fail(database.error());
    const std::int64_t now = clock_->unix_seconds();
    // The delivered marks first: the answer that matters most.
    if (auto marked = (*database)->mark(names_.id, delivered, PlaysDatabase::Mark::delivered, now); !marked) return marked;
    if (auto marked = (*database)->mark(names_.id, not_delivered, PlaysDatabase::Mark::not_delivered, now); !marked) {
        return marked;
    }
    bool cut = false;
    {
        std::lock_guard lock(mutex_);
        // After a cut at 1,000,000 the next is due from 1,086,400 on. The time is taken under the
        // lock before the work, so only one of several threads cuts, and the database call runs
        // outside the lock.
        if (now - forgotten_at_ >= 24 * 60 * 60) {
            forgotten_at_ = now;
            cut = true;
        }
    }
    // Once a day: what is older than the target takes cannot come back.
    if (cut) {
        // The outcome is already written, so a failed cut does not make the call fail.
        if (auto forgotten = (*database)->forget_delivered(names_.id, now - remember_seconds, remembered); !forgotten) {
            log::err(fmt::format("{} cannot cut back the delivery marks: {}", names_.log_tag, forgotten.error()));
        }
    }
    return {};
}

}  // namespace wrenlet
