#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

#include "server/health_probe.hpp"
#include "server/records.hpp"
#include "server/routes.hpp"
#include "support/captured_output.hpp"
#include "support/http_test_client.hpp"
#include "support/scenario.hpp"
#include "support/temp_env.hpp"
#include "support/test_server.hpp"
#include "util/offload.hpp"

namespace wrenlet {
namespace {

using testing::HttpTestClient;
using testing::http_request;
using testing::TestServer;

// The answer of a server that no extension has contacted yet. Comparing with the whole text also
// shows that earlier requests left the presence state alone.
constexpr const char* fresh_health =
    R"({"ok":true,"app":"wrenlet_popup","version":"0.1.2","extension_connected":false,"extension_last_seen_at":null})";

// A route that reads an IncomingTrack the way the track routes do and echoes the artist, so the
// body rules can be checked through the real connection handling.
std::vector<Route> routes_with_echo() {
    // The first flag is false here and true for /echo, whose handler does not look at the media
    // type itself: the 415 answers come from the server before the handler is called.
    Route health{Method::Get, "/health", false, false, [](SharedState state, std::string) -> boost::asio::awaitable<HttpAnswer> {
        // The guard lives until the coroutine ends, so both presence fields are read under one
        // lock and belong together.
        auto presence = co_await state.extension_presence->lock();
        co_return json_answer(to_json(HealthResponse{presence->connected, presence->last_seen_at}));
    }};
    Route echo{Method::Post, "/echo", true, false, [](SharedState state, std::string body) -> boost::asio::awaitable<HttpAnswer> {
        auto track = read_incoming_track(body);
        // Returns before the extension is marked as seen, so a rejected body does not count as a
        // sign of life.
        if (!track) co_return text_answer(track.error().status, track.error().body);
        co_await mark_extension_seen(state, "track");
        co_return json_answer("\"" + track->artist + "\"");
    }};
    return {health, echo};
}

ServerOptions echo_options() {
    ServerOptions options;
    options.routes = routes_with_echo();
    return options;
}

TEST(Server, HealthAnswersExactlyAndChangesNothing) {
    TestServer server;
    // The second round shows that a health request does not itself count as contact from the
    // extension.
    for (int i = 0; i < 2; ++i) {
        auto reply = http_request(server.port(), "GET", "/health");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.content_type, "application/json");
        EXPECT_EQ(reply.body, fresh_health);
        EXPECT_FALSE(reply.has_cors_header);
    }
    EXPECT_TRUE(server.desktop().statuses_copy().empty());
}

// A known path with the wrong method gives 405 and an unknown path 404. A trailing slash makes a
// different path, and the query takes no part in the match, so /nope?health stays unknown.
TEST(Server, UnknownPathsAndMethodsGetEmptyAnswers) {
    TestServer server;
    const struct {
        const char* method;
        const char* target;
        unsigned status;
    } cases[] = {
        {"GET", "/nope", 404},    {"GET", "/health/", 404}, {"GET", "/nope?health", 404},
        {"POST", "/health", 405}, {"GET", "/track", 405},   {"DELETE", "/health", 405},
        {"POST", "/health?x=1", 405},
    };
    for (const auto& c : cases) {
        auto reply = http_request(server.port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, "") << c.target;
    }
}

TEST(Server, RoutesMatchThePathWhateverTheQueryOrForm) {
    TestServer server;
    const std::string absolute = "http://127.0.0.1:" + std::to_string(server.port());
    // The last target is the absolute form that clients use towards a proxy; its scheme and host
    // are skipped to find the path.
    for (const std::string& target : std::vector<std::string>{"/health?x=1", "/health#top", "/health?", absolute + "/health?cb=2"}) {
        auto reply = http_request(server.port(), "GET", target);
        EXPECT_EQ(reply.status, 200u) << target;
        EXPECT_EQ(reply.body, fresh_health) << target;
    }
    EXPECT_EQ(request_path(absolute), "/");
    // The slash inside the query must not be taken for the start of the path.
    EXPECT_EQ(request_path("https://localhost:5000?x=/health"), "/");
    EXPECT_EQ(request_path("*"), "*");
}

// The Host header has to name the loopback address or localhost together with the port being
// served. A wrong port or a missing one is refused like a foreign name. Letter case does not
// matter, and an empty host is let through.
TEST(Server, ForeignHostNamesAreRefused) {
    TestServer server;
    const std::string port = std::to_string(server.port());
    for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "127.0.0.1:1", "localhost"}) {
        auto reply = http_request(server.port(), "GET", "/health", "", {{"Host", host}});
        EXPECT_EQ(reply.status, 403u) << host;
        EXPECT_EQ(reply.body, "forbidden host");
        EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    }
    for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "LOCALHOST:" + port, ""}) {
        EXPECT_EQ(http_request(server.port(), "GET", "/health", "", {{"Host", host}}).status, 200u) << host;
    }
}

