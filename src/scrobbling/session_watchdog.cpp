/*
 * Runs a periodic loop that keeps a Last.fm key in the shared state and moves the backlog on. A
 * cycle first retries credentials that could not be read earlier, then, past a row of gates,
 * delivers with the key held, signs in, takes over the stored key, or waits for credentials. Both
 * ways of gaining a key record the link as up and then flush the backlog. Key, config and status
 * sit behind separate async locks, so a cycle decides on copies and the helpers lock again to
 * write.
 */
#include "scrobbling/session_watchdog.hpp"

#include "scrobbling/failure_words.hpp"

#include <fmt/format.h>

#include "i18n/translate.hpp"
#include "lastfm/methods.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "util/async_sleep.hpp"
#include "util/guarded_cycle.hpp"
#include "util/offload.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// Makes no sign-in request: the stored key is taken as good and the link recorded as up at once.
// The caller has checked that config.session_key is not blank.
boost::asio::awaitable<void> adopt_stored_session(SharedState& state, const LastfmConfig& config) {
    {
        auto key = co_await state.session_key->lock();
        // The cycle saw no key but has let the lock go since; a key set in between is kept.
        if (!*key) *key = text::trim(config.session_key);
        state.lastfm_row->set_session_key(true);
    }
    {
        const std::int64_t now = state.clock->unix_seconds();
        auto status = co_await state.lastfm_status->lock();
        record_link_up(*status, now);
        report_link(state, *status);
    }
    co_await flush_backlog(state, lastfm_target());
}

// Asks for a new key and handles three outcomes: a key is stored and the backlog flushed, refused
// credentials go to note_lastfm_failure, and other failures back off and count towards an outage.
boost::asio::awaitable<void> obtain_session(SharedState& state, LastfmConfig config) {
    log::out("Получаем session key Last.fm...");
    auto key = co_await get_mobile_session(state.lastfm_api, std::move(config));
    if (key) {
        bool announce = false;
        {
            // The one place that holds two locks: always session_key first, then lastfm_status.
            auto held = co_await state.session_key->lock();
            const bool had_key = held->has_value();
            *held = *key;
            state.lastfm_row->set_session_key(true);
            const std::int64_t now = state.clock->unix_seconds();
            auto status = co_await state.lastfm_status->lock();
            // Worked out before record_link_up gets the status, so it compares with the link as it
            // was. Renewing a key on a link already up stays quiet.
            announce = !status->connected || !had_key;
            record_link_up(*status, now);
            // A sign-in that works ends an ended session.
            status->session_ended = false;
            report_link(state, *status);
        }
        if (announce) {
            log::out("[LASTFM] connection established");
            state.popup_launcher(status_popup_request(StatusKind::Ok, "Last.fm", i18n::tr("Connection established")));
        }
        co_await flush_backlog(state, lastfm_target());
        co_return;
    }

    const std::string& error = key.error().text;
    // A refusal of the login or API key skips the backoff and the failure count below, which are
    // for failures that may pass.
    if (key.error().kind == LastfmFailureKind::login_refused || key.error().kind == LastfmFailureKind::api_key_refused) {
        log::err("[LASTFM] watchdog error: " + error);
        co_await note_lastfm_failure(state, key.error(), "");
        co_return;
    }
    {
        // Whatever else went wrong, the next sign-in waits its turn.
        const double jitter = state.jitter();
        auto status = co_await state.lastfm_status->lock();
        back_off(*status, *state.clock, jitter);
        status->network_refused = key.error().kind == LastfmFailureKind::network_refused;
        report_link(state, *status);
    }
    const std::int64_t now = state.clock->unix_seconds();
    bool loud = false;
    bool popup = false;
    {
        auto status = co_await state.lastfm_status->lock();
        // Copied before last_error is overwritten, because the popup decision needs the error of
        // the failure before.
        const std::optional<std::string> previous = status->last_error;
        status->consecutive_failures += 1;
        status->last_error = error;
        status->last_error_words = lastfm_failure_words(key.error());
        // A success 45 seconds ago still gives grace, one 46 seconds ago does not; with no success
        // on record there is no grace.
        const bool in_grace =
            status->last_ok_at && saturating_sub(now, *status->last_ok_at) < outage_grace_seconds;
        // The first two failures in a row stay quiet; the third is loud once the grace is over,
        // and so are those after it.
        loud = status->consecutive_failures >= outage_after_failures && !in_grace;
        if (loud) {
            // Must be read before connected is cleared below. A loud failure repeating the same
            // error in an announced outage gives no new popup; a different error text does.
            popup = previous != error || status->connected || !status->outage_announced;
            status->connected = false;
            report_link(state, *status);
            if (popup) status->outage_announced = true;
        }
    }
    if (!loud) {
        log::err("[LASTFM] watchdog key refresh failed (suppressed): " + error);
        co_return;
    }
    log::err("[LASTFM] watchdog error: " + error);
    if (popup) state.popup_launcher(status_popup_request(StatusKind::Error, "Last.fm", lastfm_failure_words(key.error())));
}

