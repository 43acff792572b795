/*
 * Builds signed Last.fm requests, sends them and sorts the outcome into a JSON answer or a
 * classified failure. lastfm_call is the entry point: it remembers the secrets, lets unmasked_call
 * do the work, and masks those secrets in any error text. unmasked_call signs the parameters,
 * encodes them into the address or the body, and then checks transport, HTTP status, JSON syntax
 * and Last.fm's own error object in that order. Each failure also records whether the request may
 * have taken effect despite the error.
 */
#include "lastfm/api_call.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "config/build_settings.hpp"
#include "net/reason_phrase.hpp"
#include "util/json_reader.hpp"
#include "util/md5.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// The reader's own description, without the library's "[json.exception...] " tag.
std::string parse_error_text(const nlohmann::json::parse_error& error) {
    std::string message = error.what();
    if (const auto close = message.find("] "); message.starts_with("[") && close != std::string::npos) {
        message.erase(0, close + 2);
    }
    return message;
}

std::string error_code_text(const nlohmann::json& code) {
    // nlohmann's is_number_integer() is true for unsigned numbers too, so signed ones need both
    // tests. Codes above the signed 64-bit maximum end up in compact_json, like every other kind
    // of value.
    if (code.is_number_integer() && !code.is_number_unsigned()) return std::to_string(code.get<std::int64_t>());
    if (code.is_number_unsigned() &&
        code.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::to_string(code.get<std::uint64_t>());
    }
    if (code.is_string()) return code.get<std::string>();
    return compact_json(code);
}

}  // namespace

std::string lastfm_api_root() {
    // A variable set to nothing counts as unset.
    if (const char* root = std::getenv("WRENLET_LASTFM_API_ROOT"); root && *root) return root;
    return build::lastfm_api_root;
}