TEST(Server, JsonBodiesAreCheckedBeforeTheHandlerRuns) {
    TestServer server({}, echo_options());
    const std::string track = R"({"artist":"A","track":"T"})";
    const struct {
        std::string content_type;
        std::string body;
        unsigned status;
        std::string answer_prefix;
    } cases[] = {
        {"application/json", track, 200, "\"A\""},
        {"application/json; charset=utf-8", track, 200, "\"A\""},
        {"", track, 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain; charset=utf-8", track, 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"application/json", R"({"artist":"A","track":"T","artist":"B"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `artist`"},
    };
    // Sharing one connection shows that a refused request is read to its end: leftover bytes would
    // spoil the request after it.
    HttpTestClient client(server.port());  // all on one keep-alive connection
    for (const auto& c : cases) {
        auto reply = client.request("POST", "/echo", c.body, {{"Content-Type", c.content_type}});
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.body.starts_with(c.answer_prefix)) << reply.body;
        EXPECT_TRUE(reply.keep_alive);
    }
    auto health = http_request(server.port(), "GET", "/health");
    EXPECT_NE(health.body.find(R"("extension_connected":true,"extension_last_seen_at":1700000000)"), std::string::npos)
        << health.body;
    // Two rows reached the handler, yet there is one entry: the callback reports a change of state
    // and not each contact.
    EXPECT_EQ(server.desktop().statuses_copy(), std::vector<bool>{true});
}

TEST(Server, OversizedBodyIsRefusedAndConnectionClosed) {
    TestServer server({}, echo_options());
    // The announced length alone is enough to refuse; the client need not send the body.
    HttpTestClient client(server.port());
    // Announces one byte more than the limit and sends a single byte of body. The answer can only
    // arrive if the server decides from the header.
    const std::string answer = client.raw(
        "POST /echo HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(max_body_bytes + 1) + "\r\n\r\n{");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nFailed to buffer the request body: length limit exceeded")) << answer;
    // The connection has to close, because the body bytes still to come would otherwise be read as
    // the next request.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    // Exactly at the limit the body is read (and then judged as JSON).
    const std::string limit(max_body_bytes, ' ');
    // A body of spaces is not JSON, so 400 in place of 413 shows that the limit itself is still
    // allowed.
    EXPECT_EQ(http_request(server.port(), "POST", "/echo", limit, {{"Content-Type", "application/json"}}).status, 400u);
}

// Requests beyond what the server reads are answered with the reason before it closes: a header
// too large gets 431, and a chunked body is measured by what it carries, not by its framing.
TEST(Server, OversizedHeadersAndChunkedBodiesGetTheirProperAnswers) {
    ServerOptions options = echo_options();
    options.pages = [](const SharedState&, PageRequest page) -> boost::asio::awaitable<HttpAnswer> {
        co_return text_answer(200, std::to_string(page.body.size()) + " bytes");
    };
    TestServer server({}, options);
    struct Case {
        std::string request;
        std::string status;
    };
    const std::string chunked_page = "POST /app/api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string big_chunk = std::string(2 << 20, 'x');
    const std::vector<Case> cases{
        {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", "431"},
        // Five bytes in chunks reach the window's handler.
        {chunked_page + "5\r\n{\"a\":\r\n0\r\n\r\n", "200"},
        {chunked_page + fmt::format("{:x}\r\n", big_chunk.size()) + big_chunk + "\r\n0\r\n\r\n", "413"},
    };
    for (const auto& c : cases) {
        const std::string answer = HttpTestClient(server.port()).raw(c.request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.status << ": " << answer.substr(0, 200);
    }
    EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 200u);
}

// The healthy connection is opened before the broken one and used again after it, so the test
// covers a connection that was already open and not just new ones.
TEST(Server, BrokenConnectionDoesNotDisturbOthers) {
    TestServer server;
    HttpTestClient healthy(server.port());
    EXPECT_EQ(healthy.request("GET", "/health").status, 200u);
    HttpTestClient broken(server.port());
    const std::string garbage = broken.raw("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(garbage.find("200"), std::string::npos);
    EXPECT_EQ(healthy.request("GET", "/health").body, fresh_health);
}

TEST(Server, SecondServerOnTheSamePortReportsABindError) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, and this constructor also listens on it, so the
    // port stays taken while the server tries.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string error = testing::run_server_expecting_failure(taken.local_endpoint().port());
    EXPECT_TRUE(error.starts_with("bind error: ")) << error;
#if defined(_WIN32)
    EXPECT_TRUE(error.ends_with("(os error 10048)")) << error;  // WSAEADDRINUSE
#else
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
#endif
}

// A socket bound to a port without listening: the port is taken and nobody answers there, as
// while connections of an earlier run linger in TIME_WAIT.
boost::asio::ip::tcp::acceptor port_held_without_listener(boost::asio::io_context& io) {
    boost::asio::ip::tcp::acceptor held(io);
    held.open(boost::asio::ip::tcp::v4());
    // There is no listen() after this, so a connection attempt is refused while a second bind
    // still fails.
    held.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    return held;
}

// Both loopback addresses are ours, so nobody else answers http://localhost:5000/ over [::1];
// when another program holds [::1] on the port, 127.0.0.1 is served alone and the log says so.
TEST(Server, BothLoopbackAddressesAreHeldOrTheMissingOneIsSaid) {
    namespace asio = boost::asio;
    asio::io_context io;
    boost::system::error_code ec;
    asio::ip::tcp::acceptor holder(io);
    holder.open(asio::ip::tcp::v6(), ec);
    if (!ec) holder.set_option(asio::ip::v6_only(true), ec);
    if (!ec) holder.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (!ec) holder.listen(8, ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback on this machine";

    {
        TestServer server;
        asio::ip::tcp::socket client(io);
        client.connect({asio::ip::address_v6::loopback(), server.port()});
        const std::string request = "GET /health HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.port()) +
                                    "\r\nConnection: close\r\n\r\n";
        asio::write(client, asio::buffer(request));
        std::string answer;
        boost::system::error_code read_ec;
        char chunk[4096];
        for (std::size_t n; (n = client.read_some(asio::buffer(chunk), read_ec)) > 0 || !read_ec;) answer.append(chunk, n);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
        EXPECT_NE(answer.find(R"("app":"wrenlet_popup")"), std::string::npos) << answer;
    }

    const std::uint16_t port = holder.local_endpoint().port();
    ServerOptions options;
    options.port = port;
    options.on_listening = [&](std::uint16_t) { io.stop(); };
    testing::capture_stderr();
    asio::co_spawn(io, run_server({}, [](PopupRequest) {}, [](bool) {}, options), asio::detached);
    io.run();
    wait_for_offloaded_work();
    EXPECT_NE(testing::captured_stderr().find(fmt::format("[SERVER] [::1]:{} is held by another program", port)),
              std::string::npos);
}

// Freed while the server waits: found at the next look, or at once when the desktop says a
// session changed (another user's copy went with its user) however long the wait was to be.
TEST(Server, APortHeldOnlyForAWhileIsBoundOnceItFrees) {
    namespace asio = boost::asio;
    struct Case {
        const char* what;
        std::chrono::milliseconds wait;
        bool poke;
        int asks;
    };
    const Case cases[] = {
        {"the next look finds it free", std::chrono::milliseconds(10), false, 2},
        {"a session change ends an hour's wait", std::chrono::hours(1), true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto held = port_held_without_listener(io);
        const std::uint16_t port = held.local_endpoint().port();
        ServerOptions options;
        options.port = port;
        options.port_may_have_freed = std::make_shared<WakeSignal>();
        int asked = 0;
        options.port_may_free = [&](ServerOptions::PortTrouble why) -> std::optional<std::chrono::milliseconds> {
            EXPECT_EQ(why, ServerOptions::PortTrouble::in_use);
            ++asked;
            if (c.poke) {
                held.close();
                options.port_may_have_freed->poke();
            } else if (asked == 2) {
                held.close();
            }
            return c.wait;
        };
        std::optional<std::uint16_t> listening;
        options.on_listening = [&](std::uint16_t bound) {
            listening = bound;
            io.stop();
        };
        asio::co_spawn(io, run_server({}, [](PopupRequest) {}, [](bool) {}, options), asio::detached);
        io.run();
        wait_for_offloaded_work();
        EXPECT_EQ(listening, port);
        EXPECT_EQ(asked, c.asks);
    }
}

// A second start of the program asks the running one for its window; a web page cannot.
TEST(Server, ASecondStartAsksTheRunningCopyForItsWindow) {
    std::atomic<int> asked{0};
    ServerOptions options;
    options.open_window_requested = [&asked] { ++asked; };
    TestServer server({}, options);
    EXPECT_TRUE(ask_to_open_window("127.0.0.1", server.port(), std::chrono::milliseconds(2000)));
    EXPECT_EQ(asked.load(), 1);
    const auto from_a_page =
        http_request(server.port(), "POST", "/companion/open-window", "", {{"Origin", "https://example.com"}});
    EXPECT_EQ(from_a_page.status, 403u);
    EXPECT_EQ(asked.load(), 1);
    TestServer without_window;
    EXPECT_FALSE(ask_to_open_window("127.0.0.1", without_window.port(), std::chrono::milliseconds(2000)));
}

TEST(Server, WhoHoldsAPortIsToldApart) {
    namespace asio = boost::asio;
    using namespace std::chrono_literals;
    TestServer companion;
    asio::io_context io;
    auto held = port_held_without_listener(io);
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), 0});  // never answers
    EXPECT_EQ(who_holds_port("127.0.0.1", companion.port(), 2000ms), PortHolder::companion);
    EXPECT_EQ(who_holds_port("127.0.0.1", held.local_endpoint().port(), 4000ms), PortHolder::nobody);
    EXPECT_EQ(who_holds_port("127.0.0.1", other.local_endpoint().port(), 300ms), PortHolder::other_program);
    // One that takes the connection and closes it unanswered, as a companion of another account.
    asio::ip::tcp::acceptor closer(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread closing([&closer] {
        boost::system::error_code ignored;
        asio::ip::tcp::socket taken = closer.accept(ignored);
        taken.close(ignored);
    });
    EXPECT_EQ(who_holds_port("127.0.0.1", closer.local_endpoint().port(), 2000ms), PortHolder::cut_off);
    closing.join();
    // A port that cannot be bound and where nobody answers is waited for; without the owner's
    // consent the bind error ends the server at once.
    int asked = 0;
    ServerOptions options;
    options.port = held.local_endpoint().port();
    options.port_may_free = [&](ServerOptions::PortTrouble) -> std::optional<std::chrono::milliseconds> {
        if (++asked > 5) return std::chrono::milliseconds(1);
        return std::nullopt;
    };
    const auto ended = run_server_on_runtime({}, [](PopupRequest) {}, [](bool) {}, options);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().starts_with("bind error: ")) << ended.error();
    EXPECT_EQ(asked, 1);
}

// The key is trimmed when the state is made. Blank text then counts as no session, and the
// connected flag and last_ok_at follow from whether a key is left.
TEST(Server, WhiteSpaceSessionKeyStartsWithoutSession) {
    LastfmConfig config;
    config.session_key = " \t ";
    const SharedState blank = make_shared_state(config, {}, {}, {});
    config.session_key = " key ";
    const SharedState held = make_shared_state(config, {}, {}, {});
    boost::asio::io_context io;
    // The lambda is handed over uncalled, so co_spawn keeps it alive while the coroutine runs.
    // Calling it here would leave the coroutine with references into a destroyed temporary.
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        EXPECT_FALSE(*co_await blank.session_key->lock());
        EXPECT_FALSE((co_await blank.lastfm_status->lock())->connected);
        EXPECT_FALSE((co_await blank.lastfm_status->lock())->last_ok_at);
        EXPECT_EQ(*co_await held.session_key->lock(), "key");
        EXPECT_TRUE((co_await held.lastfm_status->lock())->connected);
        EXPECT_TRUE((co_await held.lastfm_status->lock())->last_ok_at);
    }, boost::asio::detached);
    io.run();
}

