/*
 * Keeps the ListenBrainz token up to date and the backlog moving, in a loop that starts with the
 * companion and does not end by itself. Each turn looks for a changed config.json first, then
 * saves unsaved plays, checks a token not yet asked about, and flushes the backlog if the
 * extension is there. The token and its marks live in the shared status, which is locked for short
 * stretches and never during a request. A token can therefore change while a request about it
 * runs, so an answer is applied only if the token is still the same.
 */
#include "scrobbling/listenbrainz_watchdog.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/listenbrainz_link.hpp"
#include "util/async_sleep.hpp"
#include "util/guarded_cycle.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// Asks validate-token about the token once per token.
boost::asio::awaitable<void> check_token(SharedState& state) {
    std::string token;
    {
        auto status = co_await state.listenbrainz.status->lock();
        // A token that was refused also counts as checked, so it is not asked about again. After a
        // transient failure the mark is missing, and the check is repeated once the retry time has
        // passed.
        if (status->token.empty() || status->checked_token == status->token) co_return;
        if (status->retry_at_steady_ms > state.clock->steady_millis()) co_return;
        // Copied so that the lock can be released before the request, and to compare with
        // afterwards.
        token = status->token;
    }
    auto check = co_await validate_token(state.listenbrainz.api, token);
    if (!check) {
        log::err("[LISTENBRAINZ] token check failed: " + check.error().text);
        co_await note_listenbrainz_failure(state, check.error(), token);
        co_return;
    }
    if (!check->valid) {
        // An answer of "not valid" is a successful request, so it is turned into a signed-out
        // failure by hand, to get the same status change, tray line and single popup as a token
        // refused while sending.
        const ListenbrainzFailure refused{"the token is not valid", ListenbrainzFailureKind::signed_out, std::nullopt};
        co_await note_listenbrainz_failure(state, refused, token);
        co_return;
    }
    {
        auto status = co_await state.listenbrainz.status->lock();
        if (status->token != token) co_return;
        status->checked_token = token;
        status->user_name = check->user_name;
        status->signed_out = false;
        status->signed_out_told = false;
    }
    log::out("[LISTENBRAINZ] signed in as " + check->user_name);
    // Called after the block above has released the status lock, because it takes that lock
    // itself. The name and the cleared `signed_out` must be in place by then, as this call reports
    // them to the tray.
    co_await note_listenbrainz_success(state);
}

using WrittenAt = std::optional<std::filesystem::file_time_type>;

// The settings file's modification time, or nullopt when it cannot be read.
boost::asio::awaitable<WrittenAt> config_written_at() {
    auto stat = []() -> Result<std::filesystem::file_time_type> {
        auto dir = config_dir();
        if (!dir) return fail(dir.error());
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(*dir / "config.json", ec);
        if (ec) return fail(ec.message());
        return written;
    };
    auto written = co_await offload(std::move(stat));
    co_return written ? WrittenAt(*written) : std::nullopt;
}

// Reads the token again after config.json changed: a token added, replaced or removed by hand
// while the companion runs counts from then on, and one written in plain text is protected.
boost::asio::awaitable<void> follow_config(SharedState& state, WrittenAt& seen) {
    const WrittenAt written = co_await config_written_at();
    // Also ends here when the file was unreadable before and still is.
    if (written == seen) co_return;
    // Noted before reading, so a file that cannot be used is not read again each turn but after
    // its next change.
    seen = written;
    // A file that has gone missing leaves the token in use; when it comes back, its time differs
    // from nullopt and it is read.
    if (!written) co_return;
    auto reading = [] { return read_app_config(); };
    auto read = co_await offload(std::move(reading));
    if (!read || read->secrets_unavailable) co_return;
    // Settings without a token, or no settings at all, give an empty string, which turns
    // ListenBrainz off below.
    std::string token = read->config ? read->config->listenbrainz.token : std::string();
    // The extensions the user lists count from now on too.
    state.known_extensions->set_listed(read->config ? read->config->extension_ids : std::vector<std::string>{});
    co_await use_listenbrainz_token(state, std::move(token));
    auto protecting = [] { return protect_plain_settings(); };
    if (auto sealed = co_await offload(std::move(protecting)); !sealed) {
        log::err("[CONFIG] settings not protected: " + sealed.error());
    }
    // Protecting the settings can rewrite the file. Taking the time again keeps the companion's
    // own write from counting as a change on the next turn.
    seen = co_await config_written_at();
}

}  // namespace

boost::asio::awaitable<void> use_listenbrainz_token(SharedState& state, std::string token) {
    token = text::trim(token);
    auto status = co_await state.listenbrainz.status->lock();
    // An unchanged token keeps its status, with any backoff, refusal and user name; saving another
    // setting must not reset them. Trimming first means that stray spaces are no change either.
    if (status->token == token) co_return;
    // Must be read before the status is replaced on the next line.
    const bool was_on = !status->token.empty();
    *status = make_listenbrainz_status(token);
    state.listenbrainz.enabled->store(!token.empty());
    report_listenbrainz(state, *status);
    if (token.empty()) {
        log::out("[LISTENBRAINZ] no token: ListenBrainz is off");
    } else {
        log::out(was_on ? "[LISTENBRAINZ] the token changed" : "[LISTENBRAINZ] token set: ListenBrainz is on");
    }
}

boost::asio::awaitable<void> use_checked_listenbrainz_token(SharedState& state, std::string token,
                                                            std::string user_name) {
    // Trimmed here too, because use_listenbrainz_token() trims its own copy and the comparison
    // below needs the same form.
    token = text::trim(token);
    co_await use_listenbrainz_token(state, token);
    {
        auto status = co_await state.listenbrainz.status->lock();
        // Between the two locks another token may have been set; the name must not be attached to
        // that one.
        if (status->token != token) co_return;
        // The caller has checked the token already, so the watchdog's next cycle need not ask
        // again.
        status->checked_token = token;
        status->user_name = user_name;
        status->signed_out = false;
        status->signed_out_told = false;
    }
    log::out("[LISTENBRAINZ] signed in as " + user_name);
    co_await note_listenbrainz_success(state);
}

boost::asio::awaitable<void> listenbrainz_watchdog_cycle(SharedState& state) {
    if (!listenbrainz_target().enabled(state)) co_return;
    // Comes before the token check and the extension test, so plays are saved even when none can
    // be sent.
    co_await save_unsaved_plays(state, listenbrainz_target());
    co_await check_token(state);
    {
        auto presence = co_await state.extension_presence->lock();
        // Leaves without flushing, but after the token check, so the tray line stays right while
        // no extension is connected.
        if (!presence->connected || presence->popup_only) co_return;
    }
    co_await flush_backlog(state, listenbrainz_target());
}

boost::asio::awaitable<void> listenbrainz_watchdog(SharedState state) {
    WrittenAt seen = co_await config_written_at();
    // The token is checked at once: the tray names the user from the start.
    co_await guarded_cycle("[LISTENBRAINZ] watchdog", listenbrainz_watchdog_cycle(state));
    for (;;) {
        co_await async_sleep_on_grid(state.timings.watchdog_period);
        // Runs before the cycle, so a token just written to the file is checked in the same turn.
        co_await guarded_cycle("[LISTENBRAINZ] config", follow_config(state, seen));
        co_await guarded_cycle("[LISTENBRAINZ] watchdog", listenbrainz_watchdog_cycle(state));
    }
}

}  // namespace wrenlet
