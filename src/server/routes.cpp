#include "server/routes.hpp"

#include "server/credentials.hpp"
#include "server/extension_presence.hpp"
#include "server/health.hpp"
#include "server/popup_intake.hpp"
#include "server/track_intake.hpp"

namespace wrenlet {
namespace {

// A POST route whose body is read as `Record` before its handler runs.
template <class Record>
Route json_route(std::string path, BodyResult<Record> (*read)(std::string_view),
                 boost::asio::awaitable<HttpAnswer> (*handler)(SharedState, Record), bool refuse_web_origins = false) {
    return Route{Method::Post, std::move(path), true, refuse_web_origins,
                 [read, handler](const SharedState& state, std::string body) -> boost::asio::awaitable<HttpAnswer> {
                     auto record = read(body);
                     if (!record) co_return text_answer(record.error().status, record.error().body);
                     co_return co_await handler(state, std::move(*record));
                 }};
}

}  // namespace

std::string_view request_path(std::string_view target) {
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
        const auto path = target.find('/', scheme + 3);
        const auto query = target.find_first_of("?#", scheme + 3);
        if (path == std::string_view::npos || (query != std::string_view::npos && query < path)) return "/";
        target.remove_prefix(path);
    }
    return target.substr(0, target.find_first_of("?#"));
}

std::vector<Route> all_routes() {
    std::vector<Route> routes;
    routes.push_back({Method::Get, "/health", false, false,
                      [](const SharedState& state, std::string) { return handle_health(state); }});
    routes.push_back(json_route("/extension/ping", &read_extension_ping, &handle_extension_ping));
    // The credential routes hand out and take secrets: web pages are never served there.
    routes.push_back(json_route("/companion/import-lastfm", &read_companion_import, &handle_companion_import, true));
    routes.push_back({Method::Get, "/companion/export-lastfm", false, true,
                      [](const SharedState& state, std::string) { return handle_companion_export(state); }});
    // A second start of the program asks this copy to open its window, and ends. Web pages are
    // never served there (a page could open tabs at will).
    routes.push_back({Method::Post, "/companion/open-window", false, true,
                      [](const SharedState& state, std::string) -> boost::asio::awaitable<HttpAnswer> {
                          if (!state.open_window) co_return text_answer(501, "no window here");
                          state.open_window();
                          co_return text_answer(200, "ok");
                      }});
    routes.push_back(json_route("/popup/track", &read_incoming_track, &handle_popup_track));
    routes.push_back(json_route("/track", &read_incoming_track, &handle_track));
    return routes;
}

}  // namespace wrenlet