#if !defined(_WIN32)
// A pipe holds a limited amount, and a write to a full one blocks. If request handling wrote its
// log lines directly, the answers would stop once the pipe had filled.
TEST(Server, AStandardOutputNobodyReadsNeverStopsTheAnswers) {
    TestServer server;
    // Standard output becomes a pipe that is not read until the end: a launcher that keeps
    // the pipe but not its reader.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::fflush(stdout);
    // Kept so that standard output can be put back for the remaining tests in this process.
    const int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[1]);
    // Standard error goes to a file the test reads while it runs.
    testing::TempDir temp;
    // The count of dropped lines is reported on standard error, so that stream needs a place that
    // never blocks and can be read while the server runs.
    const auto err_path = temp.path() / "stderr.txt";
    const int err_file = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err_file, 0);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(err_file, STDERR_FILENO);
    ::close(err_file);

    HttpTestClient client(server.port());
    int answered = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 10'000; ++i) {
        answered += client.request("POST", "/extension/ping", R"({"client_name":"flood"})",
                                   {{"Content-Type", "application/json"}})
                        .status == 200;
        // Turns a server that has become slow into a failed count and not into a very long run.
        if (std::chrono::steady_clock::now() - began > std::chrono::seconds(60)) break;
    }
    EXPECT_EQ(answered, 10'000);

    // Once the output moves again, the waiting lines follow and the drop count is reported.
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    // Lets the blocked writer move again by emptying the pipe. The descriptor is captured by value
    // because the thread is detached and outlives the array.
    std::thread reader([fd = pipe_fds[0]] {
        char chunk[65536];
        while (::read(fd, chunk, sizeof chunk) > 0) {
        }
    });
    // The report is written some time after the pipe starts to drain, so the file is polled and
    // not read once.
    const bool reported = testing::wait_until([&] {
        return testing::read_text(err_path).find("lines dropped while the output was blocked") != std::string::npos;
    }, std::chrono::seconds(10));
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    EXPECT_TRUE(reported);
    reader.detach();  // the pipe's write end lives on in the log writer until the process ends
}

