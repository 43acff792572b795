#include "support/scrobble_fixture.hpp"

#include "scrobbling/listenbrainz_watchdog.hpp"
#include "support/run_sync.hpp"
#include "util/file_ops.hpp"

namespace wrenlet::testing {

LastfmConfig ScrobbleFixture::default_config() {
    LastfmConfig config;
    config.api_key = "key";
    config.api_secret = "secret";
    return config;
}

ScrobbleFixture::ScrobbleFixture(FakeHttpServer::Handler handler, std::optional<std::string> session_key,
                                 LastfmConfig config)
    : lastfm(std::move(handler)) {
    env.set_app_folders(folder.path());
    store = std::make_shared<PendingStore>(clock, lastfm_any_age());
    listen_store = std::make_shared<PendingStore>(clock, QueueNames::listenbrainz());
    if (session_key) config.session_key = *session_key;
    auto client = make_http_client();
    state = make_shared_state(config, desktop->launcher(), desktop->notifier(),
                              StateParts{LastfmApi{*client, lastfm.url(), ""}, store, clock, Timings{}, false,
                                         desktop->lastfm_row_notifier(), [] { return 0.0; }, nullptr, "", "",
                                         listen_store, desktop->listenbrainz_row_notifier()});
    set_presence(true);
}

void ScrobbleFixture::add_listenbrainz(FakeHttpServer::Handler handler, std::string token) {
    listenbrainz = std::make_unique<FakeHttpServer>(std::move(handler));
    state.listenbrainz.api.root = listenbrainz->url("/");
    run_sync(use_listenbrainz_token(state, std::move(token)));
}

ListenbrainzStatus ScrobbleFixture::listen_status() {
    return run_sync([&]() -> boost::asio::awaitable<ListenbrainzStatus> {
        co_return *co_await state.listenbrainz.status->lock();
    }());
}

void ScrobbleFixture::set_presence(bool connected, bool popup_only) {
    run_sync([&]() -> boost::asio::awaitable<void> {
        auto presence = co_await state.extension_presence->lock();
        presence->connected = connected;
        presence->popup_only = popup_only;
    }());
}

void ScrobbleFixture::track(std::string artist, std::string track, std::int64_t started_at,
                            std::optional<std::string> album) {
    run_sync([&]() -> boost::asio::awaitable<void> {
        auto tracker = co_await state.scrobble_tracker->lock();
        *tracker = ScrobbleTracker{};
        tracker->current_key = artist + " - " + track;
        tracker->artist = artist;
        tracker->track = track;
        tracker->album = album;
        start_timing(*tracker, *clock, started_at);
    }());
}

ScrobbleTracker ScrobbleFixture::tracker() {
    return run_sync([&]() -> boost::asio::awaitable<ScrobbleTracker> { co_return *co_await state.scrobble_tracker->lock(); }());
}

LastfmStatus ScrobbleFixture::status() {
    return run_sync([&]() -> boost::asio::awaitable<LastfmStatus> { co_return *co_await state.lastfm_status->lock(); }());
}

std::optional<std::string> ScrobbleFixture::session_key() {
    return run_sync(
        [&]() -> boost::asio::awaitable<std::optional<std::string>> { co_return *co_await state.session_key->lock(); }());
}

FakeHttpServer::Reply ScrobbleFixture::ok_reply(std::string body) {
    FakeHttpServer::Reply reply;
    reply.body = std::move(body);
    return reply;
}

}  // namespace wrenlet::testing
