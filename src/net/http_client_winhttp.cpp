// WinHTTP behind the awaitable client interface.
//
// As with the libcurl client, each exchange runs as blocking WinHTTP calls on a small
// dedicated thread pool and resumes the awaiting coroutine on its own executor; no event-loop
// thread ever waits for the network. One WinHTTP session is shared by every exchange of the
// process, so connections and TLS sessions are reused.
// Asio brings in winsock2.h, which must come before windows.h.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "net/http_client.hpp"
#include "util/file_ops.hpp"
#include "util/offload.hpp"
#include "util/wide_text_windows.hpp"

namespace wrenlet {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<HttpResponse, HttpFailure>;
using Clock = std::chrono::steady_clock;

constexpr int pool_threads = 4;

// Closes a WinHTTP handle on every path out.
class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~InternetHandle() {
        if (handle_) WinHttpCloseHandle(handle_);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

// Where the URL points, taken apart once.
struct Target {
    std::wstring host;
    std::wstring path;  // path and query
    INTERNET_PORT port = 0;
    bool secure = false;
};

std::optional<Target> crack(const std::string& url, std::string& error) {
    const auto scheme_end = url.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
    // Addresses can come from outside (cover URLs): only the two web schemes are spoken.
    if (scheme != "http" && scheme != "https") {
        error = scheme_end == std::string::npos ? "URL using bad/illegal format or missing URL"
                                                : fmt::format("Protocol \"{}\" not supported", scheme);
        return std::nullopt;
    }
    const std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
        error = "URL using bad/illegal format or missing URL";
        return std::nullopt;
    }
    Target target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    target.port = parts.nPort;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return target;
}

// An error of a WinHTTP call in the words the libcurl client uses where there is a match, the
// system's own message otherwise.
std::string failure_text(DWORD code, const Target& target, Clock::time_point started, std::size_t received) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    const std::string host = narrow(target.host);
    switch (code) {
        case ERROR_WINHTTP_TIMEOUT:
            return fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed, received);
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "Could not resolve host: " + host;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server", host,
                               target.port, elapsed);
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "Recv failure: Connection was reset";
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return "SSL certificate problem: the server's certificate is not trusted for " + host;
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "Maximum (10) redirects followed";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "Weird server reply";
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return "Callback aborted";
        default:
            break;
    }
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length && message ? narrow(std::wstring_view(message, length)) : "unknown error";
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return fmt::format("{} (os error {})", text, code);
}

class WinHttpClient final : public HttpClient, public std::enable_shared_from_this<WinHttpClient> {
public:
    WinHttpClient(HINTERNET session, HttpClientOptions options) : session_(session), options_(std::move(options)) {}

    ~WinHttpClient() override { shutdown(); }

    // Waits for the exchanges in flight; none is cut short. A WinHTTP handle is only ever closed
    // by the thread that uses it: closing one from here while a pool thread is inside a call on
    // it frees what that call still reads (and under Wine it does not even end the call).
    void shutdown() override {
        stopping_ = true;
        pool_.join();
    }

    // One deadline for the whole exchange, whatever WinHTTP does: its own limits apply per
    // phase and proxy discovery (WPAD) has none we can set. Every limit we can set ends at the
    // deadline, so the exchange normally reports its own failure then; a second later the
    // caller stops waiting with a time-out, and the pool thread finishes the abandoned exchange
    // on its own. The exchange owns its request and its outcome for that reason.
    asio::awaitable<Outcome> send(HttpRequest request) override {
        const auto started = Clock::now();
        const auto limit = std::min(request.time_limit.value_or(options_.total_limit), options_.total_limit);
        const auto deadline = started + limit;
        // The awaiting coroutine keeps the client alive; the pool task must not own it, or the
        // last release could run the destructor (which joins the pool) on a pool thread.
        auto self = shared_from_this();
        struct Exchange {
            HttpRequest request;
            std::mutex mutex;
            std::optional<Outcome> outcome;
            bool abandoned = false;
        };
        auto exchange = std::make_shared<Exchange>(std::move(request));
        auto timer =
            std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline + abandon_grace);
        asio::post(pool_, [this, exchange, timer, deadline] {
            auto outcome = perform_caught(exchange->request, deadline);
            std::lock_guard lock(exchange->mutex);
            exchange->outcome = std::move(outcome);
            if (!exchange->abandoned) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        });
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        std::lock_guard lock(exchange->mutex);
        if (exchange->outcome) co_return std::move(*exchange->outcome);
        exchange->abandoned = true;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        co_return std::unexpected(HttpFailure{
            HttpFailure::Stage::Send,
            fmt::format("Operation timed out after {} milliseconds with 0 bytes received", elapsed)});
    }

