/*
 * Runs a small HTTP or HTTPS server on the local machine for tests, on one thread of its own. An
 * accept loop starts a coroutine for each connection, which reads requests in turn, records them,
 * asks the handler for a Reply and acts it out: held, delayed, dropped, stalled or sent in full.
 * The handler and the list of requests are shared with the test's thread under one mutex. The
 * sockets and timers belong to the server's thread once it runs, so the test reaches them by
 * posting work. A helper makes the certificates for HTTPS.
 */
#include "support/fake_http_server.hpp"
#include "util/file_ops.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#if WRENLET_TEST_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if WRENLET_TEST_TLS
#include <boost/beast/ssl.hpp>
#endif
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>

namespace wrenlet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Operations return their error as the first tuple element instead of throwing, so a client that
// leaves simply ends its coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Connections refer to the server by plain pointer: on destruction the runtime is stopped, and
// destroying it (last of the members below, but before `tls`) ends every connection.
struct FakeHttpServer::Impl {
#if WRENLET_TEST_TLS
    // Empty means plain HTTP. It is filled before the server's thread starts, and TLS streams
    // refer to it.
    std::optional<asio::ssl::context> tls;
#endif
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Guards `handler` and `requests`.
    std::mutex mutex;
    std::condition_variable arrived;
    Handler handler;
    std::vector<Request> requests;
    // Held replies wait on this timer; release() cancels it.
    asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
    std::thread thread;

    // Records the request before the handler runs, so a waiting test can wake before the reply
    // exists. The handler is copied and called outside the lock, which lets it call requests() or
    // set_handler() without a deadlock. It runs on the server's only thread, so a handler that
    // blocks stops every connection.
    Reply answer_for(const Request& request) {
        Handler current;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            current = handler;
        }
        arrived.notify_all();
        return current(request);
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Lives outside the loop because a read may take in bytes of the next request, which must
        // be kept for the next round.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(stream, buffer, req, nothrow);
            if (ec) co_return;
            Request recorded{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
            for (const auto& field : req) {
                std::string name(field.name_string());
                // Names are lower-cased so that tests look them up in one spelling. A repeated
                // header keeps its last value.
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                recorded.headers[name] = std::string(field.value());
            }
            const Reply reply = answer_for(recorded);
            if (reply.hold) {
                // The timer never expires in practice, so cancelling is what ends the wait, and
                // the error it reports is ignored. A reply held after one release() waits for the
                // next.
                auto [held] = co_await gate.async_wait(nothrow);
            }
            if (reply.delay.count() > 0) {
                asio::steady_timer pause(co_await asio::this_coro::executor, reply.delay);
                co_await pause.async_wait(nothrow);
            }
            // Kept as if acted on, then the connection goes without a word: a server that
            // did the work and crashed, or a link that broke after the request arrived.
            if (reply.close_unanswered) co_return;
            if (reply.stall_before_head || reply.stall_after_head) {
                if (reply.stall_after_head) {
                    // Promises 1000 bytes and sends 11, so the client has a valid head and waits
                    // for a body that does not come. With `stall_before_head` alone nothing is
                    // sent.
                    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"partial\":";
                    co_await asio::async_write(stream, asio::buffer(head), nothrow);
                }
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(nothrow);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            res.set(http::field::content_type, reply.content_type);
            // Set after the content type, so a Content-Type among the reply's headers replaces it.
            for (const auto& [name, value] : reply.headers) res.set(name, value);
            res.body() = reply.body;
            res.keep_alive(req.keep_alive());
            // Derives Content-Length from the body, so it has to follow the assignment above.
            res.prepare_payload();
            auto [wec, written] = co_await http::async_write(stream, res, nothrow);
            if (wec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> connection(tcp::socket socket) {
#if WRENLET_TEST_TLS
        if (tls) {
            beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
            if (ec) co_return;
            co_await serve(stream);
            co_return;
        }
#endif
        beast::tcp_stream stream(std::move(socket));
        co_await serve(stream);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(nothrow);
            if (ec) co_return;
            // Spawned, not awaited, so the loop accepts the next client while this one is held or
            // stalled.
            asio::co_spawn(io, connection(std::move(socket)), asio::detached);
        }
    }
};

// For HTTPS the folder must hold server.pem and server.key, as make_test_certificates writes them.
// The socket is listening before the constructor returns, so a test can connect at once.
FakeHttpServer::FakeHttpServer(Handler handler, std::optional<std::filesystem::path> tls_folder)
    : impl_(std::make_unique<Impl>()), tls_(tls_folder.has_value()) {
    impl_->handler = std::move(handler);
    if (tls_folder) {
#if WRENLET_TEST_TLS
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(fs::path_to_utf8(*tls_folder / "server.pem"));
        impl_->tls->use_private_key_file(fs::path_to_utf8(*tls_folder / "server.key"), asio::ssl::context::pem);
#else
        throw std::runtime_error("no HTTPS stand-in in this build");
#endif
    }
    // Port 0 lets the system pick a free port, which is read back below, so servers running side
    // by side do not collide.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Spawned before run() starts: a context without work would return at once and end the thread.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    // Stopping drops waits such as the hour-long stall. The join must come before the members go,
    // since the thread uses them and destroying a joinable thread ends the program.
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
    // HTTPS uses the name localhost, which the test certificate is issued for. `path` brings its
    // own leading slash.
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeHttpServer::request_count() {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // A request that has already copied the old handler is still answered by it.
    impl_->handler = std::move(handler);
}

void FakeHttpServer::release() {
    // Posted because a timer must not be touched by two threads at once. The cancel frees the
    // replies held at that moment.
    asio::post(impl_->io, [impl = impl_.get()] { impl->gate.cancel(); });
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    // Counts all requests since the start, so ones that came before this call count too. False
    // means the limit ran out first.
    return impl_->arrived.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

void make_test_certificates(const std::filesystem::path& folder) {
    const std::string f = fs::path_to_utf8(folder);
    // `set -e` stops at the first command that fails, so the exit status covers the whole chain.
    // The test's own authority, ca.pem, signs the server certificate; both last 2 days. Needs bash
    // and openssl on the path.
    const std::string script =
        "set -e; cd '" + f + "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=wrenlet-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost 2>/dev/null; "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    if (std::system(("bash -c \"" + script + "\"").c_str()) != 0) {
        throw std::runtime_error("openssl could not make the test certificates");
    }
}

}  // namespace wrenlet::testing
