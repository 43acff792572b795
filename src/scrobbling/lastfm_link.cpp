#include "scrobbling/lastfm_link.hpp"

#include "scrobbling/failure_words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "i18n/translate.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::int64_t seconds_per_day = 24 * 60 * 60;

void show(SharedState& state, std::string message) {
    state.popup_launcher(status_popup_request(StatusKind::Error, "Last.fm", std::move(message)));
}

// Takes the ended session's key out of config.json, unless a newer one replaced it meanwhile.
Result<void> forget_stored_session_key(const std::string& dead_key) {
    std::lock_guard writing(config_write_lock());
    auto loaded = read_app_config();
    if (!loaded) return fail(loaded.error());
    if (loaded->secrets_unavailable || !loaded->config) return {};
    AppConfig config = *loaded->config;
    if (text::trim(config.lastfm.session_key) != dead_key) return {};
    config.lastfm.session_key.clear();
    return save_app_config(config);
}

// Sets a stop that only new credentials end; the first time, one line and one popup.
boost::asio::awaitable<void> stop_until_the_user_acts(SharedState& state, bool LastfmStatus::*stop,
                                                      const LastfmFailure& failure, bool link_down,
                                                      std::string_view log_prefix, std::string popup) {
    bool newly = false;
    {
        auto status = co_await state.lastfm_status->lock();
        newly = !((*status).*stop);
        (*status).*stop = true;
        if (link_down) status->connected = false;
        status->last_error = failure.text;
        status->last_error_words = lastfm_failure_words(failure);
        report_link(state, *status);
    }
    if (newly) {
        log::err(std::string(log_prefix) + failure.text);
        show(state, std::move(popup));
    }
}

}  // namespace

std::optional<std::string> sending_held(const LastfmStatus& status, const Clock& clock) {
    if (status.api_key_refused) return "this build's API key is refused";
    if (status.paused_until > clock.unix_seconds()) return "daily scrobble limit reached";
    if (status.retry_at_steady_ms > clock.steady_millis()) return "waiting before the next try";
    return std::nullopt;
}

LastfmProblem problem_of(const LastfmStatus& status) {
    if (status.api_key_refused) return LastfmProblem::api_key_refused;
    if (status.session_ended || status.password_refused) return LastfmProblem::sign_in_again;
    if (status.network_refused) return LastfmProblem::network_refused;
    return status.answer_problem;
}

void report_link(const SharedState& state, const LastfmStatus& status) {
    const LastfmProblem problem = problem_of(status);
    state.lastfm_row->set_problem(problem, problem == LastfmProblem::unexpected_answer ? status.answer_detail : "");
    state.lastfm_row->set_link_up(status.connected);
}

std::int64_t next_utc_day(std::int64_t unix_seconds) {
    const std::int64_t day = unix_seconds >= 0 ? unix_seconds / seconds_per_day
                                               : -((-unix_seconds + seconds_per_day - 1) / seconds_per_day);
    return saturating_add(day * seconds_per_day, seconds_per_day);
}

void end_user_stops(LastfmStatus& status) {
    status.session_ended = false;
    status.password_refused = false;
    status.api_key_refused = false;
}

void record_link_up(LastfmStatus& status, std::int64_t now) {
    status.connected = true;
    status.last_error.reset();
    status.last_error_words.reset();
    status.outage_announced = false;
    status.consecutive_failures = 0;
    status.last_ok_at = now;
    status.network_refused = false;
    status.answer_problem = LastfmProblem::none;
    status.answer_detail.clear();
    status.backoff_failures = 0;
    status.retry_at_steady_ms = 0;
}

void back_off(LastfmStatus& status, const Clock& clock, double jitter) {
    if (status.backoff_failures < 64) ++status.backoff_failures;
    status.retry_at_steady_ms =
        saturating_add(clock.steady_millis(), backoff_delay(status.backoff_failures, jitter).count());
}

boost::asio::awaitable<void> note_lastfm_success(SharedState& state) {
    const std::int64_t now = state.clock->unix_seconds();
    auto status = co_await state.lastfm_status->lock();
    record_link_up(*status, now);
    report_link(state, *status);
}

