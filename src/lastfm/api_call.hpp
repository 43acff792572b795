#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

#include "config/app_config.hpp"
#include "lastfm/lastfm_failure.hpp"
#include "net/http_client.hpp"
#include "util/shared_text.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Request parameters, ordered by key bytes: the order of both the signature and the form body.
using LastfmParams = std::map<std::string, std::string>;

// Where Last.fm calls go and through which client.
struct LastfmApi {
    LastfmApi() = default;
    LastfmApi(std::shared_ptr<HttpClient> http, std::string api_root, std::string user_proxy)
        : client(std::move(http)), root(std::move(api_root)), proxy(std::make_shared<SharedText>(std::move(user_proxy))) {}

    std::shared_ptr<HttpClient> client;
    std::string root;
    // The user's proxy for Last.fm (and ListenBrainz); empty: the system's settings. Shared by
    // every copy, so a change from the window reaches every later request.
    std::shared_ptr<SharedText> proxy = std::make_shared<SharedText>();
};

// The API root of this build, or WRENLET_LASTFM_API_ROOT when that is set (a Last.fm-compatible
// service, or a local stand-in in tests).
std::string lastfm_api_root();

// "api_sig" for the parameters: MD5 over every key and value in order (except format, callback
// and api_sig), then the secret.
std::string sign_params(const LastfmParams& params, std::string_view secret);

// application/x-www-form-urlencoded, as browsers encode forms.
std::string form_urlencode(const LastfmParams& params);

// Real Last.fm answers are a few kilobytes; a longer one is refused rather than read.
inline constexpr std::size_t max_answer_bytes = 1u << 20;

// One signed form post (a signed GET with the parameters in the address when `read_only`: the
// methods that only read). A JSON answer without an "error" member is the result; every other
// outcome is one error text with what it means for the sender.
boost::asio::awaitable<LastfmResult<nlohmann::json>> lastfm_call(const LastfmApi& api, LastfmConfig config,
                                                                 LastfmParams params, bool read_only = false);

// A whole number as Last.fm writes it: a JSON number or the digits in a string ("1700000000").
std::optional<std::int64_t> lastfm_integer(const nlohmann::json& value);

// Compact JSON, members in key order: how a Last.fm answer is written into any text, at most
// a few hundred bytes of it.
std::string compact_json(const nlohmann::json& value);

}  // namespace wrenlet
