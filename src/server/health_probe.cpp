/*
 * Finds out over plain HTTP who is listening on a port, and can ask a running companion to open
 * its window. The public functions are blocking: each builds its own io_context, runs one
 * coroutine on it in the calling thread and returns when that ends. Network errors come back as
 * values and become a verdict, and exceptions become the negative answer, so callers need handle
 * no errors.
 */
#include "server/health_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace wrenlet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

asio::awaitable<PortHolder> ask(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
    // Makes each operation return its error code in a tuple instead of throwing, so every step can
    // map its own failure to a verdict.
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    stream.expires_after(limit);
    boost::system::error_code ec;
    // Accepts a numeric IP address only and does no name lookup: "localhost" ends here as
    // other_program.
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return PortHolder::other_program;
    // A listener takes a connection at once, even one that never answers; a refusal, or no word
    // at all (Windows takes a second or two to report a refusal), means nobody listens.
    if (auto [connected] = co_await stream.async_connect(tcp::endpoint(address, port), nothrow); connected) {
        // Only a refusal or a timeout means nobody; any other connect error, such as an
        // unreachable network, counts as other_program.
        const bool refused = connected == asio::error::connection_refused || connected == beast::error::timeout;
        co_return refused ? PortHolder::nobody : PortHolder::other_program;
    }
    stream.expires_after(limit);  // the whole limit again for the answer
    http::request<http::empty_body> request{http::verb::get, "/health", 11};
    request.set(http::field::host, host + ":" + std::to_string(port));
    request.set(http::field::connection, "close");
    if (auto [written, _] = co_await http::async_write(stream, request, nothrow); written) {
        co_return PortHolder::other_program;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A longer body makes the read fail, which ends in other_program.
    parser.body_limit(64 * 1024);  // a health answer is a few hundred bytes
    if (auto [read, _] = co_await http::async_read(stream, buffer, parser, nothrow); read) {
        // A connection closed before a whole answer arrived is cut_off; a timeout or malformed
        // answer is other_program.
        const bool closed = read == http::error::end_of_stream || read == asio::error::eof ||
                            read == asio::error::connection_reset;
        co_return closed ? PortHolder::cut_off : PortHolder::other_program;
    }
    const auto& answer = parser.get();
    // The text must match byte for byte, so the health answer has to stay compact: a space after
    // the colon would hide the companion.
    const bool ours = answer.result() == http::status::ok &&
                      answer.body().find("\"app\":\"wrenlet_popup\"") != std::string::npos;
    co_return ours ? PortHolder::companion : PortHolder::other_program;
}

// POST {path} with no body; whether the answer was 200.
asio::awaitable<bool> post_empty(std::string host, std::uint16_t port, std::string path, std::chrono::milliseconds limit) {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    // Set once, so the limit spans connect, write and read together. With 2 seconds this ends
    // within about 2, while ask may take about 4.
    stream.expires_after(limit);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return false;
    if (auto [connected] = co_await stream.async_connect(tcp::endpoint(address, port), nothrow); connected) {
        co_return false;
    }
    http::request<http::empty_body> request{http::verb::post, path, 11};
    request.set(http::field::host, host + ":" + std::to_string(port));
    request.set(http::field::connection, "close");
    // Adds the Content-Length of 0 that a POST with an empty body should carry.
    request.prepare_payload();
    if (auto [written, _] = co_await http::async_write(stream, request, nothrow); written) co_return false;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(4096);
    if (auto [read, _] = co_await http::async_read(stream, buffer, parser, nothrow); read) co_return false;
    co_return parser.get().result() == http::status::ok;
}

}  // namespace

bool ask_to_open_window(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    try {
        asio::io_context io;
        bool opened = false;
        // Only queues the coroutine; nothing happens until run below, which returns once it has
        // finished. That is why the handler may capture a local by reference.
        asio::co_spawn(io, post_empty(host, port, "/companion/open-window", limit),
                       [&opened](std::exception_ptr error, bool result) { opened = !error && result; });
        io.run();
        return opened;
    } catch (const std::exception&) {
        return false;
    }
}

PortHolder who_holds_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    try {
        asio::io_context io;
        // The verdict that stands if the coroutine ends with an exception.
        PortHolder holder = PortHolder::other_program;
        asio::co_spawn(io, ask(host, port, limit), [&holder](std::exception_ptr error, PortHolder result) {
            if (!error) holder = result;
        });
        io.run();
        return holder;
    } catch (const std::exception&) {
        return PortHolder::other_program;
    }
}

bool companion_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    // False for a free port, a cut connection and a foreign program alike; use who_holds_port to
    // tell them apart.
    return who_holds_port(host, port, limit) == PortHolder::companion;
}

}  // namespace wrenlet
