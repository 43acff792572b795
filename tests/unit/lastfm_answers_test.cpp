// Last.fm as it really answers: error codes with and without HTTP errors, per-play verdicts,
// refused plays in a batch, a stepped wall clock and a disk that cannot be written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lastfm/api_call.hpp"
#include "lastfm/scrobble_answer.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "scrobbling/session_watchdog.hpp"
#include "support/captured_output.hpp"
#include "support/full_disk_ops.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;
using Kind = LastfmFailureKind;
using Link = LastfmRow::Link;

// Lets a test answer with any HTTP status, also an error code under status 200.
FakeHttpServer::Reply reply(unsigned status, std::string body) {
    FakeHttpServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The message is always "m", which is why the expected texts below read like "Last.fm error 9: m".
std::string code_body(int code) { return R"({"error":)" + std::to_string(code) + R"(,"message":"m"})"; }

// Plays differ in track and timestamp alone, the two values by which the tests find them again in
// logs and in the queue.
PendingScrobble play(std::string track, std::int64_t timestamp) {
    return PendingScrobble{"Artist", std::move(track), std::nullopt, timestamp, std::nullopt, 1, 0};
}

// Counts by exact subtitle, where the wording for the user stands.
std::size_t popups_saying(testing::DesktopRecorder& desktop, const std::string& subtitle) {
    std::size_t n = 0;
    for (const auto& p : desktop.popups_copy()) n += p.subtitle == subtitle ? 1 : 0;
    return n;
}

// An error code in the body decides the kind; the HTTP status decides when there is none. So code
// 9 means an ended session under 200 and under 403 alike, while a 403 with an HTML page means that
// the network refuses.
TEST(LastfmFailure, JudgedByLastfmsCodeWhateverTheStatus) {
    struct Case {
        unsigned status;
        std::string body;
        Kind kind;
        std::optional<std::int64_t> code;
        std::string text_start;
    };
    // The text opens with "Last.fm error" under status 200 and with "HTTP" and the status
    // otherwise. A code sent as the string "4" is read as the number 4. A 200 that is no JSON
    // counts as transient, since the page may come from a captive portal.
    const std::vector<Case> cases = {
        {200, code_body(9), Kind::session_ended, 9, "Last.fm error 9: m"},
        {403, code_body(9), Kind::session_ended, 9, "HTTP 403 Forbidden: {"},
        {200, R"({"error":"4","message":"m"})", Kind::login_refused, 4, "Last.fm error 4: m"},
        {200, code_body(10), Kind::api_key_refused, 10, "Last.fm error 10"},
        {403, code_body(26), Kind::api_key_refused, 26, "HTTP 403"},
        {200, code_body(11), Kind::transient, 11, "Last.fm error 11"},
        {503, code_body(16), Kind::transient, 16, "HTTP 503"},
        {200, code_body(29), Kind::transient, 29, "Last.fm error 29"},
        {200, code_body(8), Kind::transient, 8, "Last.fm error 8"},
        {200, code_body(6), Kind::refused, 6, "Last.fm error 6"},
        {400, code_body(13), Kind::bad_signature, 13, "HTTP 400 Bad Request"},
        {200, code_body(3), Kind::unexpected_answer, 3, "Last.fm error 3"},
        {407, "<html>login</html>", Kind::proxy_login, std::nullopt, "HTTP 407"},
        {403, "<html>Forbidden</html>", Kind::network_refused, std::nullopt, "HTTP 403 Forbidden: <html>"},
        {502, "<html>Bad gateway</html>", Kind::transient, std::nullopt, "HTTP 502"},
        {429, "slow down", Kind::transient, std::nullopt, "HTTP 429"},
        {404, "no such page", Kind::unexpected_answer, std::nullopt, "HTTP 404"},
        {200, "<html>captive portal</html>", Kind::transient, std::nullopt, "JSON parse error: "},
    };
    // The handler reads this index by reference. It moves on after run_sync has returned, so the
    // server answers each call with the row under test.
    std::size_t at = 0;
    FakeHttpServer server([&](const auto&) { return reply(cases[at].status, cases[at].body); });
    auto client = make_http_client();
    ASSERT_TRUE(client);
    for (; at < cases.size(); ++at) {
        const auto& c = cases[at];
        auto answer = run_sync(lastfm_call(LastfmApi{*client, server.url(), ""}, ScrobbleFixture::default_config(), {}));
        // An error code under status 200 must come back as a failure too, not as an answer.
        ASSERT_FALSE(answer) << c.body;
        EXPECT_EQ(answer.error().kind, c.kind) << c.status << " " << c.body;
        EXPECT_EQ(answer.error().code, c.code) << c.body;
        EXPECT_TRUE(answer.error().text.starts_with(c.text_start)) << answer.error().text;
    }
}

TEST(PlayVerdicts, ReadFromOneObjectOrAList) {
    using Outcome = PlayVerdict::Outcome;
    // Six entries for seven plays, with codes as strings and as a number. The outcomes follow the
    // code of each entry, not the totals in @attr.
    const auto list = nlohmann::json::parse(R"({"scrobbles":{"@attr":{"accepted":1,"ignored":4},"scrobble":[
        {"ignoredMessage":{"code":"0","#text":""}},
        {"ignoredMessage":{"code":"1","#text":"Artist name failed filter: Unknown"}},
        {"ignoredMessage":{"code":2,"#text":""}},
        {"ignoredMessage":{"code":"3","#text":"Timestamp failed filter: too old"}},
        {"ignoredMessage":{"code":"4","#text":""}},
        {"ignoredMessage":{"code":"5","#text":"Daily scrobble limit exceeded"}}]}})");
    const auto verdicts = read_play_verdicts(list, 7);
    // Codes 1 to 3 give the play up for good. Codes 4 and 5 are about the clock and the day's
    // limit, so they get outcomes of their own and the play can go later.
    const std::vector<Outcome> expected = {Outcome::delivered,   Outcome::dropped,     Outcome::dropped,
                                           Outcome::dropped,     Outcome::clock_ahead, Outcome::daily_limit,
                                           Outcome::delivered};  // not mentioned: as before, delivered
    // Stops here on a wrong count, as the loop below indexes both lists.
    ASSERT_EQ(verdicts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(verdicts[i].outcome, expected[i]) << i;
    EXPECT_EQ(verdicts[1].reason, "Artist name failed filter: Unknown");
    // Last.fm sent an empty text for this entry, so a stock reason takes its place.
    EXPECT_EQ(verdicts[2].reason, "track ignored");

    // For a single play Last.fm sends an object in place of a list; it must be read the same way.
    const auto one = nlohmann::json::parse(R"({"scrobbles":{"scrobble":{"ignoredMessage":{"code":"5","#text":""}}}})");
    EXPECT_EQ(read_play_verdicts(one, 1).at(0).outcome, Outcome::daily_limit);
    // An answer without any verdict counts as delivered; treating it as a failure would send the
    // play again.
    EXPECT_EQ(read_play_verdicts(nlohmann::json::parse("{}"), 1).at(0).outcome, Outcome::delivered);
}

// A live send meets each answer; what follows for the key, the play, the row, the popups and
// the next attempt.
TEST(LastfmAnswers, EachErrorCodeThroughALiveSend) {
    struct Case {
        unsigned status;
        std::string body;
        // False means that the session key is gone from memory and from the settings file.
        bool key_kept;
        std::size_t queued;   // plays still waiting afterwards
        std::size_t refused;  // plays kept aside
        Link row;
        // The exact subtitle; an empty string means that no popup may appear.
        std::string popup;
        std::optional<int> next_try_after;  // seconds; none: not before the user acts
    };
    const std::string ended = "Session ended. Sign in again from the extension";
    const std::string key_refused = "Last.fm refuses this build's API key";
    // In words, never the answer: an outage is "not answering", other causes are named.
    const std::string unavailable = "Last.fm is not answering right now";
    // Three groups. An ended session or refused API key waits for the user. An outage, a network
    // refusal or an answer not understood keeps the play and tries again after 10 s. Code 6 blames
    // the play itself, which moves to the refused list while the link stays connected.
    const std::vector<Case> cases = {
        {200, code_body(9), false, 1, 0, Link::sign_in_again, ended, std::nullopt},
        {403, code_body(9), false, 1, 0, Link::sign_in_again, ended, std::nullopt},
        {200, code_body(4), false, 1, 0, Link::sign_in_again, ended, std::nullopt},
        {200, code_body(10), true, 1, 0, Link::api_key_refused, key_refused, std::nullopt},
        {200, code_body(26), true, 1, 0, Link::api_key_refused, key_refused, std::nullopt},
        {200, code_body(11), true, 1, 0, Link::not_connected, unavailable, 10},
        {200, code_body(16), true, 1, 0, Link::not_connected, unavailable, 10},
        {200, code_body(29), true, 1, 0, Link::not_connected, unavailable, 10},
        {403, "<html>no</html>", true, 1, 0, Link::network_refused, "Last.fm turns this network away", 10},
        {200, code_body(6), true, 0, 1, Link::connected, "", 0},
        // About the request, not the play: kept, the link backs off naming the cause.
        {200, code_body(13), true, 1, 0, Link::signature_refused, "Last.fm refused this program's signature", 10},
        {404, "<html>Not Found</html>", true, 1, 0, Link::unexpected_answer,
         "Last.fm gave an answer this program does not understand", 10},
        {407, "<html>Proxy</html>", true, 1, 0, Link::proxy_login, "The proxy asks for a user name and password", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The same answer goes to every request, so the later attempts fail in the same way as the
        // first.
        ScrobbleFixture f([&](const auto&) { return reply(c.status, c.body); });
        // The key as the extension stored it: an ended session must leave the file too.
        AppConfig stored;
        stored.lastfm = ScrobbleFixture::default_config();
        stored.lastfm.session_key = "SK";
        ASSERT_TRUE(save_app_config(stored));
        // Started 30 s ago with no known duration, the play is due at once and a single worker
        // iteration sends it.
        f.track("A", "T", f.clock->unix_seconds() - 30);
        testing::capture_stdout();
        testing::capture_stderr();
        run_sync(scrobble_worker_iteration(f.state));
        EXPECT_EQ(f.session_key().has_value(), c.key_kept);
        // Compares the file with the expectation: the stored key is empty exactly when it should
        // not have been kept.
        EXPECT_EQ(load_app_config().value()->lastfm.session_key.empty(), !c.key_kept);
        // There is one play in the test, so it is either still queued or kept aside, never both
        // and never lost.
        EXPECT_EQ(f.store->load()->size(), c.queued);
        EXPECT_EQ(f.store->refused().load()->size(), c.refused);
        ASSERT_TRUE(f.desktop->last_lastfm_row());
        EXPECT_EQ(f.desktop->last_lastfm_row()->link, c.row);
        EXPECT_EQ(f.desktop->popups_copy().size(), c.popup.empty() ? 0u : 1u);
        if (!c.popup.empty()) {
            EXPECT_EQ(popups_saying(*f.desktop, c.popup), 1u);
        }

        // The next attempt: a backlog pass and a watchdog cycle, before and after the backoff.
        const std::size_t sent = f.lastfm.request_count();
        // Runs both the backlog pass and the watchdog, because a backoff that held just one of
        // them would still let requests through.
        const auto attempt = [&] {
            (void)run_sync(flush_pending_scrobbles(f.state));
            run_sync(lastfm_watchdog_cycle(f.state));
        };
        if (c.next_try_after) {
            // With a backoff of 10 s the clock stands at 9 s here, and no request may go out.
            f.clock->advance_seconds(*c.next_try_after - 1);
            attempt();
            EXPECT_EQ(f.lastfm.request_count(), sent + (c.queued > 0 && *c.next_try_after <= 1 ? 1 : 0));
            f.clock->advance_seconds(1);
            attempt();
            // At the tenth second a request goes out, provided something is waiting. For code 6
            // the queue is empty and the count stays where it was.
            EXPECT_EQ(f.lastfm.request_count() > sent, c.queued > 0);
        } else {
            // Far longer than the 10 s backoff, so a request now would mean that the stop was
            // treated as a passing outage.
            f.clock->advance_seconds(700);
            attempt();
            attempt();
            EXPECT_EQ(f.lastfm.request_count(), sent);
        }
        // The attempt after the backoff fails again with the same cause, and it must not bring a
        // second popup.
        EXPECT_LE(f.desktop->popups_copy().size(), 1u);  // each stop is said once
        testing::captured_stdout();
        testing::captured_stderr();
    }
}

// With a user name and password at hand the watchdog can sign in by itself, without the extension.
LastfmConfig login_config() {
    LastfmConfig c = ScrobbleFixture::default_config();
    c.username = "ann";
    c.password = "secret password";
    return c;
}

TEST(LastfmAnswers, AnEndedSessionResumesWithASignInAndARefusedPasswordIsNotTriedAgain) {
    bool password_ok = true;
    // Sign-in requests are told apart by their method. Any other request fails while it carries
    // the old key SK and succeeds with the new one.
    ScrobbleFixture f(
        [&](const FakeHttpServer::Request& r) {
            if (r.body.find("getMobileSession") != std::string::npos) {
                return password_ok ? ScrobbleFixture::ok_reply(R"({"session":{"key":"NEW"}})") : reply(200, code_body(4));
            }
            return r.body.find("sk=SK&") != std::string::npos ? reply(403, code_body(9)) : ScrobbleFixture::ok_reply();
        },
        "SK", login_config());
    testing::capture_stdout();
    testing::capture_stderr();
    ASSERT_TRUE(f.store->save({play("a", 100)}));
    (void)run_sync(flush_pending_scrobbles(f.state));
    // The failed flush drops the dead key but leaves the play in the queue for the session to
    // come.
    EXPECT_FALSE(f.session_key());
    EXPECT_EQ(f.store->load()->size(), 1u);
    run_sync(lastfm_watchdog_cycle(f.state));  // signs in with the password, then delivers
    EXPECT_EQ(f.session_key(), "NEW");
    EXPECT_EQ(f.store->load()->size(), 0u);
    EXPECT_EQ(f.desktop->last_lastfm_row()->link, Link::connected);

    // The new session ends too, and now the password is refused: asked once, then never again.
    f.lastfm.set_handler([](const FakeHttpServer::Request& r) {
        return r.body.find("getMobileSession") != std::string::npos ? reply(200, code_body(4)) : reply(403, code_body(9));
    });
    ASSERT_TRUE(f.store->save({play("b", 200)}));
    (void)run_sync(flush_pending_scrobbles(f.state));
    // The watchdog tries the password once here and gets code 4, which says that the login itself
    // is wrong.
    run_sync(lastfm_watchdog_cycle(f.state));
    // The count includes that refused sign-in, so a further try in the loop would raise it.
    const std::size_t sent = f.lastfm.request_count();
    // Three cycles 700 s apart rule out a retry that is merely delayed by a backoff.
    for (int i = 0; i < 3; ++i) {
        f.clock->advance_seconds(700);
        run_sync(lastfm_watchdog_cycle(f.state));
    }
    testing::captured_stdout();
    testing::captured_stderr();
    EXPECT_EQ(f.lastfm.request_count(), sent);
    EXPECT_EQ(f.desktop->last_lastfm_row()->link, Link::sign_in_again);
    // This wording differs from the one for an ended session: it tells the user that the password
    // is the cause.
    EXPECT_EQ(popups_saying(*f.desktop, "Wrong user name or password. Sign in again from the extension"), 1u);
    EXPECT_EQ(f.store->load()->size(), 1u);  // kept for the next session
}

TEST(LastfmAnswers, IgnoredPlaysInOneBatchAreJudgedOneByOne) {
    ScrobbleFixture f([](const auto&) {
        return ScrobbleFixture::ok_reply(R"({"scrobbles":{"@attr":{"accepted":1,"ignored":4},"scrobble":[
            {"ignoredMessage":{"code":"0","#text":""}},
            {"ignoredMessage":{"code":"1","#text":"Artist ignored"}},
            {"ignoredMessage":{"code":"3","#text":"Timestamp too old"}},
            {"ignoredMessage":{"code":"4","#text":"Timestamp too new"}},
            {"ignoredMessage":{"code":"5","#text":"Daily limit"}}]}})");
    });
    // The order matters, since verdicts are matched to plays by position: "ok" gets code 0,
    // "artist" 1, "old" 3, "new" 4 and "limit" 5.
    ASSERT_TRUE(f.store->save({play("ok", 1), play("artist", 2), play("old", 3), play("new", 4), play("limit", 5)}));
    testing::capture_stdout();
    testing::capture_stderr();
    // The result counts the plays that are settled: one delivered and two dropped.
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(0), 3u);
    const std::string err = testing::captured_stderr();
    testing::captured_stdout();
    EXPECT_NE(err.find("ignored by Last.fm, dropped => artist='Artist' track='artist' timestamp=2 reason=Artist "
                       "ignored (code 1)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("track='old' timestamp=3 reason=Timestamp too old (code 3)"), std::string::npos) << err;
    const auto left = *f.store->load();
    // The plays with codes 4 and 5 stay queued, as neither code finds fault with the play itself.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].track, "new");
    EXPECT_EQ(left[0].retry_count, 1u);
    EXPECT_EQ(left[1].track, "limit");
    // Nothing more today (UTC), whatever the backoff says.
    EXPECT_EQ(f.status().paused_until, next_utc_day(f.clock->unix_seconds()));
    f.clock->advance_seconds(700);
    // The fallback of 9 keeps a failed flush from passing as zero plays sent.
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(9), 0u);
    EXPECT_EQ(f.lastfm.request_count(), 1u);
    // next_utc_day gives seconds and the clock takes milliseconds. The pause ends at this very
    // second, not one later.
    f.clock->set_millis(next_utc_day(f.clock->unix_seconds()) * 1000);
    f.lastfm.set_handler([](const auto&) { return ScrobbleFixture::ok_reply(); });
    // Both plays left over go now, the one ahead of the clock and the one over the limit.
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(0), 2u);
}

