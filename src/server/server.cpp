#include "server/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/lastfm_sign_in.hpp"
#include "scrobbling/listenbrainz_watchdog.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "scrobbling/session_watchdog.hpp"
#include "scrobbling/track_love.hpp"
#include "server/credentials.hpp"
#include "server/extension_presence.hpp"
#include "server/peer_account.hpp"
#include "server/records.hpp"
#include "server/response_text.hpp"
#include "server/routes.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/process_limits.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return fs::system_error_text(ec.value());
    return ec.message();
}

// The names under which a local client reaches this port.
struct AllowedHosts {
    explicit AllowedHosts(std::uint16_t port)
        : numeric("127.0.0.1:" + std::to_string(port)), numeric_v6("[::1]:" + std::to_string(port)),
          named("localhost:" + std::to_string(port)) {}
    std::string numeric;
    std::string numeric_v6;
    std::string named;
};

// Only those names are served. A web page that rebinds its own host name to 127.0.0.1 sends
// that name here, and is turned away.
bool host_allowed(const Request& request, const AllowedHosts& allowed) {
    const auto host = request.find(http::field::host);
    if (host == request.end()) return true;
    const std::string_view value(host->value().data(), host->value().size());
    return value == allowed.numeric || value == allowed.numeric_v6 || text::equals_ignoring_ascii_case(value, allowed.named);
}

// Connections refused for coming from another account (or one nobody could name): said in one
// line a minute at most, so that a flood of them cannot fill the log.
class RefusalLog {
  public:
    void refused(const std::string& who) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (logged_ && now - last_ < std::chrono::minutes(1)) {
            ++unsaid_;
            return;
        }
        std::string line = "[SERVER] refused a connection from " + who;
        if (unsaid_ > 0) line += fmt::format("; {} more refused since the last line", unsaid_);
        log::err(line);
        logged_ = true;
        last_ = now;
        unsaid_ = 0;
    }

  private:
    std::mutex mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
    std::size_t unsaid_ = 0;
};

// Requests refused for the extension they came from: one line a minute at most.
class OriginRefusalLog {
  public:
    void refused(const std::string& origin) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (logged_ && now - last_ < std::chrono::minutes(1)) return;
        log::err("[SERVER] refused a request from a browser extension this program does not work with: " + origin);
        logged_ = true;
        last_ = now;
    }

  private:
    std::mutex mutex_;
    bool logged_ = false;
    std::chrono::steady_clock::time_point last_;
};

struct ServerContext {
    SharedState state;
    std::vector<Route> routes;
    AllowedHosts hosts;
    std::size_t max_connections;
    mutable std::atomic<std::size_t> connections{0};
    mutable RefusalLog refusals;
    mutable OriginRefusalLog origin_refusals;
    std::string pages_prefix;
    PageHandler pages;
    std::uint16_t port = 0;
};

bool is_page_path(const ServerContext& ctx, std::string_view path) {
    return ctx.pages && path.starts_with(ctx.pages_prefix) &&
           (path.size() == ctx.pages_prefix.size() || path[ctx.pages_prefix.size()] == '/');
}

// The pages' bodies are a few small fields.
constexpr std::uint64_t max_page_body = 64 * 1024;

std::optional<std::string> field_value(const Request& request, http::field name) {
    const auto found = request.find(name);
    if (found == request.end()) return std::nullopt;
    return std::string(found->value().data(), found->value().size());
}

