#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace wrenlet {

// What a failed Last.fm request means for whoever sent it. Last.fm says why in the code of its
// error object, whatever the HTTP status it came with; without one, the status and the kind of
// transport failure decide.
enum class LastfmFailureKind {
    transient,          // network, 5xx, codes 8, 11, 16, 29, an answer that is not Last.fm's: later
    network_refused,    // 403 from the host without a Last.fm error: this network is turned away
    session_ended,      // code 9: the session key was revoked or has expired
    login_refused,      // code 4: wrong user name or password
    api_key_refused,    // codes 10, 26: the API key is invalid or suspended
    refused,            // codes 6, 7: Last.fm will not take what the request carries (the plays)
    bad_signature,      // code 13: the request's signature, not its plays: later, plays kept
    proxy_login,        // 407: a proxy on the way wants a login
    unexpected_answer,  // another 4xx, or an error code Last.fm does not document for this
};

struct LastfmFailure {
    std::string text;  // the error text that is logged, exactly as before
    LastfmFailureKind kind = LastfmFailureKind::transient;
    std::optional<std::int64_t> code;  // Last.fm's error code, when its answer carried one
    unsigned status = 0;               // the HTTP status of the answer, 0 without one
    // Whether Last.fm may have acted on the request although no answer says so: the exchange
    // broke after the request went out, or a gateway answered in its place.
    bool maybe_done = false;

    // A failure made here, before or instead of a request.
    static LastfmFailure local(std::string text, LastfmFailureKind kind = LastfmFailureKind::refused) {
        return LastfmFailure{std::move(text), kind, std::nullopt};
    }
};

template <class T>
using LastfmResult = std::expected<T, LastfmFailure>;

inline std::unexpected<LastfmFailure> lastfm_fail(LastfmFailure failure) {
    return std::unexpected<LastfmFailure>(std::move(failure));
}

// The kind an error code names.
LastfmFailureKind kind_of_error_code(std::int64_t code);

// The kind of an answer without a Last.fm error object, by its HTTP status.
LastfmFailureKind kind_of_status(unsigned status);

// Whether a failure of `kind` holds up every request for a while (the link backs off) rather
// than stopping until the user acts or refusing what was sent.
bool backs_off(LastfmFailureKind kind);

// How the tray names the answer that made the link back off ("HTTP 404", "error 2").
std::string answer_name(const LastfmFailure& failure);

}  // namespace wrenlet