TEST(LastfmAnswers, ARefusedPlayIsFoundInItsBatchAndKeptAsideWhileTheRestGoes) {
    // Refuses any batch that contains the bad play, without saying which play is at fault, so the
    // sender has to find it by splitting.
    ScrobbleFixture f([](const FakeHttpServer::Request& r) {
        return r.body.find("Bad") != std::string::npos ? reply(200, R"({"error":6,"message":"Invalid parameters"})")
                                                        : ScrobbleFixture::ok_reply();
    });
    ASSERT_TRUE(f.store->save({play("g1", 1), play("g2", 2), play("Bad", 3), play("g4", 4), play("g5", 5)}));
    testing::capture_stdout();
    testing::capture_stderr();
    // A refused batch is halved, rounding down: 5 splits into 2 and 3, and 3 into 1 and 2. A batch
    // of one that is refused cannot be split further, so its play is set aside. That play is not
    // in the count of 4.
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(0), 4u);  // in the same pass
    testing::captured_stdout();
    const std::string err = testing::captured_stderr();
    EXPECT_NE(err.find("refused by Last.fm, kept aside => artist='Artist' track='Bad' timestamp=3 err=Last.fm error 6"),
              std::string::npos)
        << err;
    EXPECT_EQ(f.lastfm.request_count(), 5u);  // all five; g1 g2; Bad g4 g5; Bad; g4 g5
    EXPECT_TRUE(f.store->load()->empty());
    const auto refused = *f.store->refused().load();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].play.track, "Bad");
    EXPECT_TRUE(refused[0].error.starts_with("Last.fm error 6: Invalid parameters")) << refused[0].error;
    // The link still reads as connected; the refused play is mentioned beside it.
    EXPECT_EQ(lastfm_row_text(*f.desktop->last_lastfm_row()), "Last.fm: connected \u00b7 1 play refused");
    EXPECT_FALSE(f.status().backoff_failures);  // a refusal is no outage
    // Never sent again.
    ASSERT_TRUE(f.store->enqueue(play("g6", 6)));
    // Just the new play goes. Had "Bad" stayed in the queue, this batch would have been refused
    // and split again.
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(0), 1u);
    EXPECT_EQ(f.lastfm.requests().back().body.find("Bad"), std::string::npos);
}

