#include "scrobbling/play_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <unordered_set>

#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/saturating.hpp"

namespace wrenlet {
namespace {

std::string named(const PendingScrobble& play) {
    return fmt::format("artist='{}' track='{}' timestamp={}", play.artist, play.track, play.timestamp);
}

// Works on a copy, so the caller's play keeps its count. The count stops at its 32-bit maximum
// instead of wrapping to 0, which would make an old play look new.
PendingScrobble counted_retry(PendingScrobble play) {
    if (play.retry_count < 0xffffffffu) ++play.retry_count;
    return play;
}

void read_answer(SharedState& state, PendingStore& store, const SentPlays& answer,
                 const std::vector<PendingScrobble>& plays, DeliveryOutcome& outcome) {
    ++outcome.answered;
    outcome.last_answer = answer.answer;
    const QueueNames& names = store.names();
    for (std::size_t i = 0; i < plays.size(); ++i) {
        const auto& play = plays[i];
        const PlayVerdict verdict = i < answer.verdicts.size() ? answer.verdicts[i] : PlayVerdict{};
        switch (verdict.outcome) {
            case PlayVerdict::Outcome::delivered:
                outcome.delivered.push_back(play);
                break;
            case PlayVerdict::Outcome::dropped:
                log::err(fmt::format("{} ignored by {}, dropped => {} reason={} (code {})", names.log_tag,
                                     names.target, named(play), verdict.reason, verdict.code));
                outcome.delivered.push_back(play);
                outcome.ignored.emplace_back(identity_key(play), verdict.reason);
                break;
            case PlayVerdict::Outcome::clock_ahead: {
                const PendingScrobble retried = counted_retry(play);
                const auto wait = backoff_delay(retried.retry_count, state.jitter());
                store.holds().hold(play, saturating_add(state.clock->steady_millis(), wait.count()));
                log::err(fmt::format("{} not taken by {}, kept => {} reason={} (code {}); next try in {} s",
                                     names.log_tag, names.target, named(play), verdict.reason, verdict.code,
                                     wait.count() / 1000));
                outcome.retried.push_back(retried);
                break;
            }
            case PlayVerdict::Outcome::daily_limit:
                log::err(fmt::format("{} not taken by {}, kept => {} reason={} (code {})", names.log_tag,
                                     names.target, named(play), verdict.reason, verdict.code));
                outcome.daily_limit = true;
                break;
        }
    }
}

// The journal is written on a thread of its own: never behind the queue's saves on the blocking
// threads, and never on an event loop.
boost::asio::thread_pool& journal_thread() {
    static boost::asio::thread_pool thread(1);
    return thread;
}

template <class F>
boost::asio::awaitable<Result<void>> write_down(PendingStore& store, F work) {
    auto caught = [&work] { return detail::run_caught(work); };
    auto done = run_on_pool(journal_thread(), std::move(caught));
    auto written = co_await std::move(done);
    if (!written) log::err(store.names().log_tag + " cannot write the delivery journal: " + written.error());
    co_return written;
}

// The window's history follows every outcome: what went, what was ignored or refused and why,
// and how often a waiting play has been tried.
void record_fates(const SharedState& state, const QueueNames& names, const DeliveryOutcome& outcome) {
    PlayHistory& history = *state.history;
    for (const auto& play : outcome.delivered) {
        const std::string key = identity_key(play);
        const auto ignored = std::find_if(outcome.ignored.begin(), outcome.ignored.end(),
                                          [&key](const auto& entry) { return entry.first == key; });
        if (ignored != outcome.ignored.end()) {
            history.set_fate(names.target, play, PlayFate::ignored, ignored->second);
        } else {
            history.set_fate(names.target, play, PlayFate::sent);
        }
    }
    for (const auto& refused : outcome.refused) {
        history.set_fate(names.target, refused.play, PlayFate::refused,
                         refused.shown.empty() ? refused.error : refused.shown);
    }
    for (const auto& play : outcome.retried) {
        history.set_fate(names.target, play, PlayFate::waiting, "", play.retry_count);
    }
}

}  // namespace

boost::asio::awaitable<Result<void>> note_sending(PendingStore& store, const std::vector<PendingScrobble>& plays) {
    auto marking = [&store, &plays] { return store.journal().sending(plays); };
    auto written = co_await write_down(store, std::move(marking));
    if (written) {
        store.journal_written();
    } else {
        store.journal_unwritable(written.error());
    }
    co_return written;
}

boost::asio::awaitable<void> note_settled(PendingStore& store, const std::vector<PendingScrobble>& delivered,
                                          const std::vector<PendingScrobble>& not_delivered) {
    if (delivered.empty() && not_delivered.empty()) co_return;
    auto settling = [&store, &delivered, &not_delivered] { return store.journal().settled(delivered, not_delivered); };
    (void)co_await write_down(store, std::move(settling));
}

boost::asio::awaitable<void> deliver_plays(SharedState& state, const DeliveryTarget& target,
                                           const std::string& credential, std::vector<PendingScrobble> plays,
                                           const std::optional<LiveSend>& live, DeliveryOutcome& outcome) {
    if (plays.empty()) co_return;
    PendingStore& store = target.store(state);
    const QueueNames& names = store.names();
    const bool single_live = live && plays.size() == 1;
    // Named: GCC 12 destroys the temporaries of a full expression that holds a co_await twice.
    const std::optional<LiveSend> sent_live = single_live ? live : std::nullopt;
    const std::optional<LiveSend> batch;
    const std::vector<PendingScrobble> none;
    // Written down before the request goes: should the program end before the answer is, the
    // next start knows these plays are in doubt and asks rather than sending them again. A play
    // whose line is not on disk does not go: a kill during its request would leave no trace,
    // and the next start would send it again without asking.
    if (auto marked = co_await note_sending(store, plays); !marked) {
        log::err(fmt::format("{} {} plays wait: {}", names.log_tag, plays.size(), marked.error()));
        for (const auto& play : plays) outcome.retried.push_back(play);
        SendFailure unsent;
        unsent.text = marked.error();
        unsent.not_sent = true;
        outcome.failure = std::move(unsent);
        co_return;
    }
    SendResult answer = co_await target.send(state, credential, plays, sent_live);
    if (answer) {
        if (!single_live) log::out(fmt::format("{} flushed={} resp={}", names.log_tag, plays.size(), answer->answer));
        const std::size_t before = outcome.delivered.size();
        read_answer(state, store, *answer, plays, outcome);
        const std::vector<PendingScrobble> went(outcome.delivered.begin() + static_cast<std::ptrdiff_t>(before),
                                                outcome.delivered.end());
        std::unordered_set<std::string> went_keys;
        for (const auto& play : went) went_keys.insert(identity_key(play));
        std::vector<PendingScrobble> stayed;
        for (const auto& play : plays) {
            if (!went_keys.contains(identity_key(play))) stayed.push_back(play);
        }
        // The answer, on disk before anything else happens to the queue.
        co_await note_settled(store, went, stayed);
        co_return;
    }
    SendFailure failure = std::move(answer.error());
    if (!failure.refuses_plays) {
        if (failure.maybe_delivered) {
            // The request may have arrived although no answer says so: sending these again
            // blindly could count them twice. They stay queued, unsent, until the target is asked.
            store.add_doubt(plays);
            log::err(fmt::format("{} {} plays may have reached {} without an answer: asking before sending them again",
                                 names.log_tag, plays.size(), names.target));
        } else {
            co_await note_settled(store, none, plays);
        }
        for (const auto& play : plays) outcome.retried.push_back(counted_retry(play));
        outcome.failure = std::move(failure);
        co_return;
    }
    co_await note_settled(store, none, plays);
    if (plays.size() == 1) {
        log::err(fmt::format("{} refused by {}, kept aside => {} err={}", names.log_tag, names.target,
                             named(plays[0]), failure.text));
        outcome.refused.push_back(RefusedPlay{plays[0], failure.text, state.clock->unix_seconds(),
                                              target.refusal_context(state, credential), failure.shown});
        co_return;
    }
    // Refused as a whole: some play in it is what the target will not take. Halves until it is
    // found; a refusal is no outage, so this goes on in the same pass.
    const auto middle = plays.begin() + static_cast<std::ptrdiff_t>(plays.size() / 2);
    std::vector<PendingScrobble> second(middle, plays.end());
    plays.erase(middle, plays.end());
    co_await deliver_plays(state, target, credential, std::move(plays), batch, outcome);
    if (outcome.failure) co_return;
    co_await deliver_plays(state, target, credential, std::move(second), batch, outcome);
}

boost::asio::awaitable<Result<void>> apply_outcome(SharedState& state, const DeliveryTarget& target,
                                                   const DeliveryOutcome& outcome, const std::string& credential) {
    if (outcome.failure && outcome.failure->not_sent) {
        DeliveryOutcome link_view = outcome;
        link_view.failure.reset();
        co_await target.note_outcome(state, link_view, credential);
    } else {
        co_await target.note_outcome(state, outcome, credential);
    }

    PendingStore& store = target.store(state);
    record_fates(state, store.names(), outcome);
    // Kept aside first: a refused play is always in the queue or among the refused.
    std::unordered_set<std::string> set_aside;
    if (!outcome.refused.empty()) {
        auto keeping = [&store, &outcome] { return store.refused().add(outcome.refused); };
        if (auto kept = co_await offload(std::move(keeping)); !kept) {
            log::err(store.names().log_tag + " cannot keep refused plays aside: " + kept.error());
        } else {
            for (const auto& refused : outcome.refused) set_aside.insert(identity_key(refused.play));
        }
    }
    if (outcome.delivered.empty() && set_aside.empty() && outcome.retried.empty()) co_return Result<void>{};

    auto sequence = co_await store.sequence_lock().lock();
    auto updating = [&store, &set_aside, &outcome]() -> Result<void> {
        // Only the rows this outcome touched: the cost does not grow with the queue.
        std::vector<PendingScrobble> gone = outcome.delivered;
        for (const auto& refused : outcome.refused) {
            if (set_aside.contains(identity_key(refused.play))) gone.push_back(refused.play);
        }
        return store.settle(gone, outcome.retried);
    };
    co_return co_await offload(std::move(updating));
}

}  // namespace wrenlet
