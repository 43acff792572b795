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
#include "plays/pending_store.hpp"
#include "state/timings.hpp"
#include "popup/popup_request.hpp"
#include "state/lastfm_row.hpp"
#include "util/async_mutex.hpp"
#include "util/clock.hpp"
#include "util/coalesced_runs.hpp"
#include "util/latest_only.hpp"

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
    bool scrobbled = false;
};

// What the server knows about the browser extension.
struct ExtensionPresence {
    std::optional<std::int64_t> last_seen_at;
    std::optional<std::string> last_popup_key;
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
    std::uint32_t consecutive_failures = 0;
    bool connected = false;
    bool outage_announced = false;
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
