#include "scrobbling/play_delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "lastfm/methods.hpp"
#include "lastfm/scrobble_answer.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/saturating.hpp"

namespace wrenlet {
namespace {

std::string named(const PendingScrobble& play) {
    return fmt::format("artist='{}' track='{}' timestamp={}", play.artist, play.track, play.timestamp);
}

PendingScrobble counted_retry(PendingScrobble play) {
    if (play.retry_count < 0xffffffffu) ++play.retry_count;
    return play;
}

void read_answer(SharedState& state, const nlohmann::json& answer, const std::vector<PendingScrobble>& plays,
                 DeliveryOutcome& outcome) {
    ++outcome.answered;
    outcome.last_answer = compact_json(answer);
    const auto verdicts = read_play_verdicts(answer, plays.size());
    for (std::size_t i = 0; i < plays.size(); ++i) {
        const auto& play = plays[i];
        const auto& verdict = verdicts[i];
        switch (verdict.outcome) {
            case PlayVerdict::Outcome::delivered:
                outcome.delivered.push_back(play);
                break;
            case PlayVerdict::Outcome::dropped:
                log::err(fmt::format("[PENDING_SCROBBLES] ignored by Last.fm, dropped => {} reason={} (code {})",
                                     named(play), verdict.reason, verdict.code));
                outcome.delivered.push_back(play);
                break;
            case PlayVerdict::Outcome::clock_ahead: {
                const PendingScrobble retried = counted_retry(play);
                const auto wait = backoff_delay(retried.retry_count, state.jitter());
                state.pending_store->holds().hold(play, saturating_add(state.clock->steady_millis(), wait.count()));
                log::err(fmt::format("[PENDING_SCROBBLES] not taken by Last.fm, kept => {} reason={} (code {}); next "
                                     "try in {} s",
                                     named(play), verdict.reason, verdict.code, wait.count() / 1000));
                outcome.retried.push_back(retried);
                break;
            }
            case PlayVerdict::Outcome::daily_limit:
                log::err(fmt::format("[PENDING_SCROBBLES] not taken by Last.fm, kept => {} reason={} (code {})",
                                     named(play), verdict.reason, verdict.code));
                outcome.daily_limit = true;
                break;
        }
    }
}

}  // namespace

boost::asio::awaitable<void> deliver_plays(SharedState& state, const LastfmConfig& config,
                                           const std::string& session_key, std::vector<PendingScrobble> plays,
                                           bool live, DeliveryOutcome& outcome) {
    if (plays.empty()) co_return;
    LastfmResult<nlohmann::json> answer = lastfm_fail(LastfmFailure::local("nothing sent"));
    if (live && plays.size() == 1) {
        answer = co_await scrobble_track(state.lastfm_api, config, session_key, plays[0].artist, plays[0].track,
                                         plays[0].timestamp);
    } else {
        answer = co_await scrobble_batch(state.lastfm_api, config, session_key, plays);
        if (answer) {
            log::out(fmt::format("[PENDING_SCROBBLES] flushed={} resp={}", plays.size(), compact_json(*answer)));
        }
    }
    if (answer) {
        read_answer(state, *answer, plays, outcome);
        co_return;
    }
    LastfmFailure failure = std::move(answer.error());
    if (failure.kind != LastfmFailureKind::refused) {
        for (const auto& play : plays) outcome.retried.push_back(counted_retry(play));
        outcome.failure = std::move(failure);
        co_return;
    }
    if (plays.size() == 1) {
        log::err(fmt::format("[PENDING_SCROBBLES] refused by Last.fm, kept aside => {} err={}", named(plays[0]),
                             failure.text));
        outcome.refused.push_back(RefusedPlay{plays[0], failure.text, state.clock->unix_seconds()});
        co_return;
    }
    // Refused as a whole: some play in it is what Last.fm will not take. Halves until it is found;
    // a refusal is no outage, so this goes on in the same pass.
    const auto middle = plays.begin() + static_cast<std::ptrdiff_t>(plays.size() / 2);
    std::vector<PendingScrobble> second(middle, plays.end());
    plays.erase(middle, plays.end());
    co_await deliver_plays(state, config, session_key, std::move(plays), false, outcome);
    if (outcome.failure) co_return;
    co_await deliver_plays(state, config, session_key, std::move(second), false, outcome);
}

boost::asio::awaitable<Result<void>> apply_outcome(SharedState& state, const DeliveryOutcome& outcome,
                                                   const std::string& session_key) {
    if (outcome.answered > 0) co_await note_lastfm_success(state);
    if (outcome.daily_limit) co_await note_daily_limit(state);
    if (outcome.failure) co_await note_lastfm_failure(state, *outcome.failure, session_key);

    PendingStore& store = *state.pending_store;
    // Kept aside first: a refused play is always in one file or the other.
    std::unordered_set<std::string> set_aside;
    if (!outcome.refused.empty()) {
        auto keeping = [&store, &outcome] { return store.refused().add(outcome.refused); };
        if (auto kept = co_await offload(std::move(keeping)); !kept) {
            log::err("[PENDING_SCROBBLES] cannot keep refused plays aside: " + kept.error());
        } else {
            for (const auto& refused : outcome.refused) set_aside.insert(identity_key(refused.play));
        }
    }
    if (outcome.delivered.empty() && set_aside.empty() && outcome.retried.empty()) co_return Result<void>{};

    auto sequence = co_await store.sequence_lock().lock();
    auto updating = [&store, &set_aside, &outcome]() -> Result<void> {
        auto plays = store.load();
        if (!plays) return fail(plays.error());
        std::erase_if(*plays, [&](const PendingScrobble& play) { return set_aside.contains(identity_key(play)); });
        for (auto& play : *plays) {
            const std::string key = identity_key(play);
            for (const auto& retried : outcome.retried) {
                if (identity_key(retried) == key) play.retry_count = std::max(play.retry_count, retried.retry_count);
            }
        }
        return store.save_without_delivered(std::move(*plays));
    };
    co_return co_await offload(std::move(updating));
}

}  // namespace wrenlet
