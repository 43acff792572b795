// libcurl behind the awaitable client interface.
//
// Each exchange runs as one blocking curl_easy_perform on a small dedicated thread pool and
// resumes the awaiting coroutine on its own executor, so no io_context thread ever blocks on
// the network. The exchanges are few (a scrobble, a session request, a cover now and then), so
// a pool is simpler than driving curl's multi interface from Asio and costs nothing that
// matters. All handles share one connection cache, DNS cache and TLS session cache.
#include <curl/curl.h>

#include <array>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "net/http_client.hpp"
#include "net/system_proxy.hpp"
#include "util/offload.hpp"

namespace wrenlet {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<HttpResponse, HttpFailure>;
using Clock = std::chrono::steady_clock;

constexpr int pool_threads = 4;

struct EasyHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

struct Transfer {
    std::string body;
    std::size_t max_body = 0;
    bool head_received = false;
    bool too_large = false;
    const std::atomic<bool>* stopping = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (bytes > transfer.max_body - transfer.body.size()) {
        transfer.too_large = true;
        return 0;  // ends the transfer
    }
    transfer.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string_view line(data, size * count);
    // The empty line ends a response head.
    if (line == "\r\n" || line == "\n") static_cast<Transfer*>(user)->head_received = true;
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stopping->load() ? 1 : 0;
}

class CurlHttpClient final : public HttpClient, public std::enable_shared_from_this<CurlHttpClient> {
public:
    CurlHttpClient(CURLSH* share, HttpClientOptions options)
        : share_(share), options_(std::move(options)) {
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock_shared);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock_shared);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~CurlHttpClient() override {
        shutdown();
        curl_share_cleanup(share_);
    }

    void shutdown() override {
        // Running transfers notice this in their progress callback and end at once.
        stopping_ = true;
        pool_.join();
    }

    asio::awaitable<Outcome> send(HttpRequest request) override {
        const auto limit = std::min(request.time_limit.value_or(options_.total_limit), options_.total_limit);
        const auto deadline = Clock::now() + limit;
        // The awaiting coroutine keeps the client alive; the pool task must not own it, or the
        // last release could run the destructor (which joins the pool) on a pool thread. The
        // request stays in this frame until the exchange is over.
        auto self = shared_from_this();
        auto exchange = [this, deadline, &request] { return perform_caught(request, deadline); };
        auto done = run_on_pool(pool_, std::move(exchange));
        co_return co_await std::move(done);
    }

private:
    static void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlHttpClient*>(user)->share_locks_[static_cast<std::size_t>(data) % lock_slots].lock();
    }
    static void unlock_shared(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlHttpClient*>(user)->share_locks_[static_cast<std::size_t>(data) % lock_slots].unlock();
    }

    // An exception must not leave a pool thread (it would end the process): it fails the exchange.
    Outcome perform_caught(const HttpRequest& request, Clock::time_point deadline) {
        try {
            return perform(request, deadline);
        } catch (const std::exception& error) {
            return std::unexpected(HttpFailure{HttpFailure::Stage::Send, error.what()});
        }
    }

    Outcome perform(const HttpRequest& request, Clock::time_point deadline) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (stopping_) return std::unexpected(HttpFailure{HttpFailure::Stage::Send, "client is shutting down", false});
        if (remaining.count() <= 0) {
            return std::unexpected(
                HttpFailure{HttpFailure::Stage::Send, "request timed out before it was sent", false});
        }
        EasyHandle easy;
        if (!easy.handle) {
            return std::unexpected(HttpFailure{HttpFailure::Stage::Send, "cannot create a transfer", false});
        }
        CURL* h = easy.handle;
        Transfer transfer;
        transfer.stopping = &stopping_;
        transfer.max_body = request.max_body_bytes;
        char error_text[CURL_ERROR_SIZE] = {};

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_SHARE, share_);
        // Addresses can come from outside (cover URLs): never let them pick another protocol.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(remaining, options_.connect_limit).count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
        if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
        // The user's proxy for this request, else the desktop's settings for the address; when
        // the desktop has none to give, libcurl reads the environment (https_proxy, no_proxy).
        const std::optional<std::string> proxy =
            request.proxy.empty() ? system_proxy_for(request.url) : std::optional<std::string>(request.proxy);
        if (proxy) {
            curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
            // A proxy named for this request is used for every address, local ones included.
            curl_easy_setopt(h, CURLOPT_NOPROXY, "");
        }

        // libcurl resends a request whose kept connection died before any answer byte; on a
        // fresh connection it never does (see HttpClient). The connection may serve later GETs.
        if (request.method != "GET") curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        if (request.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            // Send the body straight away instead of waiting for "100 Continue".
            easy.headers = curl_slist_append(easy.headers, "Expect:");
        } else if (request.method != "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        for (const auto& [name, value] : request.headers) {
            easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
        }
        if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

        const CURLcode result = curl_easy_perform(h);
        if (transfer.too_large) {
            return std::unexpected(HttpFailure{HttpFailure::Stage::BodyRead, body_too_large_text(request.max_body_bytes)});
        }
        if (result != CURLE_OK) {
            std::string message = error_text[0] ? error_text : curl_easy_strerror(result);
            const auto stage = transfer.head_received ? HttpFailure::Stage::BodyRead : HttpFailure::Stage::Send;
            // Without a moment at which the transfer began, the connection (and its TLS
            // handshake) never completed: the server cannot have seen the request.
            curl_off_t began = 0;
            const bool sent = curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &began) != CURLE_OK || began > 0;
            return std::unexpected(HttpFailure{stage, std::move(message), sent});
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        HttpResponse response{static_cast<unsigned>(status), std::move(transfer.body), {}};
        for (const auto& name : request.read_headers) {
            curl_header* found = nullptr;
            // -1: the last request of a redirect chain, whose answer this is.
            if (curl_easy_header(h, name.c_str(), 0, CURLH_HEADER, -1, &found) == CURLHE_OK && found) {
                response.headers.emplace_back(name, found->value);
            }
        }
        return response;
    }

    static constexpr std::size_t lock_slots = 8;
    CURLSH* share_;
    HttpClientOptions options_;
    std::array<std::mutex, lock_slots> share_locks_;
    std::atomic<bool> stopping_{false};
    asio::thread_pool pool_{pool_threads};
};

}  // namespace

Result<std::shared_ptr<HttpClient>> make_http_client(const HttpClientOptions& options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return fail(std::string("HTTP client build error: ") + curl_easy_strerror(global));
    CURLSH* share = curl_share_init();
    if (!share) return fail("HTTP client build error: cannot create the shared connection cache");
    return std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>(share, options));
}

}  // namespace wrenlet
