// The ListenBrainz link: its status and tray line, backoff, rate limits, a refused token, and
// the "playing now" notices.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/build_settings.hpp"
#include "i18n/translate.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/listenbrainz_link.hpp"

#include "scrobbling/failure_words.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

namespace wrenlet {
namespace {

void show(const SharedState& state, std::string message) {
    state.popup_launcher(status_popup_request(StatusKind::Error, "ListenBrainz", std::move(message)));
}

boost::asio::awaitable<void> send_now_playing(SharedState state) {
    while (auto next = state.listenbrainz.now_playing->take()) {
        std::optional<std::string> token = co_await listenbrainz_target().credential(state);
        if (!token) continue;
        const std::string what = fmt::format("artist='{}' track='{}'", next->play.artist, next->play.track);
        // Named, not built inside the call: GCC 12 mishandles temporaries in a co_await expression.
        const std::vector<PendingScrobble> plays{next->play};
        const ListenContext context = listen_context(next->origin_url);
        auto answer =
            co_await submit_listens(state.listenbrainz.api, *token, ListenType::playing_now, plays, context);
        if (answer) {
            log::out("[LISTENBRAINZ] playing now ok => " + what);
        } else {
            log::err(fmt::format("[LISTENBRAINZ] playing now error => {} err={}", what, answer.error().text));
        }
    }
}

}  // namespace

void report_listenbrainz(const SharedState& state, const ListenbrainzStatus& status) {
    ListenbrainzRow::Link link = ListenbrainzRow::Link::not_connected;
    if (status.signed_out) {
        link = ListenbrainzRow::Link::not_signed_in;
    } else if (status.connected) {
        link = ListenbrainzRow::Link::connected;
    }
    state.listenbrainz.row->set_link(!status.token.empty(), link, status.user_name);
}

boost::asio::awaitable<void> note_listenbrainz_success(SharedState& state) {
    auto status = co_await state.listenbrainz.status->lock();
    status->connected = true;
    status->last_error.reset();
    status->last_error_words.reset();
    status->backoff_failures = 0;
    status->retry_at_steady_ms = 0;
    report_listenbrainz(state, *status);
}

boost::asio::awaitable<void> note_listenbrainz_failure(SharedState& state, const ListenbrainzFailure& failure,
                                                       const std::string& token) {
    if (failure.kind == ListenbrainzFailureKind::refused) co_return;
    const double jitter = state.jitter();
    bool newly_signed_out = false;
    std::int64_t rate_wait_ms = 0;
    {
        auto status = co_await state.listenbrainz.status->lock();
        if (status->token != token) co_return;  // about a token that has been replaced since
        status->last_error = failure.text;
        status->last_error_words = listenbrainz_failure_words(failure);
        switch (failure.kind) {
            case ListenbrainzFailureKind::refused:
                break;
            case ListenbrainzFailureKind::transient:
                status->connected = false;
                if (status->backoff_failures < 64) ++status->backoff_failures;
                status->retry_at_steady_ms = saturating_add(
                    state.clock->steady_millis(), backoff_delay(status->backoff_failures, jitter).count());
                break;
            case ListenbrainzFailureKind::rate_limited: {
                // The limit's window, as ListenBrainz counts it; without one, the usual backoff.
                const std::int64_t wait_ms =
                    failure.wait_seconds
                        ? saturating_mul_1000(std::min<std::int64_t>(*failure.wait_seconds, 3600)) + 1000
                        : backoff_delay(status->backoff_failures + 1, jitter).count();
                status->retry_at_steady_ms = saturating_add(state.clock->steady_millis(), wait_ms);
                rate_wait_ms = wait_ms;
                break;
            }
            case ListenbrainzFailureKind::signed_out:
                status->connected = false;
                status->signed_out = true;
                status->checked_token = token;
                newly_signed_out = !status->signed_out_told;
                status->signed_out_told = true;
                break;
        }
        report_listenbrainz(state, *status);
    }
    if (failure.kind == ListenbrainzFailureKind::rate_limited) {
        log::err(fmt::format("[LISTENBRAINZ] rate limited: next try in {} s ({})", rate_wait_ms / 1000,
                             failure.text));
    }
    if (newly_signed_out) {
        log::err("[LISTENBRAINZ] token refused: " + failure.text);
        show(state, i18n::tr("Not signed in: check the ListenBrainz token in the settings"));
    }
}

ListenContext listen_context(std::optional<std::string> origin_url) {
    return ListenContext{build::version, std::move(origin_url)};
}

void announce_listen_now_playing(const SharedState& state, ListenNowPlaying play,
                                 const boost::asio::any_io_executor& executor) {
    if (!state.listenbrainz.enabled->load()) return;
    if (state.listenbrainz.now_playing->put(std::move(play))) {
        boost::asio::co_spawn(executor, send_now_playing(state), boost::asio::detached);
    }
}

}  // namespace wrenlet
