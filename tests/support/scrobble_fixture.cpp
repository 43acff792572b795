#include "support/scrobble_fixture.hpp"

namespace wrenlet::testing {

ScrobbleFixture::ScrobbleFixture(FakeHttpServer::Handler handler, std::optional<std::string> session_key)
    : lastfm(std::move(handler)) {
    env.set("APPDATA", folder.path().string());
    store = std::make_shared<PendingStore>(std::make_shared<PendingFileOps>(), clock);
    LastfmConfig config;
    config.api_key = "key";
    config.api_secret = "secret";
    config.session_key = session_key.value_or("");
    auto client = make_http_client();
    state = make_shared_state(config, [](PopupRequest) {}, [](bool) {},
                              StateParts{LastfmApi{*client, lastfm.url()}, store, clock, Timings{}});
}

FakeHttpServer::Reply ScrobbleFixture::ok_reply(std::string body) {
    FakeHttpServer::Reply reply;
    reply.body = std::move(body);
    return reply;
}

}  // namespace wrenlet::testing
