#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "rules/rules_book.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "server/track_intake.hpp"
#include "support/captured_output.hpp"
#include "support/http_test_client.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"
#include "support/test_server.hpp"

namespace wrenlet {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;

FakeHttpServer::Reply listenbrainz_ok(const FakeHttpServer::Request& request) {
    FakeHttpServer::Reply reply;
    reply.body = request.target == "/1/validate-token" ? R"({"code":200,"valid":true,"user_name":"ann"})"
                                                        : R"({"status":"ok"})";
    return reply;
}

// The form values of Last.fm's scrobbles, and the track names of ListenBrainz's single listens.
std::vector<std::string> lastfm_scrobbles(FakeHttpServer& lastfm) {
    std::vector<std::string> bodies;
    for (const auto& request : lastfm.requests()) {
        if (request.body.find("method=track.scrobble") != std::string::npos) bodies.push_back(request.body);
    }
    return bodies;
}

std::vector<json> listens(FakeHttpServer& listenbrainz) {
    std::vector<json> sent;
    for (const auto& request : listenbrainz.requests()) {
        if (request.target != "/1/submit-listens") continue;
        const json body = json::parse(request.body);
        if (body["listen_type"] != "playing_now") sent.push_back(body["payload"][0]["track_metadata"]);
    }
    return sent;
}

std::size_t now_playing_calls(FakeHttpServer& lastfm) {
    return static_cast<std::size_t>(std::count_if(lastfm.requests().begin(), lastfm.requests().end(), [](const auto& r) {
        return r.body.find("method=track.updateNowPlaying") != std::string::npos;
    }));
}

struct RulesFixture {
    explicit RulesFixture(Rules rules) {
        f.add_listenbrainz(&listenbrainz_ok);
        auto compiled = CompiledRules::compile(std::move(rules));
        EXPECT_TRUE(compiled) << compiled.error();
        if (compiled) f.state.rules->use(std::move(*compiled));
    }
    void report(std::string artist, std::string title, std::int64_t started_at, std::optional<std::string> album = {},
                std::optional<std::string> page = {}) {
        IncomingTrack body;
        body.artist = std::move(artist);
        body.track = std::move(title);
        body.album = std::move(album);
        body.page_url = std::move(page);
        body.started_at = started_at;
        body.duration = 200;
        run_sync(handle_track(f.state, body));
    }
    // The live play's time passes and both targets' workers take their turn.
    void deliver_live() {
        f.clock->advance_seconds(40);
        run_sync(scrobble_worker_iteration(f.state));
        run_sync(delivery_worker_iteration(f.state, listenbrainz_target()));
    }
    std::optional<PlayRecord> record(const std::string& title) {
        for (const PlayRecord& r : f.state.history->snapshot()) {
            if (r.track == title) return r;
        }
        return std::nullopt;
    }
    std::int64_t now() { return f.clock->unix_seconds(); }

    ScrobbleFixture f{[](const FakeHttpServer::Request&) { return ScrobbleFixture::ok_reply(); }};
};

// Edits on each field, in order, plain and with a group: what every target receives, live and
// historical, and what the history shows beside the player's own names.
TEST(RulesAtIntake, EveryTargetGetsTheEditedPlay) {
    RulesFixture r(Rules{{{"kino", RuleField::artist, "Kino", "Кино", false, false, true},
                          {"remaster", RuleField::title, R"(\s*\(Remastered( \d{4})?\)$)", "", true, false, true},
                          {"single", RuleField::album, R"(^(.+) - Single$)", "$1", true, false, true}},
                         {}});
    r.report("KINO", "Группа крови (Remastered 2011)", r.now() - 3600, "Группа крови - Single");
    // Sent at once, as a historical play is.
    const auto historical = listens(*r.f.listenbrainz);
    ASSERT_EQ(historical.size(), 1u);
    EXPECT_EQ(historical[0]["artist_name"], "Кино");
    EXPECT_EQ(historical[0]["track_name"], "Группа крови");
    EXPECT_EQ(historical[0]["release_name"], "Группа крови");
    ASSERT_EQ(lastfm_scrobbles(r.f.lastfm).size(), 1u);
    EXPECT_NE(lastfm_scrobbles(r.f.lastfm)[0].find("album%5B0%5D=%D0%93%D1%80%D1%83%D0%BF%D0%BF%D0%B0+%D0%BA%D1%80%D0%BE%D0%B2%D0%B8&api_key=key&api_sig="),
              std::string::npos)
        << lastfm_scrobbles(r.f.lastfm)[0];

    r.report("Kino", "Кукушка (Remastered)", r.now());
    r.deliver_live();
    const auto scrobbles = lastfm_scrobbles(r.f.lastfm);
    ASSERT_FALSE(scrobbles.empty());
    EXPECT_NE(scrobbles.back().find("artist=%D0%9A%D0%B8%D0%BD%D0%BE&format=json&method=track.scrobble&sk=SK&timestamp=1700000000&track=%D0%9A%D1%83%D0%BA%D1%83%D1%88%D0%BA%D0%B0"), std::string::npos)
        << scrobbles.back();
    const auto sent = listens(*r.f.listenbrainz);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["artist_name"], "Кино");
    EXPECT_EQ(sent.back()["track_name"], "Кукушка");

