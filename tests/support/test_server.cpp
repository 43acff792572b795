#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "util/offload.hpp"

namespace wrenlet::testing {

PopupLauncher DesktopRecorder::launcher() {
    return [this](PopupRequest request) {
        std::lock_guard lock(mutex);
        popups.push_back(std::move(request));
    };
}

ExtensionStatusNotifier DesktopRecorder::notifier() {
    return [this](bool connected) {
        std::lock_guard lock(mutex);
        statuses.push_back(connected);
    };
}

LastfmRowNotifier DesktopRecorder::lastfm_row_notifier() {
    return [this](const LastfmRow& row) {
        std::lock_guard lock(mutex);
        lastfm_rows.push_back(row);
    };
}

ListenbrainzRowNotifier DesktopRecorder::listenbrainz_row_notifier() {
    return [this](const ListenbrainzRow& row) {
        std::lock_guard lock(mutex);
        listenbrainz_rows.push_back(row);
    };
}

std::optional<ListenbrainzRow> DesktopRecorder::last_listenbrainz_row() {
    std::lock_guard lock(mutex);
    if (listenbrainz_rows.empty()) return std::nullopt;
    return listenbrainz_rows.back();
}

std::optional<LastfmRow> DesktopRecorder::last_lastfm_row() {
    std::lock_guard lock(mutex);
    if (lastfm_rows.empty()) return std::nullopt;
    return lastfm_rows.back();
}

std::vector<std::optional<LiveTrack>> DesktopRecorder::live_tracks_copy() {
    std::lock_guard lock(mutex);
    return live_tracks;
}

std::vector<std::pair<LiveTrack, bool>> DesktopRecorder::love_outcomes_copy() {
    std::lock_guard lock(mutex);
    return love_outcomes;
}

std::vector<PopupRequest> DesktopRecorder::popups_copy() {
    std::lock_guard lock(mutex);
    return popups;
}

std::vector<bool> DesktopRecorder::statuses_copy() {
    std::lock_guard lock(mutex);
    return statuses;
}

TestServer::TestServer(LastfmConfig config, ServerOptions options) {
    std::promise<std::uint16_t> bound;
    auto bound_future = bound.get_future();
    options.port = 0;
    options.clock = clock_;
    // Last.fm's age limit counts from the test clock, as the program's does from its own.
    if (!options.pending_store) options.pending_store = std::make_shared<PendingStore>(clock_);
    pending_store_ = options.pending_store;
    if (!options.http_client) options.http_client = *make_http_client();
    client_ = options.http_client;
    options.lastfm_row_notifier = desktop_->lastfm_row_notifier();
    options.listenbrainz_row_notifier = desktop_->listenbrainz_row_notifier();
    options.live_track_notifier = [desktop = desktop_](const std::optional<LiveTrack>& track) {
        std::lock_guard lock(desktop->mutex);
        desktop->live_tracks.push_back(track);
    };
    options.love_outcome_notifier = [desktop = desktop_](const LiveTrack& track, bool loved) {
        std::lock_guard lock(desktop->mutex);
        desktop->love_outcomes.emplace_back(track, loved);
    };
    options.love_requests = love_requests_;
    options.on_listening = [&bound](std::uint16_t port) { bound.set_value(port); };
    boost::asio::co_spawn(
        runtime_,
        run_server(std::move(config), desktop_->launcher(), desktop_->notifier(), std::move(options)),
        boost::asio::detached);
    // One thread, as each of the real server's loops has: whatever blocks it shows.
    threads_.emplace_back([this] { runtime_.run(); });
    if (bound_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A constructor that throws runs no destructor: its thread is stopped here, or its
        // destruction while joinable would end the test process without a report.
        runtime_.stop();
        for (auto& thread : threads_) thread.join();
        client_->shutdown();
        wait_for_offloaded_work();
        throw std::runtime_error("test server did not start");
    }
    port_ = bound_future.get();
}

TestServer::~TestServer() {
    runtime_.stop();
    for (auto& thread : threads_) thread.join();
    client_->shutdown();
    // Work the server handed to the blocking threads posts its result back to this runtime:
    // the runtime may only go once nothing is left to post.
    wait_for_offloaded_work();
}

std::string run_server_expecting_failure(std::uint16_t port) {
    ServerOptions options;
    options.port = port;
    auto result = run_server_on_runtime({}, [](PopupRequest) {}, [](bool) {}, options);
    return result ? std::string() : result.error();
}

}  // namespace wrenlet::testing
