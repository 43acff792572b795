#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "lastfm/api_call.hpp"
#include "lastfm/methods.hpp"
#include "popup/cover_cache.hpp"
#include "rules/rules_book.hpp"
#include "plays/pending_store.hpp"
#include "plays/play_history.hpp"
#include "state/known_extensions.hpp"
#include "state/timings.hpp"
#include "popup/popup_request.hpp"
#include "state/lastfm_row.hpp"
#include "state/listenbrainz_state.hpp"
#include "state/love_offer.hpp"
#include "util/async_mutex.hpp"
#include "util/clock.hpp"
#include "util/coalesced_runs.hpp"
#include "util/latest_only.hpp"
#include "util/send_gate.hpp"

namespace wrenlet {

// Reports whether the browser extension is connected; queues the value and returns at once.
using ExtensionStatusNotifier = std::function<void(bool)>;

// The play currently timed for a live scrobble.
struct ScrobbleTracker {
    std::optional<std::int64_t> last_failure_at;
    std::optional<std::string> current_key;
    std::optional<std::string> artist;
    std::optional<std::string> track;
    std::optional<std::string> album;
    std::optional<std::string> last_error_shown;
    std::int64_t started_at = 0;  // 0: nothing is tracked
    bool scrobbled = false;  // Last.fm's live send took the play
    bool listened = false;   // ListenBrainz's live send took the play
    // How long the play had run when the companion learnt of it (by the start the extension
    // sent), and when that was on the steady clock: the play's time goes on from there, so a
    // wall clock stepped meanwhile neither holds a play back nor sends it early.
    std::int64_t played_when_learned_ms = 0;
    std::int64_t learned_at_steady_ms = 0;
    std::optional<double> duration;       // seconds, as the extension sent it
    std::optional<std::string> page_url;  // the player page the play came from
};

// Starts timing a play that started at `started_at` (Unix seconds).
void start_timing(ScrobbleTracker& tracker, const Clock& clock, std::int64_t started_at);
// Whole seconds the tracked play has run, on the steady clock.
std::int64_t played_seconds(const ScrobbleTracker& tracker, const Clock& clock);

// What the server knows about the browser extension.
struct ExtensionPresence {
    std::optional<std::int64_t> last_seen_at;        // Unix seconds, as answered on /health
    std::optional<std::int64_t> last_seen_steady_ms;  // the same moment on the steady clock
    // The steady and boot clocks at the last heartbeat or check (the machine slept since when the
    // boot clock ran ahead), and the end of the grace a wake-up gives the extension.
    std::optional<std::int64_t> checked_steady_ms;
    std::optional<std::int64_t> checked_boot_ms;
    std::optional<std::int64_t> grace_until_steady_ms;
    std::optional<std::string> last_popup_key;
    std::optional<std::int64_t> changed_at;  // when `connected` last changed (Unix seconds)
    bool connected = false;
    bool popup_only = false;
    bool yandex_tab_open = false;
    bool metadata_active = false;
    bool reload_likely_needed = false;
    bool reload_prompted = false;
};

// Health of the link to Last.fm.
struct LastfmStatus {
    std::optional<std::int64_t> last_ok_at;
    std::optional<std::string> last_error;
    std::optional<std::string> last_error_words;  // the same for the user, in their language
    std::uint32_t consecutive_failures = 0;
    bool connected = false;
    bool outage_announced = false;
    // Stops that only the user can end (new credentials from the extension, a successful sign-in):
    bool session_ended = false;     // Last.fm ended the session; its key is forgotten
    bool password_refused = false;  // the stored password is not tried again
    bool api_key_refused = false;   // this build's API key is invalid or suspended
    // Until the next request that goes through:
    bool network_refused = false;   // the host answered 403 without a Last.fm error
    // What the last failed answer said about the request or the way there (a signature Last.fm
    // refuses, a proxy that wants a login, a page that is not Last.fm's), and its name.
    LastfmProblem answer_problem = LastfmProblem::none;
    std::string answer_detail;
    std::uint32_t backoff_failures = 0;   // transient failures in a row
    std::int64_t retry_at_steady_ms = 0;  // no request before this (steady clock)
    std::int64_t paused_until = 0;        // the daily limit: nothing sent before this (Unix seconds)
};

// Handles shared by every route handler and background task. Copying copies the handles, never
// the data behind them. Each lock is held only to copy or update a few fields.
struct SharedState {
    LastfmApi lastfm_api;  // the one HTTP client, and where Last.fm calls go
    std::shared_ptr<PendingStore> pending_store;
    std::shared_ptr<Guarded<LastfmConfig>> lastfm_config;
    std::shared_ptr<Guarded<std::optional<std::string>>> session_key;
    std::shared_ptr<Guarded<ScrobbleTracker>> scrobble_tracker;
    std::shared_ptr<Guarded<ExtensionPresence>> extension_presence;
    std::shared_ptr<Guarded<LastfmStatus>> lastfm_status;
    PopupLauncher popup_launcher;
    // Asks the desktop to open the window in the browser (a second start of the program asks
    // the running one so); empty where there is none. Returns at once.
    std::function<void()> open_window;
    ExtensionStatusNotifier status_notifier;
    std::shared_ptr<const Clock> clock;
    Timings timings;
    // Backlog passes asked for by historical plays: one at a time, however many plays arrive.
    std::shared_ptr<CoalescedRuns> historical_runs = std::make_shared<CoalescedRuns>();
    // Set while the stored credentials could not be read (the keyring was locked at start):
    // the watchdog reads them again until it can.
    std::shared_ptr<std::atomic<bool>> credentials_pending = std::make_shared<std::atomic<bool>>(false);
    // The "now playing" notice waiting to go to Last.fm; only the newest counts.
    std::shared_ptr<LatestOnly<NowPlaying>> now_playing = std::make_shared<LatestOnly<NowPlaying>>();
    // The tray's Last.fm line; told of every change to the link, the credentials and the store.
    std::shared_ptr<LastfmRowReporter> lastfm_row = std::make_shared<LastfmRowReporter>(nullptr);
    // Told of the track playing now, for the tray's love item; may be empty.
    LiveTrackNotifier live_track;
    // Spreads retries over time (0 to 1); tests pass a fixed value.
    std::function<double()> jitter;
    // The second target; off while it has no token.
    ListenbrainzHandles listenbrainz;
    // Closed as the program ends: no send starts after that, and the end waits briefly for
    // those on their way.
    std::shared_ptr<SendGate> send_gate = std::make_shared<SendGate>();
    // The user's edit and block rules, applied to every play at intake.
    std::shared_ptr<RulesBook> rules = std::make_shared<RulesBook>();
    // The covers the window shows, fetched by the companion rather than by the browser.
    std::shared_ptr<CoverCache> covers = std::make_shared<CoverCache>();
    // What became of each play, for the window; in memory only unless the program gives its file.
    std::shared_ptr<PlayHistory> history = std::make_shared<PlayHistory>();
    // Off while the user has switched Last.fm off: no request, no play queued for it.
    std::shared_ptr<std::atomic<bool>> lastfm_enabled = std::make_shared<std::atomic<bool>>(true);
    // Which browser extensions' requests are served (see KnownExtensions).
    std::shared_ptr<KnownExtensions> known_extensions = std::make_shared<KnownExtensions>();
    // Set while a Last.fm sign-in waits for the user's approval (one wait at a time).
    std::shared_ptr<std::atomic<bool>> lastfm_sign_in_waiting = std::make_shared<std::atomic<bool>>(false);
    // When a play counts, for both targets; the settings may change it while the program runs.
    std::shared_ptr<std::atomic<ScrobblePoint>> scrobble_point =
        std::make_shared<std::atomic<ScrobblePoint>>(ScrobblePoint::after_30s);
};

// Builds the state from a configuration as the server starts: the configuration normalised, a
// stored session key adopted (and the Last.fm link counted as up since now).
struct StateParts {
    LastfmApi lastfm_api;
    std::shared_ptr<PendingStore> pending_store;
    std::shared_ptr<const Clock> clock = system_clock();
    Timings timings{};
    bool credentials_pending = false;
    LastfmRowNotifier lastfm_row_notifier;
    std::function<double()> jitter;  // random when empty
    LiveTrackNotifier live_track_notifier;
    // ListenBrainz: its token (empty: off), API root, queue and tray line.
    std::string listenbrainz_token;
    std::string listenbrainz_api_root;
    std::shared_ptr<PendingStore> listen_store;
    ListenbrainzRowNotifier listenbrainz_row_notifier;
    std::shared_ptr<SendGate> send_gate{};  // a gate of its own when empty
    std::shared_ptr<PlayHistory> history{};  // in memory only when empty
    ScrobblePoint scrobble_point = ScrobblePoint::after_30s;
    bool scrobble_to_lastfm = true;
};
SharedState make_shared_state(const LastfmConfig& config, PopupLauncher launcher,
                              ExtensionStatusNotifier notifier, StateParts parts);

// Tells the tray's Last.fm line about the stored account. Called with the lock on
// `lastfm_config` held, whenever it changes.
void report_lastfm_account(const SharedState& state, const LastfmConfig& config);

// Records a sign of life from the extension; `via` names the route ("track", "popup-track",
// "ping"). On the change to connected it logs and tells the tray.
boost::asio::awaitable<void> mark_extension_seen(SharedState state, std::string via);

}  // namespace wrenlet