TEST(LastfmAnswers, APlayIsTimedOnTheSteadyClockWhateverTheWallClockDoes) {
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(); });
    // The play is already 10 s old when it arrives, and those seconds count towards the 30.
    const std::int64_t start = f.clock->unix_seconds() - 10;
    f.track("A", "T", start);
    testing::capture_stdout();
    // A time sync steps the clock back an hour ten seconds into the play.
    f.clock->set_millis(f.clock->unix_millis() - 3'600'000);
    // 10 s before arrival and 19 s after make 29 s, one short of being due, although the wall
    // clock shows an earlier time than the start.
    f.clock->advance_seconds(19);
    run_sync(scrobble_worker_iteration(f.state));
    EXPECT_EQ(f.lastfm.request_count(), 0u);
    f.clock->advance_seconds(1);  // 30 s played
    run_sync(scrobble_worker_iteration(f.state));
    ASSERT_EQ(f.lastfm.request_count(), 1u);
    // The timestamp sent is the start as first reported, untouched by the step of the wall clock.
    EXPECT_NE(f.lastfm.requests()[0].body.find("timestamp=" + std::to_string(start)), std::string::npos);

    // Stepped forward: not early.
    f.track("B", "U", f.clock->unix_seconds());
    f.clock->set_millis(f.clock->unix_millis() + 3'600'000);
    // By the wall clock more than an hour has gone by, but the play has run for 29 s and must
    // wait.
    f.clock->advance_seconds(29);
    run_sync(scrobble_worker_iteration(f.state));
    testing::captured_stdout();
    EXPECT_EQ(f.lastfm.request_count(), 1u);
}

