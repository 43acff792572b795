#include "window/window_settings.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "listenbrainz/listenbrainz_api.hpp"
#include "scrobbling/lastfm_sign_in.hpp"
#include "scrobbling/listenbrainz_watchdog.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"
#include "window/window_answers.hpp"

namespace wrenlet {
namespace {

using Json = nlohmann::json;

constexpr std::string_view desktop_names[] = {"do_not_disturb", "show_status_popups", "quiet_over_full_screen",
                                              "launch_on_startup"};

// The file as it stands, secrets left sealed: the window needs none of them.
Result<AppConfig> stored_settings() {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    const auto path = *dir / "config.json";
    auto there = fs::target_exists(path);
    if (!there) return fail(there.error());
    if (!*there) return AppConfig{};
    auto bytes = fs::read_file(path, 1u << 20);
    if (!bytes) return fail(bytes.error());
    return parse_app_config(*bytes);
}

Result<void> save(const std::function<void(AppConfig&)>& change, const SharedState& state) {
    auto changed = change_app_config(
        [&change](AppConfig& config) -> Result<void> {
            change(config);
            return {};
        },
        state.clock->unix_seconds());
    if (!changed) return fail(changed.error());
    if (changed->kept_as) {
        state.popup_launcher(status_popup_request(StatusKind::Error, "Settings",
                                                  "Settings file could not be read; it was kept as " +
                                                      *changed->kept_as));
    }
    return {};
}

HttpAnswer saved_or_error(const Result<void>& saved) {
    if (!saved) return api_error(409, saved.error());
    return api_answer(200, R"({"ok":true})");
}

// A token as ListenBrainz issues it: no white space inside (around it is trimmed).
Result<std::string> token_from(std::string_view value) {
    std::string token = text::trim(value);
    if (token.empty()) return fail("the token is empty");
    for (const unsigned char c : token) {
        if (c <= ' ' || c == 0x7f) return fail("a ListenBrainz token has no spaces or line breaks inside");
    }
    if (token.size() > 256) return fail("that is too long for a ListenBrainz token");
    return token;
}

boost::asio::awaitable<HttpAnswer> set_listenbrainz_token(SharedState state, std::string token) {
    auto check = co_await validate_token(state.listenbrainz.api, token);
    if (!check && check.error().kind == ListenbrainzFailureKind::signed_out) {
        co_return api_error(409, "ListenBrainz does not know this token");
    }
    if (!check) co_return api_error(502, "ListenBrainz could not be asked: " + check.error().text);
    if (!check->valid) co_return api_error(409, "ListenBrainz does not know this token");
    auto saving = [&token, &state] { return save([&token](AppConfig& c) { c.listenbrainz.token = token; }, state); };
    if (auto saved = co_await offload(std::move(saving)); !saved) co_return api_error(409, saved.error());
    co_await use_checked_listenbrainz_token(state, token, check->user_name);
    co_return api_answer(200, Json{{"ok", true}, {"user", check->user_name}}.dump(-1, ' ', false,
                                                                                   Json::error_handler_t::replace));
}

}  // namespace

boost::asio::awaitable<HttpAnswer> window_settings(SharedState state) {
    auto reading = [] { return stored_settings(); };
    auto stored = co_await offload(std::move(reading));
    if (!stored) co_return api_error(500, "the settings cannot be read: " + stored.error());
    std::string user;
    {
        auto status = co_await state.listenbrainz.status->lock();
        user = status->user_name;
    }
    const LastfmConfig lastfm = *co_await state.lastfm_config->lock();
    const bool signed_in = (co_await state.session_key->lock())->has_value();
    const Json out = {
        {"lastfm", {{"signed_in", signed_in}, {"user", signed_in ? lastfm.username : ""},
                    {"waiting_for_approval", state.lastfm_sign_in_waiting->load()}}},
        {"do_not_disturb", stored->do_not_disturb},
        {"show_status_popups", stored->show_status_popups},
        {"quiet_over_full_screen", stored->quiet_over_full_screen},
        {"launch_on_startup", stored->launch_on_startup},
        {"scrobble_point", scrobble_point_name(state.scrobble_point->load())},
        {"listenbrainz", {{"token_set", !text::is_blank(stored->listenbrainz.token)}, {"user", user}}},
    };
    co_return api_answer(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

boost::asio::awaitable<HttpAnswer> change_window_setting(SharedState state, const WindowContext& context,
                                                         const std::string& body) {
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
        co_return api_error(400, "a setting is sent as {\"name\": …, \"value\": …}");
    }
    const std::string name = parsed["name"].get<std::string>();
    const Json value = parsed.value("value", Json());
    for (const std::string_view desktop : desktop_names) {
        if (name != desktop) continue;
        if (!value.is_boolean()) co_return api_error(400, "`" + name + "` is on or off");
        if (!context.desktop_setting) co_return api_error(501, "this setting is not kept here");
        const bool on = value.get<bool>();
        auto changing = [&context, &name, on] { return context.desktop_setting(name, on); };
        co_return saved_or_error(co_await offload(std::move(changing)));
    }
    if (name == "scrobble_point") {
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
        auto token = token_from(value.is_string() ? value.get<std::string>() : "");
        if (!token) co_return api_error(400, token.error());
        co_return co_await set_listenbrainz_token(state, std::move(*token));
    }
    if (name == "lastfm_sign_in") {
        auto begun = co_await begin_lastfm_sign_in(state);
        if (!begun) co_return api_error(502, begun.error());
        co_return api_answer(200, Json{{"ok", true}, {"url", *begun}}.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (name == "lastfm_sign_out") co_return saved_or_error(co_await sign_out_of_lastfm(state));
    if (name == "listenbrainz_remove") {
        auto saving = [&state] { return save([](AppConfig& c) { c.listenbrainz.token.clear(); }, state); };
        auto saved = co_await offload(std::move(saving));
        if (saved) co_await use_listenbrainz_token(state, "");
        co_return saved_or_error(saved);
    }
    co_return api_error(400, "unknown setting");
}

}  // namespace wrenlet
