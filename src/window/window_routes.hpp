#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "server/http_answer.hpp"
#include "state/shared_state.hpp"
#include "window/window_keys.hpp"

namespace wrenlet {

// What the window's routes share for the life of the server.
struct WindowContext {
    std::shared_ptr<WindowKeys> keys;
    // Opens the log's folder in the file manager; called on a blocking thread, it says why not
    // when it could not. May be empty.
    std::function<Result<void>()> open_log_folder;
    // Changes a setting the desktop owns ("do_not_disturb", "show_status_popups",
    // "quiet_over_full_screen", "launch_on_startup"); called on a blocking thread, it says why
    // not when it could not. May be empty.
    std::function<Result<void>(std::string_view name, bool on)> desktop_setting{};
    // Changes the language ("", "en", "ru") on a blocking thread; may be empty.
    std::function<Result<void>(std::string_view language)> set_language{};
};

inline constexpr std::string_view session_cookie = "wrenlet_session";

// Answers every request under /app: the one-time address, the page and its files, and the API
// (status, plays and their actions, the log). Refuses any host name but ours, any change without
// the session, the page's own origin and a JSON body, and everything without the session but
// the short page that says how to open the window.
boost::asio::awaitable<HttpAnswer> answer_window(SharedState state, const WindowContext& context,
                                                 PageRequest request);

// The window as the server's handler of /app.
PageHandler window_pages(WindowContext context);

// The value of `name` in a Cookie header or a query string ("a=1; b=2", "a=1&b=2").
std::optional<std::string> named_value(std::string_view text, std::string_view name, char separator);
// Every value given under `name` (at most 16), in order.
std::vector<std::string> named_values(std::string_view text, std::string_view name, char separator);
// A whole number given in a query (`name=…`): nothing when absent, an error when not a number.
Result<std::optional<std::uint64_t>> number_in_query(std::string_view query, std::string_view name);

}  // namespace wrenlet