boost::asio::awaitable<void> note_lastfm_failure(SharedState& state, const LastfmFailure& failure,
                                                 const std::string& used_session_key) {
    switch (failure.kind) {
        case LastfmFailureKind::refused:
            co_return;
        case LastfmFailureKind::transient:
        case LastfmFailureKind::network_refused:
        case LastfmFailureKind::bad_signature:
        case LastfmFailureKind::proxy_login:
        case LastfmFailureKind::unexpected_answer: {
            // Answers about the request or the way there: every play stays queued and the link
            // tries again on the backoff's schedule, naming the cause on the tray's line.
            const double jitter = state.jitter();
            auto status = co_await state.lastfm_status->lock();
            status->connected = false;
            status->last_error = failure.text;
        status->last_error_words = lastfm_failure_words(failure);
            status->network_refused = failure.kind == LastfmFailureKind::network_refused;
            status->answer_problem = failure.kind == LastfmFailureKind::bad_signature ? LastfmProblem::signature_refused
                                     : failure.kind == LastfmFailureKind::proxy_login ? LastfmProblem::proxy_login
                                     : failure.kind == LastfmFailureKind::unexpected_answer
                                         ? LastfmProblem::unexpected_answer
                                         : LastfmProblem::none;
            status->answer_detail = answer_name(failure);
            back_off(*status, *state.clock, jitter);
            report_link(state, *status);
            co_return;
        }
        case LastfmFailureKind::session_ended:
        case LastfmFailureKind::login_refused:
            // A session key that fails authentication is as dead as one Last.fm calls invalid.
            if (!used_session_key.empty() || failure.kind == LastfmFailureKind::session_ended) {
                bool newly = false;
                {
                    auto key = co_await state.session_key->lock();
                    if (*key == used_session_key) key->reset();
                    state.lastfm_row->set_session_key(key->has_value());
                    auto status = co_await state.lastfm_status->lock();
                    newly = !status->session_ended;
                    status->session_ended = true;
                    status->connected = false;
                    status->last_error = failure.text;
        status->last_error_words = lastfm_failure_words(failure);
                    report_link(state, *status);
                }
                {
                    auto config = co_await state.lastfm_config->lock();
                    if (text::trim(config->session_key) == used_session_key) config->session_key.clear();
                }
                if (!used_session_key.empty()) {
                    auto forgetting = [dead = used_session_key] { return forget_stored_session_key(dead); };
                    if (auto forgotten = co_await offload(std::move(forgetting)); !forgotten) {
                        log::err("[LASTFM] cannot forget the ended session in the settings: " + forgotten.error());
                    }
                }
                if (newly) {
                    log::err("[LASTFM] session ended: " + failure.text);
                    show(state, i18n::tr("Session ended. Sign in again from the extension"));
                }
                co_return;
            }
            co_await stop_until_the_user_acts(state, &LastfmStatus::password_refused, failure, false,
                                              "[LASTFM] user name or password refused: ",
                                              i18n::tr("Wrong user name or password. Sign in again from the extension"));
            co_return;
        case LastfmFailureKind::api_key_refused:
            co_await stop_until_the_user_acts(state, &LastfmStatus::api_key_refused, failure, true,
                                              "[LASTFM] API key refused: ", i18n::tr("Last.fm refuses this build's API key"));
            co_return;
    }
}

boost::asio::awaitable<void> note_daily_limit(SharedState& state) {
    const std::int64_t until = next_utc_day(state.clock->unix_seconds());
    auto status = co_await state.lastfm_status->lock();
    if (status->paused_until < until) {
        status->paused_until = until;
        log::err(fmt::format("[LASTFM] daily scrobble limit reached: nothing more is sent before {} (UTC midnight)",
                             until));
    }
}

boost::asio::awaitable<void> adopt_session_key(SharedState& state, std::string key) {
    {
        auto held = co_await state.session_key->lock();
        *held = std::move(key);
        state.lastfm_row->set_session_key(true);
    }
    auto status = co_await state.lastfm_status->lock();
    // The next send tries the new key at once.
    record_link_up(*status, state.clock->unix_seconds());
    end_user_stops(*status);
    report_link(state, *status);
}

}  // namespace wrenlet
