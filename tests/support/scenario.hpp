#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_env.hpp"
#include "support/test_server.hpp"

namespace wrenlet::testing {

// The real server with a throwaway application-data and temporary folder, a local Last.fm
// stand-in and a local cover host.
class Scenario {
public:
    // Background periods long enough that nothing runs unless a test shortens them.
    static Timings quiet_timings();

    // `custom_store` replaces the server's Last.fm queue (one of its own on the test clock).
    explicit Scenario(LastfmConfig config = {}, Timings timings = quiet_timings(),
                      std::shared_ptr<PendingStore> custom_store = nullptr);

    HttpReply post(const std::string& target, const std::string& body, const Headers& extra = {});
    HttpReply get(const std::string& target, const Headers& extra = {});
    // Serves `reply` for `path` on the cover host.
    void serve_cover(const std::string& path, FakeHttpServer::Reply reply);
    std::string cover_url(const std::string& path) const { return covers.url(path); }
    ManualClock& clock() { return server->clock(); }
    DesktopRecorder& desktop() { return server->desktop(); }
    std::int64_t now() { return clock().unix_seconds(); }
    std::filesystem::path app_folder() const { return folder.path() / "app" / "wrenlet_popup"; }

private:
    // Declared before the servers, so they outlive them: the cover host's thread reads them
    // until it is stopped.
    std::mutex cover_mutex_;
    std::map<std::string, FakeHttpServer::Reply> cover_replies_;

public:
    TempDir folder;
    ScopedEnv env;
    FakeHttpServer lastfm;
    FakeHttpServer covers;
    std::shared_ptr<PendingStore> store;  // the server's
    std::unique_ptr<TestServer> server;
};

// Polls until `condition` holds or the time is up.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace wrenlet::testing
