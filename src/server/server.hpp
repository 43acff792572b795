#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "lastfm/api_call.hpp"
#include "listenbrainz/listenbrainz_api.hpp"
#include "util/send_gate.hpp"
#include "server/http_answer.hpp"
#include "state/love_requests.hpp"
#include "state/shared_state.hpp"
#include "util/wake_signal.hpp"
#include "state/timings.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace wrenlet {

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 5000;  // 0 picks a free port (tests)
    std::shared_ptr<const Clock> clock = system_clock();
    Timings timings{};
    // The outgoing HTTP client; built with the defaults when not given.
    std::shared_ptr<HttpClient> http_client;
    std::string api_root = lastfm_api_root();
    // The user's proxy for Last.fm (config.json); empty: the system's settings.
    std::string lastfm_proxy;
    // The pending-scrobble store; the real files when not given.
    std::shared_ptr<PendingStore> pending_store;
    // Connections served at once; more are closed as they arrive. Far more than one browser
    // extension opens, well below the usual limit of 1,024 descriptors.
    std::size_t max_connections = 256;
    // The event loops connections are spread over, in turn; empty keeps them all on the loop
    // run_server runs on.
    std::vector<boost::asio::any_io_executor> connection_loops;
    // The routes to serve; empty means every route of the program.
    std::vector<Route> routes;
    // The stored credentials could not be read at start (a locked keyring): the watchdog reads
    // them again until it can.
    bool credentials_pending = false;
    // Told each time the tray's Last.fm line would read differently.
    LastfmRowNotifier lastfm_row_notifier;
    // Spreads retries after failures (0 to 1); random when empty.
    std::function<double()> jitter;
    // Told of the track playing now (nullopt once the extension is gone), and of the outcome of
    // each love asked for through `love_requests`, which the server serves while it runs.
    LiveTrackNotifier live_track_notifier;
    LoveOutcomeNotifier love_outcome_notifier;
    std::shared_ptr<LoveRequests> love_requests;
    // The port cannot be bound now, but perhaps later: connections of an earlier run linger
    // after a quit or an upgrade (Windows refuses an exclusive bind meanwhile), another account's
    // copy holds it until that user signs out, or the system reserved it (Hyper-V, WSL and
    // Docker reserve ranges of ports on Windows; the bind is then refused as "access denied").
    // Asked on a blocking thread each time the bind fails so, with what failed; the answer is how
    // long to wait before trying again, or nullopt to give up (the bind error ends the server).
    // Empty: the bind error ends the server at once.
    enum class PortTrouble { in_use, reserved };
    std::function<std::optional<std::chrono::milliseconds>(PortTrouble)> port_may_free;
    // Poked when the port may have freed meanwhile (another user signed out or switched away):
    // the wait ends and the bind is tried at once.
    std::shared_ptr<WakeSignal> port_may_have_freed{};
    // Called when a second start of the program asks this one to open its window (returns at once).
    std::function<void()> open_window_requested{};
    // Called once the listener is bound, with the port it got.
    std::function<void(std::uint16_t)> on_listening;
    // ListenBrainz: the user's token (empty: off), where its API is, its queue (the real files
    // when not given), and whom to tell each time the tray's ListenBrainz line changes.
    std::string listenbrainz_token;
    std::string listenbrainz_api_root = wrenlet::listenbrainz_api_root();
    std::shared_ptr<PendingStore> listen_store;
    ListenbrainzRowNotifier listenbrainz_row_notifier;
    // Closed by whoever ends the program, which then waits briefly for the sends on their way.
    std::shared_ptr<SendGate> send_gate{};
    // What became of each play (the program's file); in memory only when not given.
    std::shared_ptr<PlayHistory> play_history{};
    // The user's rules (rules.json); none when not given.
    std::shared_ptr<RulesBook> rules{};
    // When a play counts (config.json's `scrobble_point`).
    ScrobblePoint scrobble_point = ScrobblePoint::after_30s;
    // Whether plays go to Last.fm at all (config.json's `scrobble_to_lastfm`).
    bool scrobble_to_lastfm = true;
    // The browser extensions whose requests (those that carry an Origin) are served on the
    // extension's routes: the store's, and those config.json lists (`extension_ids`).
    std::string store_extension_id = wrenlet::store_extension_id();
    std::vector<std::string> extension_ids{};
    // What answers every request under `pages_prefix` (the window); empty: those are not found.
    std::string pages_prefix = "/app";
    PageHandler pages{};
};

// The loopback server: builds the shared state, binds, starts the background tasks and serves
// until serving fails. Returns only with an error text in practice.
boost::asio::awaitable<Result<void>> run_server(LastfmConfig config, PopupLauncher launcher,
                                                ExtensionStatusNotifier notifier,
                                                ServerOptions options = {});

// Runs run_server on its own runtime (one event loop and thread per processor, connections
// spread over them) on the calling thread and returns what it returned.
Result<void> run_server_on_runtime(LastfmConfig config, PopupLauncher launcher,
                                   ExtensionStatusNotifier notifier, ServerOptions options = {});

}  // namespace wrenlet