// The pages' requests, with the few header fields their handler checks.
asio::awaitable<HttpAnswer> answer_page_request(const ServerContext& ctx, tcp::socket& stream,
                                                  beast::flat_buffer& buffer,
                                                  http::request_parser<http::string_body>& parser, bool& must_close) {
    const auto& request = parser.get();
    PageRequest page;
    page.port = ctx.port;
    if (request.method() == http::verb::get) {
        page.method = Method::Get;
    } else if (request.method() == http::verb::post) {
        page.method = Method::Post;
    } else {
        co_return empty_answer(405);
    }
    page.target = std::string(request.target().data(), request.target().size());
    page.host = field_value(request, http::field::host);
    page.cookie = field_value(request, http::field::cookie);
    page.origin = field_value(request, http::field::origin);
    page.content_type = field_value(request, http::field::content_type);
    page.if_none_match = field_value(request, http::field::if_none_match);
    if (page.method == Method::Post && !parser.is_done()) {
        const auto declared = parser.content_length();
        if (declared && *declared > max_page_body) {
            must_close = true;
            const auto rejection = body_too_large();
            co_return text_answer(rejection.status, rejection.body);
        }
        // A chunked body is measured by what it carries, not by its framing.
        parser.body_limit(max_page_body);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
        if (ec) {
            must_close = true;
            const auto rejection =
                ec == http::error::body_limit ? body_too_large() : body_read_failed(error_text(ec));
            co_return text_answer(rejection.status, rejection.body);
        }
        page.body = std::move(parser.get().body());
    }
    co_return co_await ctx.pages(ctx.state, std::move(page));
}

// Only the companion's own account is served: the loopback port is open to every account on
// the machine (a second session, fast user switching, a service), and the extension's
// credentials and plays belong to this one. A connection whose owner cannot be established is
// refused too: another account can reset its connection the moment its request is in, so that
// the look-up finds nothing, and must not be served for it.
bool from_our_account(const ServerContext& ctx, const tcp::socket& socket) {
    boost::system::error_code local_ec, peer_ec;
    const auto local = socket.local_endpoint(local_ec);
    const auto peer = socket.remote_endpoint(peer_ec);
    if (local_ec || peer_ec) return false;  // already gone
    const PeerAccount account = peer_account(tcp_end(local), tcp_end(peer));
    if (account.owner == PeerAccount::Owner::same) return true;
    ctx.refusals.refused(account.owner == PeerAccount::Owner::other ? "another account (" + account.who + ")"
                                                                    : "an account that could not be established");
    return false;
}

// After a connection that read a large body, free memory goes back to the system, once at a
// time on the blocking threads (a burst of such connections ending asks only once).
void release_memory_soon() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    asio::post(blocking_pool(), [] {
        pending = false;
        release_free_memory();
    });
}

// Counts a connection for as long as it is served.
class ConnectionSlot {
public:
    explicit ConnectionSlot(const ServerContext& ctx) : ctx_(ctx) {}
    ~ConnectionSlot() { ctx_.connections.fetch_sub(1); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    const ServerContext& ctx_;
};

// Finds the answer for one request whose header has been read. Reads the body when a route
// takes one; `body_read` tells the caller whether the body is still on the wire.
asio::awaitable<HttpAnswer> answer_request(const ServerContext& ctx, tcp::socket& stream,
                                           beast::flat_buffer& buffer,
                                           http::request_parser<http::string_body>& parser,
                                           bool oversized, bool& must_close) {
    const auto& request = parser.get();
    const std::string_view target = request_path(std::string_view(request.target().data(), request.target().size()));
    if (is_page_path(ctx, target)) co_return co_await answer_page_request(ctx, stream, buffer, parser, must_close);
    if (!host_allowed(request, ctx.hosts)) co_return text_answer(403, "forbidden host");

    const Route* path_match = nullptr;
    const Route* match = nullptr;
    for (const auto& route : ctx.routes) {
        if (route.path != target) continue;
        path_match = &route;
        const bool same_method = (route.method == Method::Get && request.method() == http::verb::get) ||
                                 (route.method == Method::Post && request.method() == http::verb::post);
        if (same_method) match = &route;
    }
    if (!path_match) co_return empty_answer(404);
    if (!match) co_return empty_answer(405);
    if (const auto origin = request.find(http::field::origin); origin != request.end() && match->path != "/health") {
        const std::string_view value(origin->value().data(), origin->value().size());
        if (match->refuse_web_origins && is_web_page_origin(value)) co_return text_answer(403, "forbidden origin");
        // A request without an Origin is a program of this account, as the account check found;
        // one with an Origin comes from a browser, and only our extension may use these routes
        // (another extension with access to 127.0.0.1 would read or replace the credentials).
        if (!ctx.state.known_extensions->allows(value)) {
            ctx.origin_refusals.refused(std::string(value));
            co_return text_answer(403, "this browser extension is not the one this program works with: " +
                                           text::one_line(value));
        }
    }

    std::string body;
    if (match->json_body) {
        const auto content_type = request.find(http::field::content_type);
        if (content_type == request.end() ||
            !is_json_content_type(std::string_view(content_type->value().data(), content_type->value().size()))) {
            const auto rejection = missing_json_content_type();
            co_return text_answer(rejection.status, rejection.body);
        }
        if (oversized) {
            must_close = true;
            const auto rejection = body_too_large();
            co_return text_answer(rejection.status, rejection.body);
        }
        if (!parser.is_done()) {
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
            if (ec) {
                must_close = true;
                const auto rejection =
                    ec == http::error::body_limit ? body_too_large() : body_read_failed(error_text(ec));
                co_return text_answer(rejection.status, rejection.body);
            }
        }
        body = std::move(parser.get().body());
    }
    co_return co_await match->handler(ctx.state, std::move(body));
}

// A connection's socket and its one idle deadline. The deadline is moved forward once per
// request, without touching a timer; the watchdog re-arms only when it finds it moved, so a busy
// keep-alive connection costs no timer work per request.
struct Connection {
    Connection(tcp::socket s, std::chrono::milliseconds idle)
        : socket(std::move(s)), watchdog(socket.get_executor()), idle_limit(idle) {}
    void extend() { deadline = std::chrono::steady_clock::now() + idle_limit; }

