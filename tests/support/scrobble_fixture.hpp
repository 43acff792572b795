#pragma once

#include <memory>

#include "server/shared_state.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_env.hpp"

namespace wrenlet::testing {

// A shared state wired to a local Last.fm stand-in and a pending store in a throwaway folder.
struct ScrobbleFixture {
    explicit ScrobbleFixture(FakeHttpServer::Handler lastfm, std::optional<std::string> session_key = "SK");

    static FakeHttpServer::Reply ok_reply(std::string body = R"({"scrobbles":{"@attr":{"accepted":1,"ignored":0}}})");

    TempDir folder;
    ScopedEnv env;
    FakeHttpServer lastfm;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<PendingStore> store;
    SharedState state;
};

}  // namespace wrenlet::testing
