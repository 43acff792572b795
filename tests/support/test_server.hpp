#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/server.hpp"

namespace wrenlet::testing {

// Records what the server asked of the desktop.
struct DesktopRecorder {
    std::mutex mutex;
    std::vector<PopupRequest> popups;
    std::vector<bool> statuses;
    std::vector<LastfmRow> lastfm_rows;
    std::vector<ListenbrainzRow> listenbrainz_rows;
    std::vector<std::optional<LiveTrack>> live_tracks;
    std::vector<std::pair<LiveTrack, bool>> love_outcomes;

    PopupLauncher launcher();
    ExtensionStatusNotifier notifier();
    LastfmRowNotifier lastfm_row_notifier();
    ListenbrainzRowNotifier listenbrainz_row_notifier();
    std::optional<ListenbrainzRow> last_listenbrainz_row();
    std::vector<PopupRequest> popups_copy();
    std::vector<bool> statuses_copy();
    std::optional<LastfmRow> last_lastfm_row();
    std::vector<std::optional<LiveTrack>> live_tracks_copy();
    std::vector<std::pair<LiveTrack, bool>> love_outcomes_copy();
};

// The real server on 127.0.0.1 with a free port, its own runtime and a manual clock.
class TestServer {
public:
    // `options` may set timings, routes, the Last.fm root, the HTTP client and the store; the
    // port, the clock and the listening callback are the test server's own.
    explicit TestServer(LastfmConfig config = {}, ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    ManualClock& clock() { return *clock_; }
    // The server's Last.fm queue (one of its own on the test clock unless the options gave one).
    std::shared_ptr<PendingStore> pending_store() const { return pending_store_; }
    DesktopRecorder& desktop() { return *desktop_; }
    // The tray's way to ask for a love; the outcomes go to desktop().love_outcomes.
    LoveRequests& love_requests() { return *love_requests_; }

private:
    std::shared_ptr<LoveRequests> love_requests_ = std::make_shared<LoveRequests>();
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<PendingStore> pending_store_;
    std::shared_ptr<DesktopRecorder> desktop_ = std::make_shared<DesktopRecorder>();
    std::shared_ptr<HttpClient> client_;  // shut down before the runtime goes
    boost::asio::io_context runtime_{1};
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// Runs run_server for a fixed port to completion and returns its error text.
std::string run_server_expecting_failure(std::uint16_t port);

}  // namespace wrenlet::testing
