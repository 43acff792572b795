#pragma once

#include "support/any_age_queue.hpp"

#include <memory>

#include "state/shared_state.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_server.hpp"
#include "support/temp_env.hpp"

namespace wrenlet::testing {

// A shared state wired to a local Last.fm stand-in and a pending store in a throwaway folder.
struct ScrobbleFixture {
    explicit ScrobbleFixture(FakeHttpServer::Handler lastfm, std::optional<std::string> session_key = "SK",
                             LastfmConfig config = default_config());

    static LastfmConfig default_config();
    // The extension as connected (or not) and in popup-only mode (or not).
    void set_presence(bool connected, bool popup_only = false);
    // Puts a play into the tracker as the track intake would.
    void track(std::string artist, std::string track, std::int64_t started_at, std::optional<std::string> album = {});
    // Turns ListenBrainz on with `token`, its API answered by `handler`.
    void add_listenbrainz(FakeHttpServer::Handler handler, std::string token = "TOKEN");
    ListenbrainzStatus listen_status();

    ScrobbleTracker tracker();
    LastfmStatus status();
    std::optional<std::string> session_key();

    static FakeHttpServer::Reply ok_reply(std::string body = R"({"scrobbles":{"@attr":{"accepted":1,"ignored":0}}})");

    TempDir folder;
    ScopedEnv env;
    FakeHttpServer lastfm;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<PendingStore> store;
    std::shared_ptr<PendingStore> listen_store;  // ListenBrainz's, beside Last.fm's
    std::unique_ptr<FakeHttpServer> listenbrainz;
    std::shared_ptr<DesktopRecorder> desktop = std::make_shared<DesktopRecorder>();
    SharedState state;
};

}  // namespace wrenlet::testing