// While the keyring that protects the stored credentials is locked, they are read again each
// cycle; once they open they are used as if read at start.
boost::asio::awaitable<void> read_pending_credentials(SharedState& state) {
    if (!state.credentials_pending->load()) co_return;
    auto reading = [] { return read_app_config(); };
    // Read off the coroutine's thread. On an error, or while the secrets are still unavailable,
    // the pending flag stays set and the next cycle tries again.
    auto read = co_await offload(std::move(reading));
    if (!read) {
        log::err("[CONFIG] settings read error: " + read.error());
        co_return;
    }
    if (read->secrets_unavailable) co_return;
    const LastfmConfig config = normalize_lastfm_config(read->config.value_or(AppConfig{}).lastfm);
    {
        auto held = co_await state.lastfm_config->lock();
        *held = config;
        report_lastfm_account(state, config);
    }
    {
        auto key = co_await state.session_key->lock();
        // A key already held wins over the stored one, and a blank stored key leaves the slot
        // empty rather than holding an empty string.
        if (std::string stored = text::trim(config.session_key); !*key && !stored.empty()) *key = std::move(stored);
        state.lastfm_row->set_session_key(key->has_value());
    }
    // Cleared last, once both config and key are in place; from then on this step returns at its
    // first line.
    state.credentials_pending->store(false);
    log::out("[CONFIG] keyring open: stored Last.fm credentials in use");
}

}  // namespace

boost::asio::awaitable<void> lastfm_watchdog_cycle(SharedState& state) {
    co_await read_pending_credentials(state);
    // Switched off by the user: not a request, not even a sign-in.
    if (!lastfm_target().enabled(state)) co_return;
    // Comes before the presence gate, so unsaved plays are handled even with no extension
    // connected or with one in popup-only mode.
    co_await save_unsaved_plays(state, lastfm_target());
    {
        auto presence = co_await state.extension_presence->lock();
        if (!presence->connected || presence->popup_only) co_return;
    }
    const bool key_held = (co_await state.session_key->lock())->has_value();
    // A copy: the lock is gone after this statement, and the choices below rest on this snapshot.
    const LastfmStatus status = *co_await state.lastfm_status->lock();
    if (status.api_key_refused) co_return;  // nothing works with this key: new credentials end it
    // With a key held, a cycle only delivers the backlog. A transient failure is no reason to
    // sign in again: the pass waits out the backoff, and its first success brings the link up.
    if (key_held) {
        co_await flush_backlog(state, lastfm_target());
        co_return;
    }
    const bool may_ask = !sending_held(status, *state.clock);
    const LastfmConfig config = *co_await state.lastfm_config->lock();
    const auto filled = [](const std::string& s) { return !text::is_blank(s); };
    // A refused password rules out signing in, which leaves a stored session as the way forward.
    const bool login = filled(config.api_key) && filled(config.api_secret) && filled(config.username) &&
                       filled(config.password) && !status.password_refused;
    const bool stored_session = filled(config.api_key) && filled(config.api_secret) && filled(config.session_key);
    if (login) {
        // While the backoff lasts the cycle ends here; it does not fall back to the stored
        // session.
        if (!may_ask) co_return;
        co_await obtain_session(state, config);
    } else if (stored_session) {
        co_await adopt_stored_session(state, config);
    } else if (!status.session_ended && !status.password_refused) {
        log::err("[LASTFM] watchdog waiting for manual config or extension sync...");
    }
}

boost::asio::awaitable<void> lastfm_watchdog(SharedState state) {
    co_await async_sleep(state.timings.watchdog_start_delay);
    for (;;) {
        co_await async_sleep_on_grid(state.timings.watchdog_period);
        // Awaited, not spawned, so one cycle ends before the wait for the next begins. The
        // reference passed is to this coroutine's own copy of the state.
        co_await guarded_cycle("[LASTFM] watchdog", lastfm_watchdog_cycle(state));
    }
}

}  // namespace wrenlet
