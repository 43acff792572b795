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
    transient,        // network, 5xx, codes 8, 11, 16, 29, an answer that is not Last.fm's: later
    network_refused,  // 403 from the host without a Last.fm error: this network is turned away
    session_ended,    // code 9: the session key was revoked or has expired
    login_refused,    // code 4: wrong user name or password
    api_key_refused,  // codes 10, 26: the API key is invalid or suspended
    refused,          // codes 6, 13 and other 4xx answers: Last.fm will not take this request
};

struct LastfmFailure {
    std::string text;  // the error text that is logged, exactly as before
    LastfmFailureKind kind = LastfmFailureKind::transient;
    std::optional<std::int64_t> code;  // Last.fm's error code, when its answer carried one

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

}  // namespace wrenlet