    tcp::socket socket;
    asio::steady_timer watchdog;
    std::chrono::milliseconds idle_limit;
    std::chrono::steady_clock::time_point deadline;
    bool finished = false;
};

// Closes the socket once a request takes longer than the idle limit to arrive, to be read and
// to be answered (a slow client, a stalled reader, a half-open connection).
asio::awaitable<void> watch_idle(std::shared_ptr<Connection> connection) {
    for (;;) {
        connection->watchdog.expires_at(connection->deadline);
        co_await connection->watchdog.async_wait(nothrow);
        if (connection->finished) co_return;
        if (std::chrono::steady_clock::now() >= connection->deadline) {
            boost::system::error_code ignored;
            connection->socket.close(ignored);
            co_return;
        }
    }
}

// After an answer that ends the connection, the client is left to close first: whoever closes
// first keeps the pair of ports in TIME_WAIT for up to two minutes, and on Windows an exclusive
// bind of our port fails until those are gone, so a quick restart could not serve. A client that
// has not closed within a second is closed on; what it still sends is read and dropped.
asio::awaitable<void> let_client_close_first(Connection& connection) {
    connection.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    connection.watchdog.cancel();  // it re-arms for the nearer deadline
    std::array<char, 512> dropped;
    for (;;) {
        auto [ec, n] = co_await connection.socket.async_read_some(asio::buffer(dropped), nothrow);
        if (ec) co_return;
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<const ServerContext> ctx,
                                       std::shared_ptr<Connection> connection) {
    const ConnectionSlot slot(*ctx);
    // Checked once, before anything is read: another account's connection is closed without a
    // word and never reaches a route.
    if (!from_our_account(*ctx, connection->socket)) {
        boost::system::error_code ignored;
        connection->socket.close(ignored);
        co_return;
    }
    // Everything of one connection runs on the one thread of its event loop: the watchdog and
    // the requests never run at the same time.
    connection->extend();
    asio::co_spawn(connection->socket.get_executor(), watch_idle(connection), asio::detached);
    tcp::socket& stream = connection->socket;
    beast::flat_buffer buffer;
    bool read_large_body = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // The limit is applied once the header is in, so that a declared length over it can be
        // answered like any other request (the route decides whether it matters).
        parser.body_limit(boost::none);
        connection->extend();
        auto [read_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, nothrow);
        if (read_ec == http::error::header_limit) {
            // Said before closing, so the client learns why rather than seeing a reset.
            const std::string refusal =
                response_text(text_answer(431, "request header fields too large"), 11, false);
            (void)co_await asio::async_write(stream, asio::buffer(refusal), nothrow);
            co_await let_client_close_first(*connection);
            break;
        }
        // Closed by the client, idle too long, or not HTTP: drop only this connection.
        if (read_ec) break;
        const auto declared = parser.content_length();
        const bool oversized = declared && *declared > max_body_bytes;
        if (declared && *declared > 64 * 1024) read_large_body = true;
        parser.body_limit(max_body_bytes);

        bool must_close = oversized;
        const HttpAnswer answer =
            co_await answer_request(*ctx, stream, buffer, parser, oversized, must_close);
        // An unread body would be taken for the next request: drain it, or close after answering.
        if (!must_close && !parser.is_done()) {
            auto [drain_ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
            if (drain_ec) must_close = true;
        }
        const bool keep_alive = parser.get().keep_alive() && !must_close;
        const std::string response = response_text(answer, parser.get().version(), keep_alive);
        auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(response), nothrow);
        if (write_ec) break;
        if (!keep_alive) {
            co_await let_client_close_first(*connection);
            break;
        }
        // A large body may have grown the read buffer; an idle connection keeps only a little.
        if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
    }
    connection->finished = true;
    connection->watchdog.cancel();
    if (read_large_body) release_memory_soon();
    beast::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_send, ignored);
}

