// Last.fm as a delivery target: track.scrobble with the session key, its per-play verdicts, and
// its link (sessions that end, refused keys, the daily limit).
#include <fmt/format.h>

#include <algorithm>

#include "lastfm/methods.hpp"
#include "i18n/translate.hpp"
#include "lastfm/recent_scrobbles.hpp"
#include "util/md5.hpp"
#include "util/text.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/failure_words.hpp"
#include "scrobbling/lastfm_link.hpp"

namespace wrenlet {
namespace {

LastfmFailure lastfm_failure(const SendFailure& failure) {
    return LastfmFailure{failure.text, static_cast<LastfmFailureKind>(failure.kind), failure.code, failure.status,
                         failure.maybe_delivered};
}

class LastfmTarget final : public DeliveryTarget {
  public:
    const WorkerTexts& texts() const override {
        static const WorkerTexts texts{"[SCROBBLE_WORKER]", "SCROBBLE", "session key"};
        return texts;
    }
    PendingStore& store(const SharedState& state) const override { return *state.pending_store; }
    CoalescedRuns& historical_runs(const SharedState& state) const override { return *state.historical_runs; }
    bool ScrobbleTracker::*taken_mark() const override { return &ScrobbleTracker::scrobbled; }
    bool enabled(const SharedState& state) const override { return state.lastfm_enabled->load(); }

    boost::asio::awaitable<std::optional<std::string>> credential(SharedState& state) const override {
        co_return *co_await state.session_key->lock();
    }

    boost::asio::awaitable<std::optional<std::string>> held(SharedState& state) const override {
        auto status = co_await state.lastfm_status->lock();
        co_return sending_held(*status, *state.clock);
    }

    boost::asio::awaitable<SendResult> send(SharedState& state, const std::string& session_key,
                                            const std::vector<PendingScrobble>& plays,
                                            const std::optional<LiveSend>& live) const override {
        LastfmConfig config = *co_await state.lastfm_config->lock();
        LastfmResult<nlohmann::json> answer = lastfm_fail(LastfmFailure::local("nothing sent"));
        if (live) {
            answer = co_await scrobble_track(state.lastfm_api, std::move(config), session_key, plays[0].artist,
                                             plays[0].track, plays[0].timestamp);
        } else {
            answer = co_await scrobble_batch(state.lastfm_api, std::move(config), session_key, plays);
        }
        if (!answer) {
            const LastfmFailure& failure = answer.error();
            co_return std::unexpected(SendFailure{failure.text, failure.kind == LastfmFailureKind::refused,
                                                  static_cast<int>(failure.kind), std::nullopt, failure.maybe_done,
                                                  failure.code, failure.status, false,
                                                  lastfm_failure_words(failure)});
        }
        co_return SentPlays{compact_json(*answer), read_play_verdicts(*answer, plays.size())};
    }

    boost::asio::awaitable<void> note_outcome(SharedState& state, const DeliveryOutcome& outcome,
                                              const std::string& session_key) const override {
        if (outcome.answered > 0) co_await note_lastfm_success(state);
        if (outcome.daily_limit) co_await note_daily_limit(state);
        if (outcome.failure) co_await note_lastfm_failure(state, lastfm_failure(*outcome.failure), session_key);
    }

    // Asks the profile itself: the scrobbles around the plays' start times, page by page. Plays
    // are looked up in windows of a few hours, so a backlog spread over days costs a few small
    // requests rather than the user's whole history.
    boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> find_delivered(
        SharedState& state, const std::string& session_key, const std::vector<PendingScrobble>& plays) const override {
        constexpr std::int64_t window_seconds = 6 * 60 * 60;
        constexpr std::int64_t max_pages = 25;  // 5,000 scrobbles in six hours is no listening
        const LastfmConfig config = *co_await state.lastfm_config->lock();
        std::string user = text::trim(config.username);
        if (user.empty()) {
            auto named = co_await session_user_name(state.lastfm_api, config, session_key);
            if (!named) co_return std::unexpected(named.error().text);
            user = *named;
        }
        std::vector<std::size_t> order(plays.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::sort(order, {}, [&plays](std::size_t i) { return plays[i].timestamp; });
        std::vector<bool> found(plays.size(), false);
        for (std::size_t begin = 0; begin < order.size();) {
            std::size_t end = begin + 1;
            while (end < order.size() && plays[order[end]].timestamp - plays[order[begin]].timestamp < window_seconds) {
                ++end;
            }
            const std::int64_t from = plays[order[begin]].timestamp - 1;
            const std::int64_t to = plays[order[end - 1]].timestamp + 1;
            std::int64_t pages = 1;
            for (std::int64_t page = 1; page <= pages; ++page) {
                if (page > max_pages) co_return std::unexpected(std::string("too many scrobbles to look through"));
                auto read = co_await recent_scrobbles(state.lastfm_api, config, user, from, to, page);
                if (!read) co_return std::unexpected(read.error().text);
                pages = read->total_pages;
                for (std::size_t k = begin; k < end; ++k) {
                    const std::size_t i = order[k];
                    if (found[i]) continue;
                    found[i] = std::ranges::any_of(read->scrobbles,
                                                   [&](const RecentScrobble& s) { return same_play(s, plays[i]); });
                }
            }
            begin = end;
        }
        co_return found;
    }

    std::string refusal_context(const SharedState& state, const std::string& session_key) const override {
        return md5_hex(state.lastfm_api.root + "\n" + state.lastfm_api.proxy->get() + "\n" + session_key);
    }

    // The play is stored already and the backlog delivers it once Last.fm takes plays again, so
    // there is no quick second attempt that would defeat the backoff. The user hears of an
    // outage once per error text for the current track; the stops say so themselves, once.
    boost::asio::awaitable<void> live_failed(SharedState& state, const PendingScrobble& play,
                                             const SendFailure& failure) const override {
        const LastfmFailureKind kind = lastfm_failure(failure).kind;
        if (!backs_off(kind)) co_return;
        bool show_popup = false;
        {
            auto tracker = co_await state.scrobble_tracker->lock();
            if (tracker->current_key == play.artist + " - " + play.track) {
                tracker->last_failure_at = state.clock->unix_seconds();
                if (tracker->last_error_shown != failure.text) {
                    tracker->last_error_shown = failure.text;
                    show_popup = true;
                }
            }
        }
        if (show_popup) {
            state.popup_launcher(
                status_popup_request(StatusKind::Error, "Last.fm", lastfm_failure_words(lastfm_failure(failure))));
        }
    }
};

}  // namespace

const DeliveryTarget& lastfm_target() {
    static const LastfmTarget target;
    return target;
}

}  // namespace wrenlet
