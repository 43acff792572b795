#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listenbrainz/listen_payload.hpp"
#include "net/http_client.hpp"
#include "util/shared_text.hpp"

namespace wrenlet {

// Where ListenBrainz calls go: the shared HTTP client, the API root and the user's proxy.
struct ListenbrainzApi {
    ListenbrainzApi() = default;
    ListenbrainzApi(std::shared_ptr<HttpClient> http, std::string api_root, std::shared_ptr<SharedText> user_proxy)
        : client(std::move(http)), root(std::move(api_root)), proxy(std::move(user_proxy)) {}

    std::shared_ptr<HttpClient> client;
    std::string root;  // ends with "/"
    // The user's proxy, shared with Last.fm's (empty: the system's settings).
    std::shared_ptr<SharedText> proxy = std::make_shared<SharedText>();
};

// The API root of this build, or WRENLET_LISTENBRAINZ_API_ROOT when that is set (a
// self-hosted ListenBrainz-compatible server, or a stand-in in tests); always ends with "/".
std::string listenbrainz_api_root();

// What a failed ListenBrainz request means for whoever sent it.
enum class ListenbrainzFailureKind {
    transient,     // network, 5xx, an answer that is not ListenBrainz's: later, with backoff
    rate_limited,  // 429: later, once the limit's window has passed
    signed_out,    // 401: the token is not (or no longer) valid
    refused,       // 400, 413: the listens themselves are refused
};

struct ListenbrainzFailure {
    std::string text;
    ListenbrainzFailureKind kind = ListenbrainzFailureKind::transient;
    std::optional<std::int64_t> wait_seconds;  // from X-RateLimit-Reset-In, with a 429
};

template <class T>
using ListenbrainzResult = std::expected<T, ListenbrainzFailure>;

// The account a token belongs to; `valid` false when ListenBrainz does not know the token.
struct TokenCheck {
    bool valid = false;
    std::string user_name;
};

// GET 1/validate-token.
boost::asio::awaitable<ListenbrainzResult<TokenCheck>> validate_token(const ListenbrainzApi& api,
                                                                      const std::string& token);

// POST 1/submit-listens. Returns ListenBrainz's answer, compact, for the log.
boost::asio::awaitable<ListenbrainzResult<std::string>> submit_listens(const ListenbrainzApi& api,
                                                                       const std::string& token, ListenType type,
                                                                       const std::vector<PendingScrobble>& plays,
                                                                       const ListenContext& context);

}  // namespace wrenlet
