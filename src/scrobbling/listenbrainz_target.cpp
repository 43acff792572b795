// ListenBrainz as a delivery target: submit-listens with the user's token.

#include "i18n/translate.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/failure_words.hpp"
#include "scrobbling/listenbrainz_link.hpp"
#include "util/md5.hpp"

namespace wrenlet {
namespace {

SendFailure send_failure(ListenbrainzFailure failure) {
    std::string shown = listenbrainz_failure_words(failure);
    return SendFailure{std::move(failure.text), failure.kind == ListenbrainzFailureKind::refused,
                       static_cast<int>(failure.kind), failure.wait_seconds, false, std::nullopt, 0, false,
                       std::move(shown)};
}

class ListenbrainzTarget final : public DeliveryTarget {
  public:
    const WorkerTexts& texts() const override {
        static const WorkerTexts texts{"[LISTEN_WORKER]", "LISTEN", "token"};
        return texts;
    }
    PendingStore& store(const SharedState& state) const override { return *state.listenbrainz.store; }
    CoalescedRuns& historical_runs(const SharedState& state) const override {
        return *state.listenbrainz.historical_runs;
    }
    bool ScrobbleTracker::*taken_mark() const override { return &ScrobbleTracker::listened; }
    bool enabled(const SharedState& state) const override { return state.listenbrainz.enabled->load(); }

    boost::asio::awaitable<std::optional<std::string>> credential(SharedState& state) const override {
        auto status = co_await state.listenbrainz.status->lock();
        if (status->token.empty() || status->signed_out) co_return std::nullopt;
        co_return status->token;
    }

    boost::asio::awaitable<std::optional<std::string>> held(SharedState& state) const override {
        auto status = co_await state.listenbrainz.status->lock();
        if (status->retry_at_steady_ms > state.clock->steady_millis()) {
            co_return std::optional<std::string>("waiting before the next try");
        }
        co_return std::nullopt;
    }

    boost::asio::awaitable<SendResult> send(SharedState& state, const std::string& token,
                                            const std::vector<PendingScrobble>& plays,
                                            const std::optional<LiveSend>& live) const override {
        // A play ListenBrainz can never take is refused here; in a batch, the engine's halving
        // finds it without a request for the halves that hold it.
        for (const auto& play : plays) {
            if (auto why = unsendable_listen(play)) {
                if (plays.size() > 1) why = "a listen in the batch cannot be sent: " + *why;
                co_return std::unexpected(SendFailure{std::move(*why), true,
                                                      static_cast<int>(ListenbrainzFailureKind::refused), {},
                                                      false, std::nullopt, 0, false,
                                                      i18n::tr("ListenBrainz would not take this listen")});
            }
        }
        const ListenType type = live ? ListenType::single : ListenType::import;
        const ListenContext context = listen_context(live ? live->origin_url : std::nullopt);
        auto answer = co_await submit_listens(state.listenbrainz.api, token, type, plays, context);
        if (!answer) co_return std::unexpected(send_failure(std::move(answer.error())));
        co_return SentPlays{std::move(*answer), {}};
    }

    boost::asio::awaitable<void> note_outcome(SharedState& state, const DeliveryOutcome& outcome,
                                              const std::string& token) const override {
        if (outcome.answered > 0) co_await note_listenbrainz_success(state);
        if (outcome.failure) {
            const ListenbrainzFailure failure{outcome.failure->text,
                                              static_cast<ListenbrainzFailureKind>(outcome.failure->kind),
                                              outcome.failure->wait_seconds};
            co_await note_listenbrainz_failure(state, failure, token);
        }
    }

    std::string refusal_context(const SharedState& state, const std::string& token) const override {
        return md5_hex(state.listenbrainz.api.root + "\n" + state.listenbrainz.api.proxy->get() + "\n" + token);
    }

    // ListenBrainz keeps one listen per user, time and track: a listen it may have is simply
    // sent again.
    boost::asio::awaitable<std::expected<std::vector<bool>, std::string>> find_delivered(
        SharedState&, const std::string&, const std::vector<PendingScrobble>& plays) const override {
        co_return std::vector<bool>(plays.size(), false);
    }

    boost::asio::awaitable<void> live_failed(SharedState&, const PendingScrobble&,
                                             const SendFailure&) const override {
        co_return;  // queued already; the link's own changes say what the user needs to hear
    }
};

}  // namespace

const DeliveryTarget& listenbrainz_target() {
    static const ListenbrainzTarget target;
    return target;
}

}  // namespace wrenlet