// Serves the tray's love requests on the server's loop for as long as it lives: each love runs
// as its own task and reports its outcome.
class LoveService {
public:
    LoveService(std::shared_ptr<LoveRequests> requests, const SharedState& state, const asio::any_io_executor& executor,
                LoveOutcomeNotifier outcome)
        : requests_(std::move(requests)) {
        if (!requests_) return;
        requests_->serve([state, executor, outcome = std::move(outcome)](LiveTrack track) {
            asio::co_spawn(executor, love_and_report(state, std::move(track), outcome), asio::detached);
        });
    }
    ~LoveService() {
        if (requests_) requests_->serve(nullptr);
    }
    LoveService(const LoveService&) = delete;
    LoveService& operator=(const LoveService&) = delete;

private:
    static asio::awaitable<void> love_and_report(SharedState state, LiveTrack track, LoveOutcomeNotifier outcome) {
        const bool loved = co_await love_live_track(std::move(state), track);
        if (outcome) outcome(track, loved);
    }

    std::shared_ptr<LoveRequests> requests_;
};

// Opens, binds and listens, or leaves the first error in `ec`.
void listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool v6_only, boost::system::error_code& ec) {
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && v6_only) acceptor.set_option(asio::ip::v6_only(true), ec);
#if defined(_WIN32)
    // On Windows an address-reuse flag would let a second copy bind this port too and take
    // half of the extension's requests; exclusive use makes it fail with a bind error.
    if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    // Lets a restarted companion bind at once while old connections linger in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
}

// `trouble` tells why the last address tried could not be bound, when it may pass.
asio::awaitable<Result<tcp::acceptor>> bind_listener(const ServerOptions& options,
                                                     std::optional<ServerOptions::PortTrouble>& trouble) {
    trouble.reset();
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(options.host, std::to_string(options.port), nothrow);
    std::string last_error = "could not resolve to any address";
    if (resolve_ec) last_error = error_text(resolve_ec);
    for (const auto& entry : endpoints) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        listen_on(acceptor, entry.endpoint(), false, ec);
        if (!ec) co_return std::move(acceptor);
        last_error = error_text(ec);
        if (ec == asio::error::address_in_use) trouble = ServerOptions::PortTrouble::in_use;
        if (ec == asio::error::access_denied) trouble = ServerOptions::PortTrouble::reserved;
    }
    co_return fail("bind error: " + last_error);
}

