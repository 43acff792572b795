#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "listenbrainz/listenbrainz_api.hpp"
#include "plays/pending_store.hpp"
#include "state/listenbrainz_row.hpp"
#include "util/async_mutex.hpp"
#include "util/coalesced_runs.hpp"
#include "util/latest_only.hpp"

namespace wrenlet {

// The link to ListenBrainz.
struct ListenbrainzStatus {
    std::string token;          // empty: the target is off
    std::string checked_token;  // the token the last answer to validate-token was about
    std::string user_name;      // whom the token names, once checked
    bool signed_out = false;    // ListenBrainz refused the token: nothing goes until it changes
    bool signed_out_told = false;
    bool connected = false;
    std::uint32_t backoff_failures = 0;   // transient failures in a row
    std::int64_t retry_at_steady_ms = 0;  // no request before this (steady clock)
    std::optional<std::string> last_error;
    std::optional<std::string> last_error_words;  // the same for the user, in their language
};

inline ListenbrainzStatus make_listenbrainz_status(std::string token) {
    ListenbrainzStatus status;
    status.token = std::move(token);
    return status;
}

// The play that has just started, for ListenBrainz's "playing now".
struct ListenNowPlaying {
    PendingScrobble play;
    std::optional<std::string> origin_url;
};

// Handles for the ListenBrainz target, shared like the rest of the state.
struct ListenbrainzHandles {
    ListenbrainzApi api;
    std::shared_ptr<PendingStore> store;
    std::shared_ptr<Guarded<ListenbrainzStatus>> status = std::make_shared<Guarded<ListenbrainzStatus>>();
    // Mirrors whether a token is set, for the checks that cannot wait for the status lock.
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CoalescedRuns> historical_runs = std::make_shared<CoalescedRuns>();
    std::shared_ptr<ListenbrainzRowReporter> row = std::make_shared<ListenbrainzRowReporter>(nullptr);
    std::shared_ptr<LatestOnly<ListenNowPlaying>> now_playing = std::make_shared<LatestOnly<ListenNowPlaying>>();
};

}  // namespace wrenlet
