/*
 * Talks to a ListenBrainz server: checks a token and submits listens. Both calls build their
 * request with request_for and send it through exchange, which wraps exchange_unmasked and takes
 * the token out of failure texts. exchange_unmasked turns transport errors and non-2xx statuses
 * into a ListenbrainzFailure whose kind tells the caller whether to wait, sign in again or give up
 * on the listens. A 2xx body comes back as text, and each caller interprets it.
 */
#include "listenbrainz/listenbrainz_api.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "net/reason_phrase.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// ListenBrainz answers with a few hundred bytes; anything far larger is not its answer.
constexpr std::size_t max_answer_bytes = 1u << 20;
constexpr std::chrono::seconds request_limit{30};
// Used twice, to ask for the header in request_for and to look it up after a 429, so both places
// have to share this name.
constexpr std::string_view reset_header = "X-RateLimit-Reset-In";

// Statuses not named here, 403 and 404 as well as 5xx, count as transient. The refused kind is
// provisional: exchange_unmasked takes it back when the body is not ListenBrainz's own error
// object.
ListenbrainzFailureKind kind_of_status(unsigned status) {
    if (status == 401) return ListenbrainzFailureKind::signed_out;
    if (status == 429) return ListenbrainzFailureKind::rate_limited;
    if (status == 400 || status == 413) return ListenbrainzFailureKind::refused;
    return ListenbrainzFailureKind::transient;
}

// The answer as parsed JSON, when it is JSON at all (read with the depth-limited reader first).
nlohmann::json parsed(const std::string& body) {
    // There are two forms of "not JSON": null when the first reader rejects the text, and a
    // discarded value when the second does, since its exceptions are turned off. is_object() is
    // false for both.
    if (!json::parse(body)) return nlohmann::json();
    return nlohmann::json::parse(body, nullptr, false);
}

// Accepts a whole, non-negative number with blanks around it: " 12 " gives 12, while "12.5", "-1"
// and an empty value give nothing.
std::optional<std::int64_t> whole_seconds(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string digits = text::trim(*value);
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || end != digits.data() + digits.size() || seconds < 0) return std::nullopt;
    return seconds;
}

HttpRequest request_for(const ListenbrainzApi& api, std::string method, std::string_view path,
                        const std::string& token) {
    HttpRequest request;
    request.method = std::move(method);
    // Plain concatenation, which relies on root ending with "/" and on path not starting with one.
    request.url = api.root + std::string(path);
    request.headers = {{"Authorization", "Token " + token}};
    request.time_limit = request_limit;
    request.max_body_bytes = max_answer_bytes;
    // Read from the shared text for each request, not remembered from an earlier one. api.proxy is
    // dereferenced without a check and must not be null.
    request.proxy = api.proxy->get();
    request.read_headers = {std::string(reset_header)};
    return request;
}

// The exchange's answer as text, or the failure it stands for.
boost::asio::awaitable<ListenbrainzResult<std::string>> exchange_unmasked(const ListenbrainzApi& api,
                                                                          HttpRequest request) {
    auto answer = co_await api.client->send(std::move(request));
    if (!answer) {
        const auto& failure = answer.error();
        // Both stages count as transient; just the wording tells them apart.
        co_return std::unexpected(ListenbrainzFailure{
            (failure.stage == HttpFailure::Stage::Send ? "HTTP send error: " : "HTTP body read error: ") +
                failure.message,
            ListenbrainzFailureKind::transient, std::nullopt});
    }
    // The body is made valid UTF-8 before it is parsed, excerpted or returned, so the later steps
    // need not deal with broken bytes.
    std::string body = text::to_utf8_lossy(answer->body);
    const unsigned status = answer->status;
    if (status >= 200 && status <= 299) co_return body;
    // ListenBrainz says what went wrong in {"code": ..., "error": "..."}.
    std::string said = text::excerpt(body);
    // Remembers whether the text came from an "error" string in a JSON object. That decides
    // further down whether a 400 or 413 may stand as a refusal of the listens.
    bool its_own = false;
    if (const auto error = parsed(body); error.is_object() && error.contains("error") && error["error"].is_string()) {
        said = text::excerpt(error["error"].get<std::string>());
        its_own = true;
    }
    const auto phrase = reason_phrase(status);
    ListenbrainzFailure failure{
        fmt::format("HTTP {:03} {}: {}", status, phrase ? *phrase : "<unknown status code>", said),
        kind_of_status(status), std::nullopt};
    // Only ListenBrainz's own error object speaks of the listens; a 400 page from a proxy or a
    // captive portal is about the way there, and the listens wait for the next try.
    if (failure.kind == ListenbrainzFailureKind::refused && !its_own) failure.kind = ListenbrainzFailureKind::transient;
    // wait_seconds stays empty when the header is missing or unreadable, so the caller needs a
    // waiting time of its own for that case.
    if (failure.kind == ListenbrainzFailureKind::rate_limited) {
        failure.wait_seconds = whole_seconds(answer->header(reset_header));
    }
    co_return std::unexpected(std::move(failure));
}