TEST(LastfmAnswers, AFullDiskLosesNoPlayAndSendsNoneTwice) {
    ScrobbleFixture f([](const auto&) { return reply(503, "down"); });
    testing::FullDisk disk;
    f.state.session_key = std::make_shared<Guarded<std::optional<std::string>>>("SK");
    PendingStore& store = *f.state.pending_store;
    // Saved before the disk fills up, so one play is on disk and the next one can be held in
    // memory alone.
    ASSERT_TRUE(store.save({play("old", 1)}));
    disk.fill();
    f.track("A", "T", f.clock->unix_seconds() - 30);
    testing::capture_stdout();
    testing::capture_stderr();
    run_sync(scrobble_worker_iteration(f.state));  // cannot be stored, cannot be sent
    // The play that could not be written is kept in memory and counted apart.
    EXPECT_EQ(store.unsaved_count(), 1u);
    // load() returns the stored play and the one in memory together, so callers see the whole
    // queue.
    EXPECT_EQ(store.load()->size(), 2u);
    EXPECT_EQ(f.desktop->last_lastfm_row()->waiting, 2u);
    // Just the start of the subtitle is compared, as the cause follows after the colon.
    const auto popups = f.desktop->popups_copy();
    EXPECT_EQ(std::ranges::count_if(popups, [](const auto& p) { return p.subtitle.starts_with("cannot save plays: "); }),
              1);

    // Last.fm is back, the disk still full: nothing goes, since what is sent cannot be written
    // down first; both wait.
    f.lastfm.set_handler([](const auto&) { return ScrobbleFixture::ok_reply(); });
    // As long as the first backoff in the table further up, so a wait of that kind is not what
    // keeps the request count still.
    f.clock->advance_seconds(10);
    const auto before = f.lastfm.request_count();
    (void)run_sync(flush_pending_scrobbles(f.state));
    EXPECT_EQ(f.lastfm.request_count(), before);
    EXPECT_EQ(store.load()->size(), 2u);

    // Space again: the play waiting in memory is stored, and both go, once.
    disk.free();
    f.clock->advance_seconds(20);
    // Has to succeed before the flush, since a play is sent once it is on disk and not earlier.
    ASSERT_TRUE(store.retry_unsaved());
    EXPECT_EQ(store.unsaved_count(), 0u);
    ASSERT_TRUE(run_sync(flush_pending_scrobbles(f.state)));
    (void)run_sync(flush_pending_scrobbles(f.state));
    testing::captured_stdout();
    testing::captured_stderr();
    std::size_t scrobbles = 0;
    // Looks through the requests from the start of the test, so a total of 1 also proves that no
    // scrobble went out while the disk was full.
    for (const auto& request : f.lastfm.requests()) scrobbles += request.body.find("track.scrobble") != std::string::npos;
    EXPECT_EQ(scrobbles, 1u);  // one batch with both
    // A new store has nothing in memory from the first one, so this reads what is really on disk.
    EXPECT_TRUE(PendingStore(f.clock, testing::lastfm_any_age()).load()->empty());
}