// Binds, trying again while the port cannot be had and the owner of the options says it may free.
asio::awaitable<Result<tcp::acceptor>> bind_when_free(const ServerOptions& options) {
    std::optional<ServerOptions::PortTrouble> trouble;
    auto acceptor = co_await bind_listener(options, trouble);
    while (!acceptor && trouble && options.port_may_free) {
        auto asking = [&options, why = *trouble]() -> Result<std::optional<std::chrono::milliseconds>> {
            return options.port_may_free(why);
        };
        const auto again = co_await offload(std::move(asking));
        if (!again || !*again) break;
        auto pause = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, **again);
        if (options.port_may_have_freed) options.port_may_have_freed->arm(pause);
        co_await pause->async_wait(nothrow);
        if (options.port_may_have_freed) options.port_may_have_freed->disarm();
        acceptor = co_await bind_listener(options, trouble);
    }
    co_return acceptor;
}

// The event loops connections are handed to, in turn, by every listener.
struct ConnectionLoops {
    explicit ConnectionLoops(std::vector<asio::any_io_executor> loops) : executors(std::move(loops)) {}
    std::vector<asio::any_io_executor> executors;
    std::size_t next = 0;  // touched only on the first loop, where the listeners run
    bool cap_reported = false;
};

// [::1] on the port 127.0.0.1 got, IPv6 alone. A machine without IPv6 loopback starts as before,
// without a word; one where another program holds [::1] on the port is said once.
std::optional<tcp::acceptor> bind_ipv6_loopback(const asio::any_io_executor& executor, std::uint16_t port) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    listen_on(acceptor, tcp::endpoint(asio::ip::address_v6::loopback(), port), true, ec);
    if (!ec) return acceptor;
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
        log::err(fmt::format("[SERVER] [::1]:{} is held by another program ({}): only 127.0.0.1:{} is served, and "
                             "http://localhost:{}/ may reach that program instead",
                             port, error_text(ec), port, port));
    }
    return std::nullopt;
}

asio::awaitable<Result<void>> accept_connections(std::shared_ptr<const ServerContext> ctx,
                                                 std::shared_ptr<tcp::acceptor> acceptor,
                                                 std::shared_ptr<ConnectionLoops> loops) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const asio::any_io_executor loop = loops->executors[loops->next];
        loops->next = (loops->next + 1) % loops->executors.size();
        auto [ec, socket] = co_await acceptor->async_accept(loop, nothrow);
        if (ec) {
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
                // Out of file descriptors or a client that gave up: wait a little and go on.
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(nothrow);
                continue;
            }
            co_return fail("serve error: " + error_text(ec));
        }
        // Each connection holds a descriptor and up to a body's worth of memory: over the cap a
        // new one is closed at once rather than starving the process of either.
        if (ctx->connections.fetch_add(1) >= ctx->max_connections) {
            ctx->connections.fetch_sub(1);
            if (!loops->cap_reported) {
                loops->cap_reported = true;
                log::err(fmt::format("[SERVER] {} connections open: new connections are closed until some end",
                                     ctx->max_connections));
            }
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        // Small answers go out at once rather than waiting for the peer's acknowledgement.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket), ctx->state.timings.connection_idle);
        asio::co_spawn(loop, serve_connection(ctx, std::move(connection)), asio::detached);
    }
}

}  // namespace