std::string compact_json(const nlohmann::json& value) {
    // Indent -1 keeps the output on one line, and the replace handler substitutes invalid UTF-8,
    // where the default would throw while an error text is being put together.
    return text::excerpt(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string sign_params(const LastfmParams& params, std::string_view secret) {
    std::string material;
    for (const auto& [key, value] : params) {
        // With api_key=k, format=json, method=m and the secret "s", the hashed text is
        // "api_keykmethodms": no separators, and format left out.
        if (key == "format" || key == "callback" || key == "api_sig") continue;
        material += key;
        material += value;
    }
    material += secret;
    return md5_hex(material);
}

std::string form_urlencode(const LastfmParams& params) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto encode = [](std::string& out, std::string_view text) {
        // The bytes are read as unsigned so that c >> 4 stays between 0 and 15 as an index into
        // hex. UTF-8 is escaped byte by byte: "a b&é" becomes "a+b%26%C3%A9".
        for (const unsigned char c : text) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                c == '-' || c == '.' || c == '_') {
                out.push_back(static_cast<char>(c));
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
    };
    std::string body;
    for (const auto& [key, value] : params) {
        if (!body.empty()) body.push_back('&');
        encode(body, key);
        body.push_back('=');
        encode(body, value);
    }
    return body;
}

std::optional<std::int64_t> lastfm_integer(const nlohmann::json& code) {
    if (code.is_number_integer() && !code.is_number_unsigned()) return code.get<std::int64_t>();
    // Unsigned values that do not fit the signed result are not converted and end as nullopt.
    if (code.is_number_unsigned() &&
        code.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(code.get<std::uint64_t>());
    }
    if (code.is_string()) {
        const auto& digits = code.get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole string has to be the number: "29" gives 29, while "29 ", "29a" and an empty
        // string give nullopt. A number too large for 64 bits sets ec and is refused as well.
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return value;
    }
    return std::nullopt;
}

namespace {

boost::asio::awaitable<LastfmResult<nlohmann::json>> unmasked_call(const LastfmApi& api, LastfmConfig config,
                                                                   LastfmParams params, bool read_only) {
    // The signature has to cover every parameter sent except those sign_params skips, so any new
    // parameter must be added before this line. The secret is trimmed first, since stray blanks
    // around it would change the hash.
    params["api_sig"] = sign_params(params, text::trim(config.api_secret));
    params["format"] = "json";

    HttpRequest request;
    if (read_only) {
        request.method = "GET";
        // A root that already has a query is continued with "&" instead of starting a second one.
        request.url = api.root + (api.root.find('?') == std::string::npos ? "?" : "&") + form_urlencode(params);
    } else {
        request.method = "POST";
        request.url = api.root;
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.body = form_urlencode(params);
    }
    request.max_body_bytes = max_answer_bytes;
    // Read from the shared text for each request, so a proxy changed in the meantime applies from
    // the next call on.
    request.proxy = api.proxy->get();
    auto exchange = co_await api.client->send(std::move(request));
    if (!exchange) {
        const auto& failure = exchange.error();
        LastfmFailure broken = LastfmFailure::local(
            (failure.stage == HttpFailure::Stage::Send ? "HTTP send error: " : "HTTP body read error: ") +
                failure.message,
            LastfmFailureKind::transient);
        // Once the request has gone out, the server may have acted on it even though no usable
        // answer arrived.
        broken.maybe_done = failure.request_sent;
        co_return lastfm_fail(std::move(broken));
    }
    // Everything below parses and quotes this converted copy, so stray bytes in a proxy's page do
    // not reach the error texts.
    const std::string body = text::to_utf8_lossy(exchange->body);
    const unsigned status = exchange->status;
    if (status < 200 || status > 299) {
        const auto phrase = reason_phrase(status);
        LastfmFailure failure{fmt::format("HTTP {:03} {}: {}", status, phrase ? *phrase : "<unknown status code>",
                                          text::excerpt(body)),
                              kind_of_status(status), std::nullopt, status,
                              // A gateway's error or a crash may stand for an answer Last.fm never
                              // got out; "unavailable" (503) turns the request away before it.
                              status == 500 || status == 502 || status == 504};
        // Last.fm sends some of its errors (9, an ended session, among them) with a 4xx status:
        // its error object says what happened, not the status.
        if (json::parse(body)) {
            // With exceptions off, a failed parse gives a discarded value, which is not an object,
            // so the classification by status stays.
            const auto answer = nlohmann::json::parse(body, nullptr, false);
            if (answer.is_object() && answer.contains("error")) {
                if (auto code = lastfm_integer(answer["error"])) {
                    // Last.fm's code overrides the guess from the status. A 403 with error 9
                    // changes from network_refused to session_ended, and a 500 with error 8 is no
                    // longer maybe done, because the error object is itself a definite answer.
                    failure.code = code;
                    failure.kind = kind_of_error_code(*code);
                    failure.maybe_done = false;
                }
            }
        }
        co_return lastfm_fail(std::move(failure));
    }

    // Read with the same depth-limited reader as request bodies first: an answer nested deeper
    // than any real one is refused here instead of exhausting the stack when written back.
    if (auto checked = json::parse(body); !checked) {
        LastfmFailure unreadable = LastfmFailure::local(
            fmt::format("JSON parse error: {}; body={}", checked.error(), text::excerpt(body)),
            LastfmFailureKind::transient);
        unreadable.status = status;
        // The status was a success and only the body is unreadable, so the call may well have been
        // carried out.
        unreadable.maybe_done = true;
        co_return lastfm_fail(std::move(unreadable));
    }
    nlohmann::json answer;
    try {
        // This second parse builds the value. It is a different reader with its own idea of valid
        // JSON, so its errors are caught and reported like those of the first.
        answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& error) {
        LastfmFailure unreadable = LastfmFailure::local(
            fmt::format("JSON parse error: {}; body={}", parse_error_text(error), text::excerpt(body)),
            LastfmFailureKind::transient);
        unreadable.status = status;
        unreadable.maybe_done = true;
        co_return lastfm_fail(std::move(unreadable));
    }
    if (answer.is_object() && answer.contains("error")) {
        // Both branches yield a temporary string, the first one as a copy, and binding it to the
        // const reference keeps it alive to the end of the block.
        const auto& message = answer.contains("message") && answer["message"].is_string()
                                  ? answer["message"].get_ref<const std::string&>()
                                  : std::string("Unknown Last.fm API error");
        const auto code = lastfm_integer(answer["error"]);
        // An error object under a success status is still a failure. If its code is not a whole
        // number, as with "abc", the text quotes it as it came, the code stays empty and the kind
        // is unexpected_answer.
        co_return lastfm_fail(LastfmFailure{fmt::format("Last.fm error {}: {}; body={}", error_code_text(answer["error"]),
                                                        text::excerpt(message), text::excerpt(body)),
                                            code ? kind_of_error_code(*code) : LastfmFailureKind::unexpected_answer,
                                            code, status});
    }
    co_return answer;
}

}  // namespace

// `api` is a reference that is used across suspensions, so the caller has to keep it alive until
// the call completes; config and params are the coroutine's own.
boost::asio::awaitable<LastfmResult<nlohmann::json>> lastfm_call(const LastfmApi& api, LastfmConfig config,
                                                                 LastfmParams params, bool read_only) {
    // What the request carried that is secret never comes back in an error text, however the
    // answer (or a proxy's page) quoted it.
    const auto param = [&params](const char* name) -> std::string {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    };
    // These copies have to be made before the next call, which moves both config and params away.
    const std::string session = param("sk"), password = param("password"), token = param("token");
    const std::string secret = config.api_secret, stored_session = config.session_key, stored_password = config.password;
    auto answer = co_await unmasked_call(api, std::move(config), std::move(params), read_only);
    if (!answer) {
        // Masks the values from the parameters as well as the stored ones, since a call may carry
        // a session or password that differs from the one in the config.
        answer.error().text = text::masked(std::move(answer.error().text),
                                           {session, password, token, secret, stored_session, stored_password});
    }
    co_return answer;
}

}  // namespace wrenlet