// Against runaway input only: a queue at its cap keeps every play it holds, refuses newcomers,
// and says so once, in a popup.
TEST(LastfmAnswers, AFullQueueKeepsWhatWaitsAndSaysSoOnce) {
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(); });
    std::vector<PendingScrobble> plays;
    // Names and timestamps all differ, so no play can pass for a repeat of another. The newcomers
    // below have later timestamps, 900'000 and up, for the same reason.
    for (std::size_t i = 0; i < PendingStore::capacity; ++i) plays.push_back(play("t" + std::to_string(i), 1000 + static_cast<std::int64_t>(i)));
    // Saving exactly as many plays as the cap allows still works; it is the next one that is
    // refused.
    ASSERT_TRUE(f.store->save(plays));
    testing::capture_stderr();
    auto refused = f.store->enqueue(play("one more", 900'000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the queue for Last.fm is full (200000 plays)");
    // A second refusal fails like the first but must not bring another popup, which the count of 1
    // below confirms.
    EXPECT_FALSE(f.store->enqueue(play("and another", 900'001)));
    testing::captured_stderr();
    EXPECT_EQ(popups_saying(*f.desktop, "200000 plays are waiting for Last.fm: no more are kept until some are sent"), 1u);
    // Still at the cap: no waiting play was pushed out to make room for a newcomer.
    EXPECT_EQ(f.store->load()->size(), PendingStore::capacity);
    EXPECT_EQ(f.desktop->last_lastfm_row()->waiting, PendingStore::capacity);
}

}  // namespace
}  // namespace wrenlet
