#include "window/window_routes.hpp"

#include <fmt/format.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "i18n/translate.hpp"
#include "net/http_client.hpp"
#include "popup/cover_cache.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/play_actions.hpp"
#include "server/records.hpp"
#include "server/routes.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/log_file.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"
#include "window/web_assets.hpp"
#include "window/window_answers.hpp"
#include "window/window_rules.hpp"
#include "window/window_settings.hpp"
#include "window/window_views.hpp"

namespace wrenlet {
namespace {

using Json = nlohmann::json;

// The page runs only its own files, shows pictures (covers too) from its own address alone, and cannot be framed, posted from elsewhere or made to load other code.
constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The page for whoever has no session: how to open the window, in the user's language.
std::string closed_page() {
    return fmt::format("<!doctype html>\n<html lang=\"{}\"><head><meta charset=\"utf-8\"><title>Wrenlet Popup</title>"
                       "<meta name=\"viewport\" content=\"width=device-width\"></head>\n<body>"
                       "<h1>Wrenlet Popup</h1><p>{}</p></body></html>\n",
                       i18n::language_tag(i18n::current_language()),
                       i18n::tr("This window opens from Wrenlet Popup itself: choose \u201cOpen Wrenlet Popup\u201d in "
                                "the menu of its icon in the notification area."));
}

HttpAnswer with_policies(HttpAnswer answer) {
    answer.headers.emplace_back("Content-Security-Policy", content_security_policy);
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Referrer-Policy", "no-referrer");
    answer.headers.emplace_back("X-Frame-Options", "DENY");
    return answer;
}

HttpAnswer closed(bool api) {
    if (api) return api_error(403, i18n::tr("open the window from the tray icon's menu"));
    HttpAnswer answer{403, "text/html; charset=utf-8", closed_page()};
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

// Only our own names: a page that points a name of its own at 127.0.0.1 (DNS rebinding) sends
// that name, and a request without any name is no browser's.
std::optional<std::string> our_host(const PageRequest& request) {
    const std::uint16_t port = request.port;
    if (!request.host) return std::nullopt;
    for (const std::string& numeric : {"127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port)}) {
        if (*request.host == numeric) return numeric;
    }
    if (text::equals_ignoring_ascii_case(*request.host, "localhost:" + std::to_string(port))) return "localhost:" + std::to_string(port);
    return std::nullopt;
}

HttpAnswer asset_answer(const WebAsset& asset, const PageRequest& request) {
    HttpAnswer answer{200, std::string(asset.content_type), std::string(asset.body)};
    if (request.if_none_match && request.if_none_match->find(asset.etag) != std::string::npos) {
        answer = HttpAnswer{304, "", ""};
    }
    answer.headers.emplace_back("ETag", asset.etag);
    // Asked again each time, answered with 304 while the build is the same.
    answer.headers.emplace_back("Cache-Control", "private, no-cache");
    return answer;
}

// By the name the history and the page use ("Last.fm", "ListenBrainz").
const DeliveryTarget* target_named(const SharedState& state, std::string_view name) {
    for (const DeliveryTarget* target : {&lastfm_target(), &listenbrainz_target()}) {
        if (name == target->store(state).names().target) return target;
    }
    return nullptr;
}

std::optional<std::string> text_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

boost::asio::awaitable<HttpAnswer> play_action(SharedState state, const std::string& body) {
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) co_return api_error(400, "the body is not a JSON object");
    const auto action_name = text_field(parsed, "action");
    const auto target_name = text_field(parsed, "target");
    const auto artist = text_field(parsed, "artist");
    const auto track = text_field(parsed, "track");
    const auto timestamp = parsed.find("timestamp");
    if (!action_name || !target_name || !artist || !track || timestamp == parsed.end() ||
        !timestamp->is_number_integer()) {
        co_return api_error(400, "action, target, artist, track and timestamp are needed");
    }
    std::optional<PlayAction> action;
    if (*action_name == "send_again") action = PlayAction::send_again;
    if (*action_name == "remove") action = PlayAction::remove;
    if (*action_name == "correct") action = PlayAction::correct;
    if (!action) co_return api_error(400, "unknown action");
    const DeliveryTarget* target = target_named(state, *target_name);
    if (!target) co_return api_error(400, "unknown target");
    std::optional<PlayCorrection> correction;
    if (const auto given = parsed.find("correction"); given != parsed.end() && given->is_object()) {
        const auto new_artist = text_field(*given, "artist");
        const auto new_track = text_field(*given, "track");
        if (!new_artist || !new_track) co_return api_error(400, "a correction needs an artist and a title");
        correction = PlayCorrection{*new_artist, *new_track, text_field(*given, "album")};
        for (const std::string* field : {&correction->artist, &correction->track}) {
            if (!text::is_valid_utf8(*field) || field->size() > 1024) co_return api_error(400, "a name is too long");
        }
    }
    if (*action == PlayAction::correct && !correction) co_return api_error(400, "a correction is needed");
    PendingScrobble play;
    play.artist = *artist;
    play.track = *track;
    play.timestamp = timestamp->get<std::int64_t>();
    auto done = co_await act_on_play(state, *target, *action, std::move(play), std::move(correction));
    if (!done) co_return api_error(409, done.error());
    co_return api_answer(200, R"({"ok":true})");
}

// A cover the history names, from the companion's cache or fetched now through the user's
// proxy: the browser itself never asks the cover's host.
boost::asio::awaitable<HttpAnswer> cover_answer(SharedState state, std::string key) {
    CoverCache& covers = *state.covers;
    auto picture = covers.picture(key);
    if (!picture) {
        const auto url = covers.url_for(key);
        const std::int64_t now = state.clock->unix_millis();
        if (!url || covers.failed_recently(key, now)) co_return HttpAnswer{404, "text/plain; charset=utf-8", "no such cover"};
        HttpRequest request;
        request.url = *url;
        request.time_limit = state.timings.cover_limit;
        request.proxy = state.lastfm_api.proxy->get();
        auto fetched = co_await state.lastfm_api.client->send(std::move(request));
        if (fetched && fetched->status >= 200 && fetched->status < 300) picture = covers.keep(*url, std::move(fetched->body));
        if (!picture) {
            covers.failed(key, now);
            co_return HttpAnswer{404, "text/plain; charset=utf-8", "no such cover"};
        }
    }
    HttpAnswer answer{200, std::string(picture->content_type), *picture->bytes};
    // The key names one cover address: the page may keep the picture for a day.
    answer.headers.emplace_back("Cache-Control", "private, max-age=86400");
    co_return std::move(answer);
}

}  // namespace

std::optional<std::string> named_value(std::string_view text, std::string_view name, char separator) {
    auto values = named_values(text, name, separator);
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
}

std::vector<std::string> named_values(std::string_view text, std::string_view name, char separator) {
    std::vector<std::string> values;
    // A header holds a few cookies; a flood of planted ones is not looked through.
    while (!text.empty() && values.size() < 16) {
        const auto end = text.find(separator);
        std::string_view pair = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            values.emplace_back(pair.substr(equals + 1));
        }
    }
    return values;
}

Result<std::optional<std::uint64_t>> number_in_query(std::string_view query, std::string_view name) {
    const auto given = named_value(query, name, '&');
    if (!given) return std::optional<std::uint64_t>{};
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), value);
    if (given->empty() || error != std::errc{} || end != given->data() + given->size()) {
        return fail(fmt::format("{} is not a whole number", name));
    }
    return std::optional<std::uint64_t>(value);
}