asio::awaitable<Result<void>> run_server(LastfmConfig config, PopupLauncher launcher,
                                         ExtensionStatusNotifier notifier, ServerOptions options) {
    std::shared_ptr<HttpClient> client = options.http_client;
    if (!client) {
        auto built = make_http_client();
        if (!built) co_return fail(built.error());
        client = std::move(*built);
    }
    auto state = make_shared_state(
        config, std::move(launcher), std::move(notifier),
        StateParts{LastfmApi{std::move(client), options.api_root, options.lastfm_proxy}, options.pending_store, options.clock,
                   options.timings, options.credentials_pending, options.lastfm_row_notifier, options.jitter,
                   options.live_track_notifier, options.listenbrainz_token, options.listenbrainz_api_root,
                   options.listen_store, options.listenbrainz_row_notifier, options.send_gate,
                   options.play_history, options.scrobble_point, options.scrobble_to_lastfm});
    state.open_window = options.open_window_requested;
    if (options.rules) state.rules = options.rules;
    {
        auto reading = [history = state.history]() -> Result<void> {
            history->load();
            return {};
        };
        (void)co_await offload(std::move(reading));
    }
    state.known_extensions->set(options.store_extension_id, options.extension_ids);
    auto acceptor = co_await bind_when_free(options);
    if (!acceptor) co_return fail(acceptor.error());

    const auto local = acceptor->local_endpoint();
    // The other loopback address too, so that nobody else can answer http://localhost:5000/ in
    // our place: a browser may try [::1] first for that name.
    std::optional<tcp::acceptor> second;
    if (options.host == "127.0.0.1") second = bind_ipv6_loopback(acceptor->get_executor(), local.port());
    auto ctx = std::make_shared<ServerContext>(
        state, options.routes.empty() ? all_routes() : options.routes, AllowedHosts(local.port()),
        options.max_connections);
    ctx->pages_prefix = options.pages_prefix;
    ctx->pages = options.pages;
    ctx->port = local.port();
    log::out(fmt::format("Listening on http://{}:{}", local.address().to_string(), local.port()));
    auto executor = co_await asio::this_coro::executor;
    // Served before anyone learns the port: a love asked for as soon as it is known is not lost.
    const LoveService love_service(options.love_requests, state, executor, options.love_outcome_notifier);
    if (options.on_listening) options.on_listening(local.port());

    // The background tasks start only once the port is ours, each with its own copy of the state.
    asio::co_spawn(executor, scrobble_worker(state), asio::detached);
    asio::co_spawn(executor, heartbeat_watchdog(state), asio::detached);
    asio::co_spawn(executor, startup_popup_check(state), asio::detached);
    asio::co_spawn(executor, lastfm_watchdog(state), asio::detached);
    asio::co_spawn(executor, listenbrainz_watchdog(state), asio::detached);
    asio::co_spawn(executor, count_pending_plays(state), asio::detached);
    // A sign-in on Last.fm's page that was waiting for its approval when the program last ended.
    if (!(co_await state.lastfm_config->lock())->auth_token.empty()) wait_for_lastfm_approval(state, executor);

    // Connections are handed to the event loops in turn; each then stays on its loop.
    auto loops = std::make_shared<ConnectionLoops>(options.connection_loops);
    if (loops->executors.empty()) loops->executors.push_back(executor);
    if (second) {
        asio::co_spawn(executor, accept_connections(ctx, std::make_shared<tcp::acceptor>(std::move(*second)), loops),
                       [](std::exception_ptr, Result<void> ended) {
                           if (!ended) log::err("[SERVER] [::1] " + ended.error());
                       });
    }
    co_return co_await accept_connections(ctx, std::make_shared<tcp::acceptor>(std::move(*acceptor)), loops);
}

Result<void> run_server_on_runtime(LastfmConfig config, PopupLauncher launcher,
                                   ExtensionStatusNotifier notifier, ServerOptions options) {
    // One event loop per processor, each run by one thread and owning the connections it was
    // given: a request never moves between threads, and an idle loop sleeps until its own
    // sockets or timers need it. The first loop also runs the listener and the background tasks.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> loops;
    // A socket is only ever used by the thread of its loop (the watchdog included), so the
    // per-socket locks are left out; posting work to a loop from elsewhere stays locked.
    for (unsigned i = 0; i < threads; ++i) {
        loops.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    }
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    options.connection_loops.clear();
    for (auto& loop : loops) {
        options.connection_loops.push_back(loop->get_executor());
        keep_running.push_back(asio::make_work_guard(*loop));
    }
    Result<void> outcome = fail("server stopped");
    asio::co_spawn(*loops.front(),
                   run_server(std::move(config), std::move(launcher), std::move(notifier),
                              std::move(options)),
                   [&](std::exception_ptr error, Result<void> result) {
                       outcome = error ? fail("serve error: unexpected exception") : std::move(result);
                       for (auto& loop : loops) loop->stop();
                   });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&loops, i] { loops[i]->run(); });
    loops.front()->run();
    for (auto& worker : workers) worker.join();
    keep_running.clear();
    // The first loop's tasks hold the state the others' connections may still refer to: it goes last.
    while (!loops.empty()) loops.pop_back();
    return outcome;
}

}  // namespace wrenlet