// The failure's text never holds the token, whatever the server or a proxy echoed.
boost::asio::awaitable<ListenbrainzResult<std::string>> exchange(const ListenbrainzApi& api, HttpRequest request,
                                                                 const std::string& token) {
    auto answer = co_await exchange_unmasked(api, std::move(request));
    // Masking sits in this wrapper so that it covers transport errors and HTTP errors alike. New
    // calls should go through here and not straight to exchange_unmasked.
    if (!answer) answer.error().text = text::masked(std::move(answer.error().text), {token});
    co_return answer;
}

}  // namespace

std::string listenbrainz_api_root() {
    std::string root = build::listenbrainz_api_root;
    // An empty variable counts as unset. The slash is added after this choice, so a root from
    // either source ends with one.
    if (const char* set = std::getenv("WRENLET_LISTENBRAINZ_API_ROOT"); set && *set) root = set;
    if (!root.ends_with('/')) root += '/';
    return root;
}

// Has three results: a known token, an unknown one (valid false, still a success) and a failure
// that says nothing about the token. api and token are references held across the await, so the
// caller must keep both alive until the coroutine finishes.
boost::asio::awaitable<ListenbrainzResult<TokenCheck>> validate_token(const ListenbrainzApi& api,
                                                                      const std::string& token) {
    auto answer = co_await exchange(api, request_for(api, "GET", "1/validate-token", token), token);
    if (!answer) {
        // Newer servers answer an unknown token with 401 rather than "valid": false.
        if (answer.error().kind == ListenbrainzFailureKind::signed_out) co_return TokenCheck{false, ""};
        co_return std::unexpected(std::move(answer.error()));
    }
    const auto check = parsed(*answer);
    // A 2xx answer without a boolean "valid", such as a web page, becomes a transient failure, so
    // it is not mistaken for a rejected token.
    if (!check.is_object() || !check.contains("valid") || !check["valid"].is_boolean()) {
        co_return std::unexpected(ListenbrainzFailure{"unexpected answer to validate-token: " + text::excerpt(*answer),
                                                      ListenbrainzFailureKind::transient, std::nullopt});
    }
    TokenCheck result{check["valid"].get<bool>(), ""};
    // The name is optional: a valid token without a string user_name still passes, with the name
    // left empty.
    if (result.valid && check.contains("user_name") && check["user_name"].is_string()) {
        result.user_name = check["user_name"].get<std::string>();
    }
    co_return result;
}

boost::asio::awaitable<ListenbrainzResult<std::string>> submit_listens(const ListenbrainzApi& api,
                                                                       const std::string& token, ListenType type,
                                                                       const std::vector<PendingScrobble>& plays,
                                                                       const ListenContext& context) {
    HttpRequest request = request_for(api, "POST", "1/submit-listens", token);
    // Appended to the list, because assigning the headers anew would lose the Authorization entry
    // request_for put there.
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = listens_payload(type, plays, context);
    auto answer = co_await exchange(api, std::move(request), token);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto said = parsed(*answer);
    // Any 2xx status means success, whatever the body says. JSON is dumped again to drop its line
    // breaks and indentation before it is shortened; a body that does not parse is excerpted as it
    // stands.
    co_return said.is_discarded() || said.is_null()
        ? text::excerpt(*answer)
        : text::excerpt(said.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace wrenlet
