#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace wrenlet {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The whole exchange, from sending to the last body byte, must finish within this time.
    std::optional<std::chrono::milliseconds> time_limit;
    // A longer answer ends the exchange as a body read failure: nothing from outside may make
    // the program hold more than this.
    std::size_t max_body_bytes = 16u << 20;
    // Goes through this proxy ("http://host:port", "socks5://user:password@host:port", ...);
    // empty: the system's proxy settings for the address, or none.
    std::string proxy;
    // Answer headers the caller wants to read (by name, any case); no others are kept.
    std::vector<std::string> read_headers;
};

// The failure text of an answer cut off at `max_body_bytes`.
inline std::string body_too_large_text(std::size_t max_body_bytes) {
    return "response body larger than " + std::to_string(max_body_bytes) + " bytes";
}

struct HttpResponse {
    unsigned status = 0;
    std::string body;  // raw bytes
    // The final answer's headers named in the request's read_headers, as (name as asked, value).
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of a header read for the request, or nullopt.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
};

// Where an exchange failed: before the response head arrived, or while reading the body.
struct HttpFailure {
    enum class Stage { Send, BodyRead };
    Stage stage = Stage::Send;
    std::string message;
    // False only when the request surely never reached the server (no connection was made);
    // otherwise the server may have acted on it although no answer came back.
    bool request_sent = true;
};

// The program's one outgoing HTTP client, shared by every task. Only http and https are
// spoken (redirects included, up to 10); certificates and host names are always checked; no
// user agent or other header of its own is added.
//
// A request that is not a GET (a scrobble, a listen, a love) changes something at the server,
// so it reaches the server at most once per send(): it goes on a connection of its own, never
// one kept from an earlier exchange. Over a kept connection the library would quietly send it a
// second time when that connection turned out to be closed before any answer came, although
// the server may have acted on the first copy; only the caller, which writes down what it
// sent, may decide to send again.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual boost::asio::awaitable<std::expected<HttpResponse, HttpFailure>> send(HttpRequest request) = 0;
    // Waits for the exchanges in flight (ending them early where the library allows it safely)
    // and for their threads. Call it before the runtime that awaits them is destroyed; sends
    // after it fail at once.
    virtual void shutdown() = 0;
};

struct HttpClientOptions {
    // Trust only the authorities in this PEM file instead of the system's (tests that speak
    // HTTPS to a local server).
    std::optional<std::string> ca_file;
    // Upper bounds for every request unless the request sets a shorter time limit.
    std::chrono::milliseconds connect_limit{15000};
    std::chrono::milliseconds total_limit{60000};
};

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options = {});

}  // namespace wrenlet
