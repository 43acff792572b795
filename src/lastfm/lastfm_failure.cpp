#include "lastfm/lastfm_failure.hpp"

#include <string>

namespace wrenlet {

LastfmFailureKind kind_of_error_code(std::int64_t code) {
    switch (code) {
        case 4:
            return LastfmFailureKind::login_refused;
        case 9:
            return LastfmFailureKind::session_ended;
        case 10:
        case 26:
            return LastfmFailureKind::api_key_refused;
        case 8:   // operation failed: the back end stumbled
        case 11:  // service offline
        case 16:  // temporarily unavailable
        case 29:  // rate limit exceeded
            return LastfmFailureKind::transient;
        case 6:  // invalid parameters: what the plays carry
        case 7:  // invalid resource
            return LastfmFailureKind::refused;
        case 13:  // invalid method signature: our secret or our arithmetic, never a play's fault
            return LastfmFailureKind::bad_signature;
        default:  // 2, 3, 5 (the service, method or format) and codes it never documented
            return LastfmFailureKind::unexpected_answer;
    }
}

LastfmFailureKind kind_of_status(unsigned status) {
    if (status == 403) return LastfmFailureKind::network_refused;
    if (status == 407) return LastfmFailureKind::proxy_login;
    // Timeouts and rate limits pass; any other 4xx without Last.fm's own error object comes from
    // something in the way (a wrong API root, a captive portal, a proxy): about the request or
    // the way there, never about the plays it carried.
    if (status >= 400 && status <= 499 && status != 408 && status != 429) return LastfmFailureKind::unexpected_answer;
    return LastfmFailureKind::transient;
}

bool backs_off(LastfmFailureKind kind) {
    switch (kind) {
        case LastfmFailureKind::transient:
        case LastfmFailureKind::network_refused:
        case LastfmFailureKind::bad_signature:
        case LastfmFailureKind::proxy_login:
        case LastfmFailureKind::unexpected_answer:
            return true;
        default:
            return false;
    }
}

std::string answer_name(const LastfmFailure& failure) {
    if (failure.code) return "error " + std::to_string(*failure.code);
    if (failure.status != 0) return "HTTP " + std::to_string(failure.status);
    return "no answer";
}

}  // namespace wrenlet
