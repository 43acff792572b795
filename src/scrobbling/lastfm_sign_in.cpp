/*
 * Signs the user in to Last.fm through its web page, and out again. begin_lastfm_sign_in fetches a
 * token, stores it and returns the page to open, while a background coroutine polls until a token
 * turns into a session, the last one expires or is refused, or none is left. Pending tokens live
 * in one config string, read and written by pending_tokens and set_pending_tokens, both in memory
 * and in the settings file. An approved session is saved, put to use through adopt_session_key and
 * followed by a backlog pass. The lastfm_sign_in_waiting flag keeps it to one poller at a time.
 */
#include "scrobbling/lastfm_sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "i18n/translate.hpp"
#include "lastfm/methods.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "state/save_setting.hpp"
#include "util/async_sleep.hpp"
#include "util/guarded_cycle.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/saturating.hpp"

namespace wrenlet {
namespace {

// Last.fm's "not yet approved" and "expired" answers to auth.getSession.
constexpr std::int64_t not_approved_yet = 14;
constexpr std::int64_t token_expired = 15;

Result<void> save_lastfm(const SharedState& state, const std::function<void(LastfmConfig&)>& change) {
    return save_setting(state.popup_launcher, [&change](AppConfig& config) { change(config.lastfm); },
                        state.clock->unix_seconds());
}

// Keeps `tokens` as the pending ones, in memory and in config.json.
boost::asio::awaitable<void> keep_tokens(SharedState& state, const std::vector<PendingToken>& tokens) {
    {
        // Memory changes first here, so a failed save is logged but the running wait still works
        // with the new list.
        auto held = co_await state.lastfm_config->lock();
        set_pending_tokens(*held, tokens);
    }
    auto saving = [&state, &tokens] { return save_lastfm(state, [&tokens](LastfmConfig& c) { set_pending_tokens(c, tokens); }); };
    if (auto saved = co_await offload(std::move(saving)); !saved) log::err("[LASTFM] sign-in: " + saved.error());
}

// The approved session, kept and used as one the extension hands over is.
boost::asio::awaitable<bool> take_session(SharedState& state, const LastfmSession& session) {
    auto saving = [&session, &state] {
        return save_lastfm(state, [&session](LastfmConfig& c) {
            c.session_key = session.key;
            if (!session.name.empty()) c.username = session.name;
            c.auth_token.clear();
            c.auth_token_requested_at = 0;
        });
    };
    // The file is written before memory, so a failed save leaves the held config and the session
    // key as they were.
    if (auto saved = co_await offload(std::move(saving)); !saved) {
        log::err("[LASTFM] sign-in approved, but the settings could not be saved: " + saved.error());
        co_return false;
    }
    {
        auto held = co_await state.lastfm_config->lock();
        held->session_key = session.key;
        if (!session.name.empty()) held->username = session.name;
        // Drops all pending tokens, including those of sign-ins begun in other tabs: one approval
        // settles them all.
        held->auth_token.clear();
        held->auth_token_requested_at = 0;
        report_lastfm_account(state, *held);
    }
    // Called once the config lock is released, since it takes the session key and status locks
    // itself.
    co_await adopt_session_key(state, session.key);
    log::out(fmt::format("[LASTFM] signed in through the web as '{}'", session.name));
    state.popup_launcher(status_popup_request(StatusKind::Ok, "Last.fm", i18n::tr("Connection established")));
    // Plays queued while signed out go now instead of waiting for the next regular pass.
    co_await flush_backlog(state, lastfm_target());
    co_return true;
}

// One round over every pending token, newest first; true when the wait is over.
boost::asio::awaitable<bool> ask_once(SharedState& state) {
    // Copies the config; the lock is released at the end of this statement, so it is not held
    // during the requests below.
    const LastfmConfig config = *co_await state.lastfm_config->lock();
    const std::vector<PendingToken> before = pending_tokens(config);
    // The list can be emptied from outside, for instance by sign_out_of_lastfm, and that ends the
    // wait quietly.
    if (before.empty()) co_return true;
    std::vector<PendingToken> still;
    std::string ended;
    for (const auto& pending : before) {
        if (saturating_sub(state.clock->unix_seconds(), pending.requested_at) > auth_token_life_seconds) {
            ended = "the approval did not come within an hour";
            continue;
        }
        auto session = co_await get_web_session(state.lastfm_api, config, pending.token);
        // The first approved token decides the round; older ones are not asked.
        if (session) co_return co_await take_session(state, *session);
        const auto& failure = session.error();
        if (failure.code == token_expired || failure.code == 4 || failure.kind == LastfmFailureKind::api_key_refused) {
            // Only the latest reason is kept; it is logged if no token remains.
            ended = failure.text;
            continue;
        }
        // Not approved yet, or anything else (the network, an outage): asked again next round.
        if (failure.code != not_approved_yet) log::err("[LASTFM] sign-in: " + failure.text);
        still.push_back(pending);
    }
    // Nothing ended, so the settings need no write.
    if (still == before) co_return false;
    // A sign-in begun meanwhile (another tab) is kept: only what this round ended goes.
    std::vector<PendingToken> now = pending_tokens(*co_await state.lastfm_config->lock());
    // With B and A asked, A ended and C added meanwhile, the list read again is C, B, A and
    // becomes C, B. Writing back only what this round kept would lose C.
    std::erase_if(now, [&](const PendingToken& token) {
        return std::ranges::find(before, token) != before.end() && std::ranges::find(still, token) == still.end();
    });
    co_await keep_tokens(state, now);
    if (!now.empty()) co_return false;
    log::err("[LASTFM] sign-in ended: " + ended);
    co_return true;
}

// Hands the result out through a reference; if ask_once throws, the caller's value stays as it was
// set before the round.
boost::asio::awaitable<void> ask_into(SharedState& state, bool& over) { over = co_await ask_once(state); }

// Runs detached, so it takes its own copy of the state instead of a reference to a caller that may
// be gone.
boost::asio::awaitable<void> wait(SharedState state) {
    for (;;) {
        co_await async_sleep(state.timings.sign_in_poll);
        // A round that fails in an unexpected way ends the wait rather than asking for ever.
        bool over = true;
        auto round = ask_into(state, over);  // named: see deliver_plays' callers on GCC 12
        co_await guarded_cycle("[LASTFM] sign-in", std::move(round));
        if (over) break;
    }
    // Lets the next sign-in start a new wait.
    state.lastfm_sign_in_waiting->store(false);
}

}  // namespace

// Reads entries of the form token@seconds separated by spaces. With auth_token_requested_at 1600,
// "abc@1700 def" gives abc at 1700 and def at 1600, as an entry without a time takes the shared
// one. Empty entries are skipped, and reading stops at max_pending_tokens.
std::vector<PendingToken> pending_tokens(const LastfmConfig& config) {
    std::vector<PendingToken> tokens;
    std::string_view rest = config.auth_token;
    while (!rest.empty() && tokens.size() < max_pending_tokens) {
        const auto end = rest.find(' ');
        const std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (entry.empty()) continue;
        const auto at = entry.rfind('@');
        PendingToken token{std::string(entry.substr(0, at)), config.auth_token_requested_at};
        if (at != std::string_view::npos) {
            std::int64_t when = 0;
            const std::string_view digits = entry.substr(at + 1);
            const auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), when);
            // The digits must be read to their end: "abc@12x" and "abc@" are dropped whole rather
            // than given a wrong time.
            if (ec != std::errc() || last != digits.data() + digits.size()) continue;
            token.requested_at = when;
        }
        if (!token.token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

// Writes the list in the order given, so abc at 1700 and def at 1600 become "abc@1700 def@1600".
// The shared time is that of the first token, or 0 for an empty list. A token must not contain a
// space, or it would be read back as two.
void set_pending_tokens(LastfmConfig& config, const std::vector<PendingToken>& tokens) {
    config.auth_token.clear();
    for (const auto& token : tokens) {
        if (!config.auth_token.empty()) config.auth_token += ' ';
        config.auth_token += fmt::format("{}@{}", token.token, token.requested_at);
    }
    config.auth_token_requested_at = tokens.empty() ? 0 : tokens.front().requested_at;
}

void wait_for_lastfm_approval(const SharedState& state, const boost::asio::any_io_executor& executor) {
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // only one starts a poller.
    if (state.lastfm_sign_in_waiting->exchange(true)) return;
    boost::asio::co_spawn(executor, wait(state), boost::asio::detached);
}

boost::asio::awaitable<Result<std::string>> begin_lastfm_sign_in(SharedState state) {
    const LastfmConfig config = *co_await state.lastfm_config->lock();
    auto token = co_await get_auth_token(state.lastfm_api, config);
    if (!token) co_return fail("Last.fm could not be asked for a sign-in: " + token.error().text);
    const std::int64_t now = state.clock->unix_seconds();
    // The newest first; the oldest beyond the few kept is forgotten.
    const auto add_token = [&token, now](LastfmConfig& c) {
        auto tokens = pending_tokens(c);
        tokens.insert(tokens.begin(), PendingToken{*token, now});
        if (tokens.size() > max_pending_tokens) tokens.resize(max_pending_tokens);
        set_pending_tokens(c, tokens);
    };
    auto saving = [&add_token, &state] { return save_lastfm(state, add_token); };
    // A failed save returns before memory changes and before any polling starts.
    if (auto saved = co_await offload(std::move(saving)); !saved) co_return fail(saved.error());
    add_token(*co_await state.lastfm_config->lock());
    log::out("[LASTFM] sign-in started: waiting for the approval on Last.fm's page");
    // Must follow the change in memory: a round that finds no pending token ends the wait.
    wait_for_lastfm_approval(state, co_await boost::asio::this_coro::executor);
    co_return lastfm_auth_page(config.api_key, *token);
}

// Saves first, so if that fails the user stays signed in both in the file and in memory. The user
// name is kept. Clearing the pending tokens also ends a running wait at its next round.
boost::asio::awaitable<Result<void>> sign_out_of_lastfm(SharedState state) {
    auto saving = [&state] {
        return save_lastfm(state, [](LastfmConfig& c) {
            c.session_key.clear();
            c.password.clear();
            c.synced_from_extension = false;
            c.auth_token.clear();
            c.auth_token_requested_at = 0;
        });
    };
    if (auto saved = co_await offload(std::move(saving)); !saved) co_return fail(saved.error());
    {
        auto held = co_await state.lastfm_config->lock();
        held->session_key.clear();
        held->password.clear();
        held->synced_from_extension = false;
        held->auth_token.clear();
        held->auth_token_requested_at = 0;
        report_lastfm_account(state, *held);
    }
    {
        auto held = co_await state.session_key->lock();
        held->reset();
        state.lastfm_row->set_session_key(false);
        // Taken while the session key lock is held, in the same order as in note_lastfm_failure;
        // the reverse order could deadlock the two.
        auto status = co_await state.lastfm_status->lock();
        status->connected = false;
        state.lastfm_row->set_link_up(false);
        report_link(state, *status);
    }
    log::out("[LASTFM] signed out by the user: plays wait for the next sign-in");
    co_return Result<void>{};
}

}  // namespace wrenlet
