// ListenBrainz as the second target: what is sent, how each answer is taken, and that neither
// target holds up, loses or doubles the other's plays.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "listenbrainz/listen_payload.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/listenbrainz_watchdog.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "state/listenbrainz_row.hpp"
#include "support/captured_output.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"

namespace wrenlet {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;

FakeHttpServer::Reply reply(unsigned status, std::string body) {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A ListenBrainz stand-in: validate-token names "ann" for TOKEN; submit-listens answers with
// `submit` and records every listen it took.
struct ListenbrainzStandIn {
    // Tests replace this between deliveries to choose the next answer; validate-token does not go
    // through it.
    std::function<FakeHttpServer::Reply()> submit = [] { return reply(200, R"({"status":"ok"})"); };
    bool token_valid = true;
    // Guards `accepted`, which the handler fills while a test may be reading it; tests therefore
    // read it through accepted_copy().
    std::mutex mutex;
    std::vector<std::string> accepted;  // track names of the listens answered with 200

    std::vector<std::string> accepted_copy() {
        std::lock_guard lock(mutex);
        return accepted;
    }

    FakeHttpServer::Handler handler() {
        return [this](const FakeHttpServer::Request& request) {
            const auto auth = request.headers.find("authorization");
            if (auth == request.headers.end() || auth->second != "Token TOKEN") return reply(401, R"({"error":"no"})");
            if (request.target == "/1/validate-token") {
                // A token that is not valid is still answered with 200; only the `valid` field in
                // the body tells the difference.
                return reply(200, token_valid ? R"({"code":200,"valid":true,"user_name":"ann"})"
                                              : R"({"code":200,"valid":false})");
            }
            auto answer = submit();
            const json body = json::parse(request.body);
            // A playing_now notice is not a listen, so it is left out of `accepted` even when it
            // is answered with 200.
            if (answer.status == 200 && body["listen_type"] != "playing_now") {
                std::lock_guard lock(mutex);
                for (const auto& listen : body["payload"]) {
                    accepted.push_back(listen["track_metadata"]["track_name"]);
                }
            }
            return answer;
        };
    }
};

// Returns each submit-listens body in the order received, whatever the answer was, so refused and
// failed tries count here but not in `accepted`.
std::vector<json> submitted(FakeHttpServer& server) {
    std::vector<json> bodies;
    for (const auto& request : server.requests()) {
        if (request.target == "/1/submit-listens") bodies.push_back(json::parse(request.body));
    }
    return bodies;
}

TEST(ListenPayload, CarriesThePlayAndWhereItCameFrom) {
    PendingScrobble play{"Art\0ist", "Tr\u00e4ck", "Alb", 1'700'000'000, 215.7, 0, 0};
    // The literal above is read as a C string and ends at "Art". Giving the length, 7 bytes with
    // the U+0000 in the middle, is what gets the whole name into the play.
    play.artist = std::string("Art\0ist", 7);
    const ListenContext live{"0.1.2", "https://Music.Yandex.RU/album/1?x=2"};
    const json single = json::parse(listens_payload(ListenType::single, {play}, live));
    EXPECT_EQ(single["listen_type"], "single");
    const json& listen = single["payload"][0];
    EXPECT_EQ(listen["listened_at"], 1'700'000'000);
    EXPECT_EQ(listen["track_metadata"]["artist_name"], "Artist");  // U+0000 stripped
    EXPECT_EQ(listen["track_metadata"]["track_name"], "Tr\u00e4ck");
    EXPECT_EQ(listen["track_metadata"]["release_name"], "Alb");
    const json& info = listen["track_metadata"]["additional_info"];
    EXPECT_EQ(info["submission_client"], "Wrenlet Popup");
    EXPECT_EQ(info["submission_client_version"], "0.1.2");
    EXPECT_EQ(info["music_service"], "music.yandex.ru");
    EXPECT_EQ(info["origin_url"], "https://Music.Yandex.RU/album/1?x=2");
    // 215.7 seconds are cut to 215, not rounded to 216.
    EXPECT_EQ(info["duration"], 215);

    // No album and no duration here, and no page address in the context below: the matching fields
    // must be absent altogether, not null or empty.
    PendingScrobble bare{"A", "T", std::nullopt, 1'700'000'100, std::nullopt, 0, 0};
    const json import = json::parse(listens_payload(ListenType::import, {play, bare}, ListenContext{"0.1.2", {}}));
    EXPECT_EQ(import["listen_type"], "import");
    ASSERT_EQ(import["payload"].size(), 2u);
    const json& second = import["payload"][1]["track_metadata"];
    EXPECT_FALSE(second.contains("release_name"));
    EXPECT_FALSE(second["additional_info"].contains("duration"));
    EXPECT_FALSE(second["additional_info"].contains("origin_url"));
    EXPECT_EQ(second["additional_info"]["music_service"], "music.yandex.ru");

    // `bare` does have a start time, yet a playing_now payload must drop it.
    const json now = json::parse(listens_payload(ListenType::playing_now, {bare}, ListenContext{"0.1.2", {}}));
    EXPECT_EQ(now["listen_type"], "playing_now");
    EXPECT_FALSE(now["payload"][0].contains("listened_at"));
}

TEST(ListenPayload, MusicServiceIsTheHostOfAnHttpPageOnly) {
    // User, password and port are cut off and the host is put in lower case. Another scheme, a
    // host with a space in it or no address at all falls back to music.yandex.ru.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"https://music.yandex.com/track/5", "music.yandex.com"},
        {"http://user:pw@Music.Yandex.BY:8080/x", "music.yandex.by"},
        {"file:///etc/passwd", "music.yandex.ru"},
        {"https://bad host/", "music.yandex.ru"},
        {std::nullopt, "music.yandex.ru"},
    };
    for (const auto& [url, service] : cases) EXPECT_EQ(music_service_of(url), service) << url.value_or("none");
}

TEST(ListenbrainzRowText, SaysTheLinkAndTheWaitingListens) {
    using Link = ListenbrainzRow::Link;
    // The first field switches the whole row: when false there is no text, even with three listens
    // waiting. The name appears only while connected, so "ann" is dropped from the last case.
    const std::vector<std::pair<ListenbrainzRow, std::optional<std::string>>> cases = {
        {{false, Link::connected, "ann", 3}, std::nullopt},
        {{true, Link::connected, "ann", 0}, "ListenBrainz: connected as ann"},
        {{true, Link::not_connected, "", 1}, "ListenBrainz: not connected \u00b7 1 listen waiting"},
        {{true, Link::not_signed_in, "ann", 4}, "ListenBrainz: not signed in \u00b7 4 listens waiting"},
    };
    for (const auto& [row, text] : cases) EXPECT_EQ(listenbrainz_row_text(row), text);
}

// Each tick runs one pass of a background loop to its end on the test's own thread, so a test
// decides which target goes first and can check the queues straight afterwards.
class ListenbrainzTest : public ::testing::Test {
  protected:
    void SetUp() override { f.add_listenbrainz(lb.handler()); }
    void check_token() { run_sync(listenbrainz_watchdog_cycle(f.state)); }
    void listen_tick() { run_sync(delivery_worker_iteration(f.state, listenbrainz_target())); }
    void lastfm_tick() { run_sync(scrobble_worker_iteration(f.state)); }
    std::size_t queued_listens() { return f.listen_store->load()->size(); }
    std::size_t queued_scrobbles() { return f.store->load()->size(); }
    std::int64_t now() { return f.clock->unix_seconds(); }
    // Gives nullopt both when no row was reported yet and when the last one has no text.
    std::optional<std::string> row() {
        auto last = f.desktop->last_listenbrainz_row();
        return last ? listenbrainz_row_text(*last) : std::nullopt;
    }

    // `lb` and `lastfm_answer` must stay above `f`: the fixture's handlers refer to them, and
    // members are destroyed in reverse order, so the fixture goes first.
    ListenbrainzStandIn lb;
    std::function<FakeHttpServer::Reply()> lastfm_answer = [] { return ScrobbleFixture::ok_reply(); };
    // Looks up `lastfm_answer` on each request, so a test can change the answer after the fixture
    // is built.
    ScrobbleFixture f{[this](const auto&) { return lastfm_answer(); }};
};

TEST_F(ListenbrainzTest, TheTokenNamesTheUserAndALivePlayGoesAsASingleListen) {
    // A token is set but has not been checked yet, which shows as not connected rather than not
    // signed in.
    EXPECT_EQ(row(), "ListenBrainz: not connected");
    testing::capture_stdout();
    check_token();
    EXPECT_EQ(row(), "ListenBrainz: connected as ann");
    f.track("A", "T", now() - 31, "Alb");
    listen_tick();
    const std::string out = testing::captured_stdout();
    EXPECT_NE(out.find("[LISTEN_WORKER] LISTEN OK => artist='A' track='T'"), std::string::npos) << out;
    // The token must not show up in the log.
    EXPECT_EQ(out.find("TOKEN"), std::string::npos) << out;
    const auto bodies = submitted(*f.listenbrainz);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["listen_type"], "single");
    EXPECT_EQ(bodies[0]["payload"][0]["listened_at"], now() - 31);
    EXPECT_EQ(queued_listens(), 0u);
    listen_tick();
    EXPECT_EQ(submitted(*f.listenbrainz).size(), 1u);  // once only
    EXPECT_EQ(f.lastfm.request_count(), 0u);            // Last.fm takes its own turn
}

TEST_F(ListenbrainzTest, ATokenThatIsNotValidKeepsListensAndSaysSoOnce) {
    lb.token_valid = false;
    check_token();
    // The second check finds the same bad token and must not raise a second popup; the count below
    // expects one.
    check_token();
    EXPECT_EQ(row(), "ListenBrainz: not signed in");
    f.track("A", "T", now() - 31);
    listen_tick();
    EXPECT_TRUE(submitted(*f.listenbrainz).empty());
    EXPECT_EQ(queued_listens(), 1u);
    EXPECT_EQ(row(), "ListenBrainz: not signed in \u00b7 1 listen waiting");
    std::size_t popups = 0;
    for (const auto& popup : f.desktop->popups_copy()) popups += popup.title == "ListenBrainz" ? 1 : 0;
    EXPECT_EQ(popups, 1u);

    // A new token is checked anew, and the listens kept meanwhile go.
    lb.token_valid = true;
    run_sync(use_listenbrainz_token(f.state, "TOKEN2"));
    run_sync(use_listenbrainz_token(f.state, "TOKEN"));
    check_token();
    EXPECT_EQ(row(), "ListenBrainz: connected as ann");
    EXPECT_EQ(lb.accepted_copy(), std::vector<std::string>{"T"});
}

TEST_F(ListenbrainzTest, EachAnswerKindDoesWhatItMeans) {
    check_token();
    struct Case {
        unsigned status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::size_t queued_after;   // listens still waiting
        std::size_t refused_after;  // listens kept aside
        std::int64_t held_ms;       // how long the next try waits
    };
    // A server error holds the queue for 10 s. The rate limit asks for 42 s and gets 43 s, one
    // second on top. A 401 keeps the listen without a timed hold, and a 400 moves it aside. The
    // 400 case has to stay last, because the refused list is not emptied between cases.
    const std::vector<Case> cases = {
        {500, {}, 1, 0, 10'000},
        {429, {{"X-RateLimit-Reset-In", "42"}}, 1, 0, 43'000},
        {401, {}, 1, 0, 0},
        {400, {}, 0, 1, 0},
    };
    std::int64_t start = now() - 600;
    for (const auto& c : cases) {
        lb.submit = [&c] {
            auto r = reply(c.status, R"({"code":0,"error":"nope"})");
            r.headers = c.headers;
            return r;
        };
        // The clock does not move between cases, so a hold or a refused token from the previous
        // case would block this one. Removing the token and setting it again clears that state.
        run_sync(use_listenbrainz_token(f.state, ""));
        run_sync(use_listenbrainz_token(f.state, "TOKEN"));
        // Goes straight into the store, without a track() call, so that flush_pending() is the
        // only sender. The rising start time and the status in the title keep the plays distinct.
        run_sync(f.listen_store->enqueue_locked(PendingScrobble{"A", "T" + std::to_string(c.status), std::nullopt,
                                                                 start++, std::nullopt, 0, 0}));
        (void)run_sync(flush_pending(f.state, listenbrainz_target()));
        EXPECT_EQ(queued_listens(), c.queued_after) << c.status;
        EXPECT_EQ(f.listen_store->refused().load()->size(), c.refused_after) << c.status;
        const auto status = f.listen_status();
        // The retry time may lie behind the clock when nothing is held, so a negative difference
        // counts as zero.
        EXPECT_EQ(std::max<std::int64_t>(0, status.retry_at_steady_ms - f.clock->steady_millis()), c.held_ms)
            << c.status;
        // Clean slate for the next case.
        auto plays = f.listen_store->load();
        plays->clear();
        ASSERT_TRUE(f.listen_store->save(*plays));
    }
    // The server's own error text is kept with the refused play.
    EXPECT_NE(f.listen_store->refused().load()->front().error.find("nope"), std::string::npos);
}

TEST_F(ListenbrainzTest, AListenBefore2002IsRefusedHereWithoutSinkingTheBatch) {
    check_token();
    // 1'000'000'000 falls in September 2001, before the limit; the other two are recent enough to
    // be taken.
    for (const std::int64_t at : {std::int64_t{1'000'000'000}, now() - 900, now() - 800}) {
        run_sync(f.listen_store->enqueue_locked(PendingScrobble{"A", std::to_string(at), std::nullopt, at,
                                                                 std::nullopt, 0, 0}));
    }
    testing::capture_stderr();
    auto sent = run_sync(flush_pending(f.state, listenbrainz_target()));
    const std::string err = testing::captured_stderr();
    ASSERT_TRUE(sent);
    // The count covers delivered listens only; the one refused locally is not in it.
    EXPECT_EQ(*sent, 2u);
    EXPECT_NE(err.find("listened_at 1000000000 is before 2002-10-01, which ListenBrainz does not take"),
              std::string::npos)
        << err;
    EXPECT_EQ(f.listen_store->refused().load()->size(), 1u);
    EXPECT_EQ(queued_listens(), 0u);
    // Listens from the backlog go as import, unlike the live play sent as single.
    for (const auto& body : submitted(*f.listenbrainz)) EXPECT_EQ(body["listen_type"], "import");
}

TEST_F(ListenbrainzTest, OneTargetDownNeverCostsTheOtherItsPlay) {
    check_token();
    // Last.fm down, ListenBrainz up.
    lastfm_answer = [] { return reply(503, "down"); };
    f.track("A", "One", now() - 31);
    // Both targets get their turn on the same play, the failing one first, so its failure would
    // show if it held up the other.
    lastfm_tick();
    listen_tick();
    EXPECT_EQ(submitted(*f.listenbrainz).size(), 1u);
    EXPECT_EQ(queued_scrobbles(), 1u);
    EXPECT_EQ(queued_listens(), 0u);

    // The reverse.
    lastfm_answer = [] { return ScrobbleFixture::ok_reply(); };
    // ListenBrainz's queue is empty at this point, so the one listen left below is "Two".
    lb.submit = [] { return reply(503, "down"); };
    f.clock->advance_seconds(600);  // both backoffs over
    f.track("A", "Two", now() - 31);
    lastfm_tick();
    listen_tick();
    EXPECT_EQ(queued_scrobbles(), 0u);  // the backlog went first, then the live play
    EXPECT_EQ(queued_listens(), 1u);

    // Once ListenBrainz is back, its backlog goes; nothing reaches either target twice.
    lb.submit = [] { return reply(200, R"({"status":"ok"})"); };
    f.clock->advance_seconds(600);
    ASSERT_TRUE(run_sync(flush_pending(f.state, listenbrainz_target())));
    EXPECT_EQ(queued_listens(), 0u);
    // `accepted` holds only listens answered with 200, so the failed try of "Two" is absent and a
    // double delivery would show as a third entry.
    EXPECT_EQ(lb.accepted_copy(), (std::vector<std::string>{"One", "Two"}));
}

}  // namespace
}  // namespace wrenlet
