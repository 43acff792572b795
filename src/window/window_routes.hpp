#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_answer.hpp"
#include "state/shared_state.hpp"
#include "window/window_keys.hpp"

namespace wrenlet {

// What the window's routes need of a request, independent of the HTTP library.
struct WindowRequest {
    Method method = Method::Get;
    std::string target;  // path and query, as sent
    std::optional<std::string> host;
    std::optional<std::string> cookie;
    std::optional<std::string> origin;
    std::optional<std::string> content_type;
    std::optional<std::string> if_none_match;
    std::string body;
};

// What the window's routes share for the life of the server.
struct WindowContext {
    std::shared_ptr<WindowKeys> keys;
    std::uint16_t port = 5000;
    // Opens the log's folder in the file manager (on the desktop's thread); may be empty.
    std::function<void()> open_log_folder;
};

inline constexpr std::string_view window_prefix = "/app";
inline constexpr std::string_view session_cookie = "wrenlet_session";
// The window's bodies are a few small fields.
inline constexpr std::size_t max_window_body = 64 * 1024;

// Whether a request path belongs to the window.
bool is_window_path(std::string_view path);

// Answers every request under /app: the one-time address, the page and its files, and the API
// (status, plays and their actions, the log). Refuses any host name but ours, any change without
// the session, the page's own origin and a JSON body, and everything without the session but
// the short page that says how to open the window.
boost::asio::awaitable<HttpAnswer> answer_window(SharedState state, const WindowContext& context,
                                                 WindowRequest request);

// The value of `name` in a Cookie header or a query string ("a=1; b=2", "a=1&b=2").
std::optional<std::string> named_value(std::string_view text, std::string_view name, char separator);

}  // namespace wrenlet