private:
    // How long past the deadline the caller still waits for the exchange's own answer.
    static constexpr std::chrono::seconds abandon_grace{1};

    static int limit_ms(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }

    // An exception must not leave a pool thread (it would end the process): it fails the exchange.
    Outcome perform_caught(const HttpRequest& request, Clock::time_point deadline) {
        try {
            return perform(request, deadline);
        } catch (const std::exception& error) {
            return std::unexpected(HttpFailure{HttpFailure::Stage::Send, error.what()});
        }
    }

    // The user's proxy for a request, taken apart. WinHTTP speaks to HTTP proxies only.
    struct NamedProxy {
        std::wstring address;  // host:port
        std::wstring user;
        std::wstring password;
    };
    static Result<NamedProxy> parse_named_proxy(std::string_view proxy) {
        std::string_view rest = proxy;
        if (rest.starts_with("http://")) {
            rest.remove_prefix(7);
        } else {
            return fail("this proxy kind is not available on Windows; name an http:// proxy");
        }
        if (rest.ends_with('/')) rest.remove_suffix(1);
        NamedProxy named;
        if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
            const std::string_view credentials = rest.substr(0, at);
            const auto colon = credentials.find(':');
            named.user = widen(credentials.substr(0, colon));
            if (colon != std::string_view::npos) named.password = widen(credentials.substr(colon + 1));
            rest.remove_prefix(at + 1);
        }
        named.address = widen(rest);
        return named;
    }

    static DWORD response_status(HINTERNET h) {
        DWORD status = 0;
        DWORD status_size = sizeof status;
        WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &status_size, WINHTTP_NO_HEADER_INDEX);
        return status;
    }

    // The strongest login scheme a proxy's 407 offers that a user name and password can answer.
    static DWORD proxy_scheme(HINTERNET h) {
        DWORD supported = 0, first = 0, auth_target = 0;
        if (!WinHttpQueryAuthSchemes(h, &supported, &first, &auth_target)) return 0;
        for (const DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                                   WINHTTP_AUTH_SCHEME_BASIC}) {
            if (supported & scheme) return scheme;
        }
        return 0;
    }

    // A session that sends everything through `address`, one per proxy, opened on first use and
    // never closed, like the process's own session (and for the same reason).
    static HINTERNET proxied_session(const std::wstring& address) {
        static std::mutex mutex;
        static std::vector<std::pair<std::wstring, HINTERNET>> sessions;
        std::lock_guard lock(mutex);
        for (const auto& [known, session] : sessions) {
            if (known == address) return session;
        }
        if (sessions.size() >= 8) return nullptr;  // the settings name one; a few are plenty
        HINTERNET opened =
            WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, address.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
        if (opened) sessions.emplace_back(address, opened);
        return opened;
    }

    Outcome perform(const HttpRequest& request, Clock::time_point deadline) {
        const auto started = Clock::now();
        const auto send_failure = [](std::string text) {
            return std::unexpected(HttpFailure{HttpFailure::Stage::Send, std::move(text)});
        };
        const auto unsent = [](std::string text) {
            return std::unexpected(HttpFailure{HttpFailure::Stage::Send, std::move(text), false});
        };
        if (stopping_) return unsent("client is shutting down");
        if (deadline <= started) return unsent("request timed out before it was sent");
        std::string error;
        auto target = crack(request.url, error);
        if (!target) return unsent(error);

        HINTERNET session = session_;
        std::optional<NamedProxy> named;
        if (!request.proxy.empty()) {
            auto parsed = parse_named_proxy(request.proxy);
            if (!parsed) return unsent(parsed.error());
            named = std::move(*parsed);
            session = proxied_session(named->address);
            if (!session) {
                return unsent("the proxy cannot be used: " + fs::system_error_text(static_cast<int>(GetLastError())));
            }
        }
        InternetHandle connection(WinHttpConnect(session, target->host.c_str(), target->port, 0));
        if (!connection) return unsent(failure_text(GetLastError(), *target, started, 0));
        const std::wstring method = widen(request.method);
        InternetHandle handle(WinHttpOpenRequest(connection.get(), method.c_str(), target->path.c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 target->secure ? WINHTTP_FLAG_SECURE : 0));
        if (!handle) return unsent(failure_text(GetLastError(), *target, started, 0));
        HINTERNET h = handle.get();

        DWORD redirects = 10;
        WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
        // Without keep-alive the request neither takes a pooled connection nor leaves one, so
        // WinHTTP has no stale connection to resend it over (see HttpClient).
        if (request.method != "GET") {
            DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
            if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive)) {
                return unsent(failure_text(GetLastError(), *target, started, 0));
            }
        }

        const int connect_ms = std::min(limit_ms(deadline), static_cast<int>(options_.connect_limit.count()));
        WinHttpSetTimeouts(h, connect_ms, connect_ms, limit_ms(deadline), limit_ms(deadline));
        // Waiting for the response head has a limit of its own (90 s unless set).
        DWORD head_ms = static_cast<DWORD>(limit_ms(deadline));
        WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof head_ms);

        std::wstring headers;
        for (const auto& [name, value] : request.headers) headers += widen(name + ": " + value + "\r\n");
        const DWORD body_size = static_cast<DWORD>(request.body.size());
        const auto send = [&] {
            return WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                      static_cast<DWORD>(headers.size()),
                                      body_size ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                                      body_size, body_size, 0);
        };
        if (!send()) {
            const DWORD code = GetLastError();
            // No connection, or no agreement on TLS: nothing reached the server.
            const bool unsent = code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
                                code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR ||
                                code == ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED;
            return std::unexpected(HttpFailure{HttpFailure::Stage::Send, failure_text(code, *target, started, 0), !unsent});
        }
        if (!WinHttpReceiveResponse(h, nullptr)) return send_failure(failure_text(GetLastError(), *target, started, 0));
        DWORD status = response_status(h);
        // A proxy that asks for a login gets the one the setting names, once, in the strongest
        // scheme it offers; the request then goes again. Its second 407 is the answer.
        if (status == 407 && named && !named->user.empty()) {
            if (const DWORD scheme = proxy_scheme(h); scheme != 0 &&
                WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, scheme, named->user.c_str(),
                                      named->password.c_str(), nullptr)) {
                if (!send() || !WinHttpReceiveResponse(h, nullptr)) {
                    return send_failure(failure_text(GetLastError(), *target, started, 0));
                }
                status = response_status(h);
            }
        }

        HttpResponse response{static_cast<unsigned>(status), {}, {}};
        for (const auto& name : request.read_headers) {
            wchar_t value[512];
            DWORD value_size = sizeof value;
            const std::wstring wide_name = widen(name);
            if (WinHttpQueryHeaders(h, WINHTTP_QUERY_CUSTOM, wide_name.c_str(), value, &value_size,
                                    WINHTTP_NO_HEADER_INDEX)) {
                response.headers.emplace_back(name, narrow(std::wstring_view(value, value_size / sizeof(wchar_t))));
            }
        }
        char chunk[16384];
        for (;;) {
            if (stopping_) return std::unexpected(HttpFailure{HttpFailure::Stage::BodyRead, "client is shutting down"});
            // Each read may wait only for what is left of the whole exchange's time.
            if (Clock::now() >= deadline) {
                return std::unexpected(HttpFailure{HttpFailure::Stage::BodyRead,
                                                   failure_text(ERROR_WINHTTP_TIMEOUT, *target, started, response.body.size())});
            }
            WinHttpSetTimeouts(h, connect_ms, connect_ms, limit_ms(deadline), limit_ms(deadline));
            DWORD read = 0;
            if (!WinHttpReadData(h, chunk, sizeof chunk, &read)) {
                const DWORD code = GetLastError();
                return std::unexpected(
                    HttpFailure{HttpFailure::Stage::BodyRead, failure_text(code, *target, started, response.body.size())});
            }
            if (read == 0) break;
            if (read > request.max_body_bytes - response.body.size()) {
                return std::unexpected(
                    HttpFailure{HttpFailure::Stage::BodyRead, body_too_large_text(request.max_body_bytes)});
            }
            response.body.append(chunk, read);
        }
        return response;
    }

    HINTERNET session_;  // the process's, never closed
    HttpClientOptions options_;
    std::atomic<bool> stopping_{false};
    asio::thread_pool pool_{pool_threads};
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
    // One WinHTTP session for the whole process, opened on first use and never closed: clients
    // may come and go, and a closed session can still be reached by the system's own threads
    // that tidy idle pooled connections.
    static const HINTERNET session = [] {
        // No user agent of our own; the system's proxy settings apply. A custom authority file
        // is not a WinHTTP notion: tests add their authority to the user's store instead.
        HINTERNET opened = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0);
        if (!opened) {
            opened = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
        }
        return opened;
    }();
    if (!session) return fail(fmt::format("HTTP client build error: WinHttpOpen failed (os error {})", GetLastError()));
    return std::shared_ptr<HttpClient>(std::make_shared<WinHttpClient>(session, options));
}

}  // namespace wrenlet
