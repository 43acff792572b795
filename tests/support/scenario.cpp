#include "support/scenario.hpp"
#include "util/file_ops.hpp"

#include <thread>

namespace wrenlet::testing {

Timings Scenario::quiet_timings() {
    Timings t;
    t.worker_tick = t.heartbeat_check = t.startup_check = t.watchdog_start_delay = t.watchdog_period =
        std::chrono::hours(1);
    t.cover_limit = std::chrono::milliseconds(300);
    // Tests pass time by moving the manual clock at once: such a jump is not a stop of the process.
    t.pause_gap = std::chrono::hours(24 * 365);
    return t;
}

Scenario::Scenario(LastfmConfig config, Timings timings, std::shared_ptr<PendingStore> custom_store)
    : lastfm([](const auto&) {
          FakeHttpServer::Reply reply;
          reply.body = R"({"scrobbles":{"@attr":{"accepted":1,"ignored":0}}})";
          return reply;
      }),
      covers([this](const FakeHttpServer::Request& request) {
          std::lock_guard lock(cover_mutex_);
          if (auto found = cover_replies_.find(request.target); found != cover_replies_.end()) return found->second;
          FakeHttpServer::Reply missing;
          missing.status = 404;
          missing.content_type = "text/html";
          missing.body = "<html><body>Not found</body></html>";
          return missing;
      }) {
    std::filesystem::create_directories(folder.path() / "app");
    std::filesystem::create_directories(folder.path() / "runtime");
    std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
    env.set_app_folders(folder.path() / "app");
    env.set("XDG_RUNTIME_DIR", fs::path_to_utf8(folder.path() / "runtime"));
    ServerOptions options;
    options.timings = timings;
    options.api_root = lastfm.url();
    options.pending_store = std::move(custom_store);
    server = std::make_unique<TestServer>(std::move(config), std::move(options));
    store = server->pending_store();
}

HttpReply Scenario::post(const std::string& target, const std::string& body, const Headers& extra) {
    Headers headers{{"Content-Type", "application/json"}};
    headers.insert(extra.begin(), extra.end());
    return http_request(server->port(), "POST", target, body, headers);
}

HttpReply Scenario::get(const std::string& target, const Headers& extra) {
    return http_request(server->port(), "GET", target, "", extra);
}

void Scenario::serve_cover(const std::string& path, FakeHttpServer::Reply reply) {
    std::lock_guard lock(cover_mutex_);
    cover_replies_[path] = std::move(reply);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace wrenlet::testing