namespace {

boost::asio::awaitable<HttpAnswer> route_window(SharedState state, const WindowContext& context, PageRequest request) {
    const auto host = our_host(request);
    if (!host) co_return text_answer(403, "forbidden host");
    const std::string_view target = request.target;
    const std::string_view path = request_path(target);
    const auto query_start = target.find('?');
    const std::string_view query =
        query_start == std::string_view::npos ? std::string_view{} : target.substr(query_start + 1);
    const bool api = path.starts_with("/app/api/");

    // The tray's address: its secret becomes the session, and the page is asked for again
    // without it, so the spent secret is neither shown nor kept in the browser's history.
    if (request.method == Method::Get && (path == "/app" || path == "/app/")) {
        if (const auto secret = named_value(query, "s", '&')) {
            const auto session = context.keys->redeem(*secret);
            if (!session) co_return closed(false);
            // Kept for a restart of the program; without the file it lasts as long as this run.
            std::function<Result<void>()> keeping = [keys = context.keys]() { return keys->save_kept(); };
            if (auto kept = co_await offload(std::move(keeping)); !kept) {
                log::err("[WINDOW] the session could not be kept for a restart: " + kept.error());
            }
            HttpAnswer answer{303, "", ""};
            answer.headers.emplace_back("Location", "/app/");
            answer.headers.emplace_back(
                "Set-Cookie", fmt::format("{}={}; Path=/app; HttpOnly; SameSite=Strict", session_cookie, *session));
            answer.headers.emplace_back("Cache-Control", "no-store");
            co_return std::move(answer);
        }
    }

    // Browsers keep cookies per host, not per port: a page on another loopback port may plant
    // a cookie of the same name, sent before ours. Any value that is a live session will do.
    bool live = false;
    for (const auto& session : request.cookie ? named_values(*request.cookie, session_cookie, ';')
                                              : std::vector<std::string>{}) {
        if (context.keys->valid_session(session)) {
            live = true;
            break;
        }
    }
    if (!live) co_return closed(api);

    if (request.method == Method::Post) {
        // A change comes only from the page itself: another page cannot send our cookie (it is
        // SameSite=Strict), and a form cannot send JSON.
        if (!request.origin || *request.origin != "http://" + *host) {
            co_return api_error(403, "forbidden origin");
        }
        if (!request.content_type || !is_json_content_type(*request.content_type)) {
            co_return api_error(415, "a change is sent as JSON");
        }
        if (path == "/app/api/plays/action") co_return co_await play_action(state, request.body);
        if (path == "/app/api/settings") co_return co_await change_window_setting(state, context, request.body);
        if (path == "/app/api/rules") co_return co_await save_window_rules(state, request.body);
        if (path == "/app/api/rules/try") co_return co_await try_window_rule(state, request.body);
        if (path == "/app/api/rules/apply-waiting") co_return co_await apply_rules_to_waiting(state);
        if (path == "/app/api/log/open-folder") {
            if (!context.open_log_folder) co_return api_error(501, i18n::tr("The folder could not be opened."));
            std::function<Result<void>()> opening = context.open_log_folder;
            auto opened = co_await offload(std::move(opening));
            if (!opened) co_return api_error(409, i18n::tr("Could not open the log's folder:") + " " + opened.error());
            co_return api_answer(200, R"({"ok":true})");
        }
        co_return api_error(404, "no such action");
    }

    if (path == "/app/api/status") co_return api_answer(200, co_await window_status_json(state));
    if (path == "/app/api/plays") {
        // The newest plays, 100 a page: "Show more" asks for the next hundred with them.
        const auto asked = number_in_query(query, "limit");
        if (!asked || (*asked && **asked == 0)) co_return api_error(400, "limit must be a whole number of plays");
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(asked->value_or(100), 10'000));
        // The page's time zone in minutes as the browser gives it (UTC minus local), for its days.
        const auto zone = named_value(query, "tz", '&');
        std::int64_t zone_minutes = 0;
        if (zone) {
            const auto [end, error] = std::from_chars(zone->data(), zone->data() + zone->size(), zone_minutes);
            if (zone->empty() || error != std::errc{} || end != zone->data() + zone->size() || zone_minutes < -1440 ||
                zone_minutes > 1440) {
                co_return api_error(400, "tz must be minutes between -1440 and 1440");
            }
        }
        // The search and filters (the diary's view), each optional.
        HistoryFilter filter;
        if (const auto search = named_value(query, "q", '&')) filter.search = text::url_decoded(*search);
        if (const auto fate = named_value(query, "fate", '&'); fate && !fate->empty()) {
            filter.fate = fate_from_name(*fate);
            if (!filter.fate) co_return api_error(400, "fate is not one of the fates");
        }
        if (const auto target = named_value(query, "target", '&'); target && !target->empty()) {
            filter.target = text::url_decoded(*target);
        }
        for (const auto& [name, into] : {std::pair{"from", &filter.from_unix}, std::pair{"to", &filter.to_unix}}) {
            const auto given = number_in_query(query, name);
            if (!given) co_return api_error(400, given.error());
            if (*given) *into = static_cast<std::int64_t>(std::min<std::uint64_t>(**given, INT64_MAX));
        }
        if (filter.search.size() > 1024 || !text::is_valid_utf8(filter.search)) {
            co_return api_error(400, "the search is not text of up to 1024 bytes");
        }
        co_return api_answer(200, co_await window_plays_json(state, limit, -zone_minutes * 60, std::move(filter)));
    }
    if (path.starts_with("/app/covers/")) {
        std::string key(path.substr(12));  // named: GCC 12 destroys a co_await expression's temporaries twice
        co_return co_await cover_answer(state, std::move(key));
    }
    if (path == "/app/api/settings") co_return co_await window_settings(state);
    if (path == "/app/api/rules") co_return co_await window_rules(state);
    if (path == "/app/api/rules/export") co_return co_await export_window_rules(state);
    if (path == "/app/api/texts") co_return api_answer(200, window_texts_json());
    if (path == "/app/api/log") {
        // The page asks for what came after the last line it has: mostly nothing.
        const auto after = number_in_query(query, "after");
        if (!after) co_return api_error(400, "after must be a line number");
        const auto folder = log_dir();
        co_return api_answer(200, window_log_json(folder ? fs::path_to_utf8(*folder) : "", after->value_or(0)));
    }
    if (api) co_return api_error(404, "no such address");
    const std::string_view name = path == "/app" || path == "/app/" ? std::string_view("index.html")
                                                                     : path.substr(std::string_view("/app/").size());
    if (const WebAsset* asset = find_web_asset(name)) co_return asset_answer(*asset, request);
    co_return HttpAnswer{404, "text/plain; charset=utf-8", "not found"};
}

}  // namespace

boost::asio::awaitable<HttpAnswer> answer_window(SharedState state, const WindowContext& context,
                                                 PageRequest request) {
    // Every answer under /app carries the page's policies, whatever it says.
    auto routed = route_window(std::move(state), context, std::move(request));  // named: GCC 12, see deliver_plays
    HttpAnswer answer = co_await std::move(routed);
    co_return with_policies(std::move(answer));
}

PageHandler window_pages(WindowContext context) {
    return [context = std::move(context)](const SharedState& state, PageRequest request) {
        return answer_window(state, context, std::move(request));
    };
}

}  // namespace wrenlet
