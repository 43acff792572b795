/*
 * Builds the settings JSON for the window and carries out a change sent as one name and one value.
 * A setting saved here follows a fixed order: the value is checked, the write runs through
 * `offload`, and the shared state that the running program reads is updated once that write has
 * succeeded, so a failed save leaves the old value in use. The desktop switches and the language
 * go to callbacks in WindowContext instead. The view mixes two sources, config.json for stored
 * choices and SharedState for live ones such as the sign-in and the proxy.
 */
#include "window/window_settings.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "config/proxy_setting.hpp"
#include "i18n/translate.hpp"
#include "lastfm/api_call.hpp"
#include "listenbrainz/listenbrainz_api.hpp"
#include "scrobbling/lastfm_sign_in.hpp"
#include "state/save_setting.hpp"
#include "scrobbling/listenbrainz_watchdog.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"
#include "window/window_answers.hpp"

namespace wrenlet {
namespace {

using Json = nlohmann::json;

// The on/off settings that go to `context.desktop_setting`. A name added here is accepted by
// change_window_setting without a branch of its own, but window_settings lists its fields by hand
// and needs it too.
constexpr std::string_view desktop_names[] = {"do_not_disturb", "show_status_popups", "quiet_over_full_screen",
                                              "launch_on_startup"};

// The file as it stands, secrets left sealed: the window needs none of them.
Result<AppConfig> stored_settings() {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    const auto path = *dir / "config.json";
    // Two different outcomes: not being able to tell whether the file exists is an error, while a
    // file known to be absent gives a default AppConfig, so the window still has settings to show.
    auto there = fs::target_exists(path);
    if (!there) return fail(there.error());
    if (!*there) return AppConfig{};
    auto bytes = fs::read_file(path, 1u << 20);
    if (!bytes) return fail(bytes.error());
    return parse_app_config(*bytes);
}

// Takes a function that edits the config rather than a finished config, so each caller names just
// the field it changes. The write blocks, so callers run this inside `offload`. Their lambdas
// capture locals by reference, which holds because the coroutine awaits the result before those
// locals go.
Result<void> save(const std::function<void(AppConfig&)>& change, const SharedState& state) {
    return save_setting(state.popup_launcher, change, state.clock->unix_seconds());
}

HttpAnswer saved_or_error(const Result<void>& saved) {
    if (!saved) return api_error(409, saved.error());
    return api_answer(200, R"({"ok":true})");
}

// A token as ListenBrainz issues it: no white space inside (around it is trimmed).
Result<std::string> token_from(std::string_view value) {
    std::string token = text::trim(value);
    if (token.empty()) return fail(i18n::tr("the token is empty"));
    for (const unsigned char c : token) {
        // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be
        // negative and fail the `<= ' '` test as if they were spaces.
        if (c <= ' ' || c == 0x7f) return fail(i18n::tr("a ListenBrainz token has no spaces or line breaks inside"));
    }
    // Counted in bytes after trimming: 256 pass, 257 are refused.
    if (token.size() > 256) return fail(i18n::tr("that is too long for a ListenBrainz token"));
    return token;
}

// Asks ListenBrainz before anything is written, so a token it does not know never replaces a
// stored one.
boost::asio::awaitable<HttpAnswer> set_listenbrainz_token(SharedState state, std::string token) {
    auto check = co_await validate_token(state.listenbrainz.api, token);
    // `signed_out` is a verdict on the token itself, hence 409. Other failures say nothing about
    // the token and become 502 below.
    if (!check && check.error().kind == ListenbrainzFailureKind::signed_out) {
        co_return api_error(409, i18n::tr("ListenBrainz does not know this token"));
    }
    if (!check) co_return api_error(502, i18n::tr("ListenBrainz could not be asked:") + " " + check.error().text);
    // The call can also succeed and still report the token as not valid; the user gets the same
    // words as for `signed_out`.
    if (!check->valid) co_return api_error(409, i18n::tr("ListenBrainz does not know this token"));
    auto saving = [&token, &state] { return save([&token](AppConfig& c) { c.listenbrainz.token = token; }, state); };
    if (auto saved = co_await offload(std::move(saving)); !saved) co_return api_error(409, saved.error());
    // Comes after the save, so a failed write leaves the previous token at work. The user name
    // found by the check is handed on with the token.
    co_await use_checked_listenbrainz_token(state, token, check->user_name);
    // The user name comes from outside, and a strict dump throws on invalid UTF-8; `replace`
    // substitutes the bad bytes instead.
    co_return api_answer(200, Json{{"ok", true}, {"user", check->user_name}}.dump(-1, ' ', false,
                                                                                   Json::error_handler_t::replace));
}

// A proxy as config.json takes it: checked the same way.
Result<std::string> proxy_from(const Json& value) {
    if (!value.is_string()) return fail(i18n::tr("the proxy is text, such as http://host:port"));
    auto checked = check_proxy_setting(value.get<std::string>());
    if (!checked) return fail(checked.error());
    // A second test after the syntax: a well-formed proxy can still be refused for its kind, and
    // then nothing is saved or tried.
    if (auto here = check_proxy_kind_here(*checked); !here) return fail(here.error());
    return checked;
}

// Reaches Last.fm, and ListenBrainz while a token is set, through `proxy` (empty: the system's
// settings) and says in words what happened. An answer of either service's own, even an error,
// shows the way there works.
boost::asio::awaitable<HttpAnswer> test_proxy(SharedState state, std::string proxy) {
    // A separate LastfmApi with the proxy under test, so the shared proxy setting stays as it is
    // while the test runs.
    const LastfmApi lastfm{state.lastfm_api.client, state.lastfm_api.root, proxy};
    // The config is copied and the lock is released at the end of this statement, before the
    // network call.
    const LastfmConfig config = *co_await state.lastfm_config->lock();
    LastfmParams params{{"method", "auth.getToken"}, {"api_key", normalize_lastfm_config(config).api_key}};
    auto answer = co_await lastfm_call(lastfm, config, std::move(params), true);
    std::vector<std::string> said;
    bool reached = true;
    // An error with a code was sent by Last.fm itself, so the way there works; an error without
    // one counts as not reached.
    if (answer || answer.error().code) {
        said.push_back(i18n::tr("Last.fm answered"));
    } else {
        reached = false;
        said.push_back(i18n::tr("Last.fm could not be reached:") + " " + answer.error().text);
    }
    std::string token;
    {
        // The inner block ends the lock before the token is sent over the network.
        auto status = co_await state.listenbrainz.status->lock();
        token = status->token;
    }
    if (!token.empty()) {
        // ListenbrainzApi takes its proxy as a shared text, so the test gets a fresh one of its
        // own and the live one is not touched.
        const ListenbrainzApi listenbrainz{state.listenbrainz.api.client, state.listenbrainz.api.root,
                                           std::make_shared<SharedText>(proxy)};
        auto check = co_await validate_token(listenbrainz, token);
        if (check || check.error().kind == ListenbrainzFailureKind::signed_out) {
            said.push_back(i18n::tr("ListenBrainz answered"));
        } else {
            reached = false;
            said.push_back(i18n::tr("ListenBrainz could not be reached:") + " " + check.error().text);
        }
    }
    std::string text;
    // Joins the parts with "; ", as in "Last.fm answered; ListenBrainz answered".
    for (const auto& part : said) text += (text.empty() ? "" : "; ") + part;
    log::out("[CONFIG] proxy test through " +
             (proxy.empty() ? std::string("the system's settings") : proxy_for_display(proxy)) + ": " +
             (reached ? "answered" : "not reached"));
    // The status is 200 even when a service was not reached: the test itself ran, and `ok` carries
    // its outcome.
    co_return api_answer(200, Json{{"ok", reached}, {"said", text}}.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

boost::asio::awaitable<HttpAnswer> window_settings(SharedState state) {
    auto reading = [] { return stored_settings(); };
    auto stored = co_await offload(std::move(reading));
    if (!stored) co_return api_error(500, "the settings cannot be read: " + stored.error());
    std::string user;
    {
        // The name comes from the live status, while `token_set` below is judged by the stored
        // file.
        auto status = co_await state.listenbrainz.status->lock();
        user = status->user_name;
    }
    const LastfmConfig lastfm = *co_await state.lastfm_config->lock();
    const bool signed_in = (co_await state.session_key->lock())->has_value();
    // The config may still hold a user name with no session key present, so the name is blanked
    // unless signed in. A stored token of nothing but white space counts as not set.
    const Json out = {
        {"lastfm", {{"signed_in", signed_in}, {"user", signed_in ? lastfm.username : ""},
                    {"waiting_for_approval", state.lastfm_sign_in_waiting->load()}}},
        {"do_not_disturb", stored->do_not_disturb},
        {"show_status_popups", stored->show_status_popups},
        {"quiet_over_full_screen", stored->quiet_over_full_screen},
        {"launch_on_startup", stored->launch_on_startup},
        {"scrobble_point", scrobble_point_name(state.scrobble_point->load())},
        {"scrobble_to_lastfm", state.lastfm_enabled->load()},
        {"language", stored->language},
        // The proxy as it is used, its password never shown.
        {"proxy", proxy_for_display(state.lastfm_api.proxy->get())},
        {"listenbrainz", {{"token_set", !text::is_blank(stored->listenbrainz.token)}, {"user", user}}},
    };
    co_return api_answer(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// `context` and `body` are references held across suspensions, so the caller must keep both alive
// until this coroutine has finished.
boost::asio::awaitable<HttpAnswer> change_window_setting(SharedState state, const WindowContext& context,
                                                         const std::string& body) {
    // With exceptions turned off, bad JSON gives a discarded value. `contains` has to come before
    // `[]`, because reading a missing key of a const object is undefined.
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
        co_return api_error(400, "a setting is sent as {\"name\": …, \"value\": …}");
    }
    const std::string name = parsed["name"].get<std::string>();
    // A missing value becomes null. The actions that need no value ignore it, and `proxy_test`
    // gives null a meaning of its own.
    const Json value = parsed.value("value", Json());
    for (const std::string_view desktop : desktop_names) {
        if (name != desktop) continue;
        if (!value.is_boolean()) co_return api_error(400, "`" + name + "` is on or off");
        // The callback may be unset; that is answered with 501 rather than by calling an empty
        // function, which would throw.
        if (!context.desktop_setting) co_return api_error(501, "this setting is not kept here");
        const bool on = value.get<bool>();
        auto changing = [&context, &name, on] { return context.desktop_setting(name, on); };
        co_return saved_or_error(co_await offload(std::move(changing)));
    }
    if (name == "scrobble_point") {
        // A value that is not text becomes "", which matches neither choice, so one test refuses
        // both kinds of mistake.
        const std::string chosen = value.is_string() ? value.get<std::string>() : "";
        if (chosen != "30s" && chosen != "half_or_4min") {
            co_return api_error(400, "`scrobble_point` is \"30s\" or \"half_or_4min\"");
        }
        const ScrobblePoint point = chosen == "30s" ? ScrobblePoint::after_30s : ScrobblePoint::half_or_4min;
        auto saving = [&state, point] { return save([point](AppConfig& c) { c.scrobble_point = point; }, state); };
        auto saved = co_await offload(std::move(saving));
        if (saved) {
            state.scrobble_point->store(point);
            log::out(std::string("[CONFIG] a play counts ") +
                     (point == ScrobblePoint::after_30s ? "after 30 seconds" : "at half the track or 4 minutes"));
        }
        co_return saved_or_error(saved);
    }
    if (name == "listenbrainz_token") {
        // A value that is not text is passed on as "" and refused by token_from as an empty token.
        auto token = token_from(value.is_string() ? value.get<std::string>() : "");
        if (!token) co_return api_error(400, token.error());
        co_return co_await set_listenbrainz_token(state, std::move(*token));
    }
    if (name == "language") {
        const std::string language = value.is_string() ? value.get<std::string>() : "?";
        if (language != "" && language != "en" && language != "ru") {
            co_return api_error(400, "the language is \"\", \"en\" or \"ru\"");
        }
        if (!context.set_language) co_return api_error(501, "this setting is not kept here");
        auto changing = [&context, &language] { return context.set_language(language); };
        co_return saved_or_error(co_await offload(std::move(changing)));
    }
    if (name == "scrobble_to_lastfm") {
        if (!value.is_boolean()) co_return api_error(400, "`scrobble_to_lastfm` is on or off");
        const bool on = value.get<bool>();
        auto saving = [&state, on] { return save([on](AppConfig& c) { c.scrobble_to_lastfm = on; }, state); };
        auto saved = co_await offload(std::move(saving));
        if (saved) {
            // Plays queued before stay in the queue: on again, they go.
            state.lastfm_enabled->store(on);
            state.lastfm_row->set_shown(on);
            log::out(on ? "[LASTFM] switched on by the user" : "[LASTFM] switched off by the user: no requests, no plays");
        }
        co_return saved_or_error(saved);
    }
    // Null tests the proxy now in use. Text goes through the branch below, which tests that proxy
    // without saving it, so the user can try one first.
    if (name == "proxy_test" && value.is_null()) co_return co_await test_proxy(state, state.lastfm_api.proxy->get());
    if (name == "proxy" || name == "proxy_test") {
        auto proxy = proxy_from(value);
        if (!proxy) co_return api_error(400, proxy.error());
        if (name == "proxy_test") co_return co_await test_proxy(state, std::move(*proxy));
        auto saving = [&state, &proxy] { return save([&proxy](AppConfig& c) { c.proxy = *proxy; }, state); };
        auto saved = co_await offload(std::move(saving));
        if (saved) {
            // Later readers of the shared text get the new proxy without a restart.
            state.lastfm_api.proxy->set(*proxy);
            log::out(proxy->empty() ? std::string("[CONFIG] Last.fm and ListenBrainz go by the system's settings")
                                    : "[CONFIG] Last.fm goes through the proxy " + proxy_for_display(*proxy));
        }
        co_return saved_or_error(saved);
    }
    if (name == "lastfm_sign_in") {
        // The answer hands the page an address to open. Approval comes later, and window_settings
        // reports it as `waiting_for_approval` in the meantime.
        auto begun = co_await begin_lastfm_sign_in(state);
        if (!begun) co_return api_error(502, begun.error());
        co_return api_answer(200, Json{{"ok", true}, {"url", *begun}}.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (name == "lastfm_sign_out") co_return saved_or_error(co_await sign_out_of_lastfm(state));
    if (name == "listenbrainz_remove") {
        auto saving = [&state] { return save([](AppConfig& c) { c.listenbrainz.token.clear(); }, state); };
        auto saved = co_await offload(std::move(saving));
        // An empty token switches the running state over once the stored one has been cleared.
        if (saved) co_await use_listenbrainz_token(state, "");
        co_return saved_or_error(saved);
    }
    // Each branch above returns, so just a name that matched none of them gets here.
    co_return api_error(400, "unknown setting");
}

}  // namespace wrenlet
