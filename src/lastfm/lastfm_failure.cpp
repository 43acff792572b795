#include "lastfm/lastfm_failure.hpp"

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
        default:  // 6 invalid parameters, 13 invalid signature, and whatever else it will not take
            return LastfmFailureKind::refused;
    }
}

LastfmFailureKind kind_of_status(unsigned status) {
    if (status == 403) return LastfmFailureKind::network_refused;
    // Timeouts, rate limits and authentication at a proxy are about the way there, not the play.
    if (status >= 400 && status <= 499 && status != 401 && status != 407 && status != 408 && status != 429) {
        return LastfmFailureKind::refused;
    }
    return LastfmFailureKind::transient;
}

}  // namespace wrenlet
