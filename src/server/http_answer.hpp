#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/shared_state.hpp"

namespace wrenlet {

// What a route answers, independent of the HTTP library.
struct HttpAnswer {
    unsigned status = 200;
    std::string content_type;  // empty: no body
    std::string body;
    // Further header fields, as written (the window's cookies, caching and policies).
    std::vector<std::pair<std::string, std::string>> headers{};
};

inline HttpAnswer json_answer(std::string body) {
    return {200, "application/json", std::move(body)};
}
inline HttpAnswer text_answer(unsigned status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body)};
}
inline HttpAnswer empty_answer(unsigned status) { return {status, "", ""}; }

enum class Method { Get, Post };

// A route receives the server's state, which outlives every request (a handler that starts work
// of its own copies it), and, for routes that take a JSON body, the body after its media type
// and size were accepted.
struct Route {
    Method method;
    std::string path;
    bool json_body;
    bool refuse_web_origins;  // answer 403 to requests that carry a web page's Origin
    std::function<boost::asio::awaitable<HttpAnswer>(const SharedState&, std::string body)> handler;
};

// A request to the pages the server serves under a prefix of their own (the window): what their
// handler checks and reads, independent of the HTTP library.
struct PageRequest {
    Method method = Method::Get;
    std::string target;       // path and query, as sent
    std::uint16_t port = 0;   // the port the server listens on
    std::optional<std::string> host;
    std::optional<std::string> cookie;
    std::optional<std::string> origin;
    std::optional<std::string> content_type;
    std::optional<std::string> if_none_match;
    std::string body;
};

using PageHandler = std::function<boost::asio::awaitable<HttpAnswer>(const SharedState&, PageRequest)>;

}  // namespace wrenlet