#endif

// The cap is set to 8 and filled with clients that connect and send nothing, which shows that open
// connections are counted and not requests.
TEST(Server, OverTheConnectionCapNewClientsAreClosedAtOnceNotLeftHanging) {
    ServerOptions options;
    options.max_connections = 8;
    testing::capture_stderr();
    TestServer server({}, options);
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    for (int i = 0; i < 8; ++i) {
        idle.emplace_back(io).connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    }
    // Closed at once: an empty answer, or a reset when the close beats the request.
    const auto refused = [&] {
        try {
            return HttpTestClient(server.port()).raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").empty();
        } catch (const boost::system::system_error&) {
            return true;
        }
    };
    ASSERT_TRUE(refused());
    ASSERT_TRUE(refused());
    const std::string err = testing::captured_stderr();
    // Two clients were turned away but the line appears once, so a crowd of clients cannot fill
    // the log.
    EXPECT_EQ(err, "[SERVER] 8 connections open: new connections are closed until some end\n");  // once

    // Destroying the last socket closes it, which brings the count to 7.
    idle.pop_back();  // one leaves: the next client is served again
    EXPECT_TRUE(testing::wait_until([&] {
        try {
            return http_request(server.port(), "GET", "/health").status == 200;
        } catch (const boost::system::system_error&) {
            return false;  // still full for a moment: the server has yet to see the close
        }
    }));
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// The second number in statm is the resident size in pages. Both reads go to the same variable, so
// the total size from the first is overwritten. With 4096-byte pages, 25600 pages are 100 MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    statm >> pages >> pages;
    return pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Shows that memory taken for many large bodies returns to the system and is not kept for the life
// of the process. It is left out under AddressSanitizer, which holds on to freed memory and would
// hide the effect.
TEST(Server, MemoryOfAFloodOfLargeBodiesGoesBackWhenItEnds) {
    TestServer server({}, echo_options());
    // One request first, so that what the server sets up on first use is already part of the idle
    // figure.
    ASSERT_EQ(http_request(server.port(), "GET", "/health").status, 200u);
    const double idle = resident_mib();

    // 100 clients each send all but the last byte of a body just under the limit, so that all
    // the bodies are held at once; then each finishes and reads its answer.
    const std::string body = R"({"artist":")" + std::string(max_body_bytes - 64, 'a');
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> clients;
    for (int i = 0; i < 100; ++i) {
        auto& client = clients.emplace_back(io);
        client.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
        // Holding back the last byte keeps the request unfinished, so the server has to keep the
        // body while the other clients send theirs.
        boost::asio::write(client, boost::asio::buffer(head + body.substr(0, body.size() - 1)));
    }
    // 100 MB through loopback takes a few seconds on a busy two-core machine.
    ASSERT_TRUE(testing::wait_until([&] { return resident_mib() > idle + 150; }, std::chrono::seconds(30)));
    for (auto& client : clients) {
        boost::asio::write(client, boost::asio::buffer(body.substr(body.size() - 1)));
        char answer[512];
        ASSERT_GT(client.read_some(boost::asio::buffer(answer)), 0u);
    }
    // Closes all the client sockets, so the server can let go of its connections before memory is
    // measured.
    clients.clear();
    // Some growth is normal for an allocator, so 40 MiB above idle is allowed. That is well below
    // the 150 MiB the flood had to exceed.
    EXPECT_TRUE(testing::wait_until([&] { return resident_mib() < idle + 40; }))
        << "idle " << idle << " MiB, now " << resident_mib() << " MiB";
}
#endif

}  // namespace
}  // namespace wrenlet