    const auto live = r.record("Кукушка");
    ASSERT_TRUE(live && live->edit);
    EXPECT_EQ(live->artist, "Кино");
    EXPECT_EQ(live->edit->original, (PlayNames{"Kino", "Кукушка (Remastered)", std::nullopt}));
    EXPECT_EQ(live->edit->by, "kino, remaster");
    EXPECT_FALSE(r.record("Кукушка (Remastered)"));
}

// A blocked play, by its artist or by the page it plays on: never queued, sent or announced;
// the history says which rule, and the popup still shows, marked.
TEST(RulesAtIntake, ABlockedPlayGoesNowhere) {
    RulesFixture r(Rules{{}, {{"talk", RuleField::artist, "Radio Talk", false, false, true},
                              {"podcasts", RuleField::page, "/podcasts/", true, false, true}}});
    testing::capture_stdout();
    r.report("radio talk", "Morning show", r.now());
    r.deliver_live();
    r.report("Someone", "Episode 12", r.now() - 3600, std::nullopt, "https://music.example/podcasts/7");
    const std::string out = testing::captured_stdout();

    EXPECT_TRUE(lastfm_scrobbles(r.f.lastfm).empty());
    EXPECT_TRUE(listens(*r.f.listenbrainz).empty());
    EXPECT_EQ(now_playing_calls(r.f.lastfm), 0u);
    EXPECT_TRUE(r.f.store->load()->empty());
    EXPECT_TRUE(r.f.listen_store->load()->empty());
    for (const auto& [title, rule] : {std::pair{"Morning show", "talk"}, std::pair{"Episode 12", "podcasts"}}) {
        const auto record = r.record(title);
        ASSERT_TRUE(record) << title;
        for (const char* target : {"Last.fm", "ListenBrainz"}) {
            ASSERT_TRUE(record->fates.contains(target)) << title;
            EXPECT_EQ(record->fates.at(target).fate, PlayFate::blocked) << title;
            EXPECT_EQ(record->fates.at(target).reason, rule) << title;
        }
    }
    EXPECT_NE(out.find("[RULES] blocked by 'talk' => artist='radio talk' track='Morning show'"), std::string::npos) << out;
    const auto popups = r.f.desktop->popups_copy();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].source_label, "Not scrobbled");
    EXPECT_EQ(popups[0].subtitle, "Morning show");
}

// A title built to make a pattern backtrack without end: the rule is skipped for it with one
// log line, the play is delivered as it came, and the server answers meanwhile.
TEST(RulesAtIntake, AHostileTitleCannotStallTheServer) {
    testing::TempDir folder;
    testing::ScopedEnv env;
    env.set_app_folders(folder.path());
    auto book = std::make_shared<RulesBook>();
    auto compiled = CompiledRules::compile(Rules{{{"hostile", RuleField::title, "(a+)+$", "x", true, false, true}}, {}});
    ASSERT_TRUE(compiled);
    book->use(std::move(*compiled));
    ServerOptions options;
    options.rules = book;
    options.pending_store = std::make_shared<PendingStore>();
    testing::TestServer server({}, options);
    testing::capture_stderr();
    const std::string title = std::string(1000, 'a') + "b";
    std::thread reporter([&] {
        const auto answer = testing::post_json(server.port(), "/track",
                                               json{{"artist", "A"}, {"track", title}, {"started_at", 1}}.dump());
        EXPECT_EQ(answer.status, 200u);
    });
    EXPECT_EQ(testing::http_request(server.port(), "GET", "/health").status, 200u);
    reporter.join();
    const std::string err = testing::captured_stderr();
    EXPECT_NE(err.find("[RULES] rule 'hostile' skipped for this play: its pattern reached the match limit"),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace wrenlet
