// Exactly once across kills and lost answers: the delivery journal, plays in doubt settled by
// asking Last.fm, answers about the request that keep every play, and refused plays that come
// back when the credentials change.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "plays/delivery_journal.hpp"
#include "support/full_disk_ops.hpp"
#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/play_actions.hpp"
#include "state/lastfm_row.hpp"
#include "support/captured_output.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"
#include "util/file_ops.hpp"
#include "util/send_gate.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;

PendingScrobble play(std::string track, std::int64_t timestamp) {
    return PendingScrobble{"Artist", std::move(track), std::nullopt, timestamp, std::nullopt, 1, 0};
}

std::string param(const std::string& text, const std::string& name) {
    for (std::size_t at = 0; (at = text.find(name + "=", at)) != std::string::npos; ++at) {
        if (at != 0 && text[at - 1] != '&' && text[at - 1] != '?') continue;
        const auto start = at + name.size() + 1;
        return text.substr(start, text.find('&', start) - start);
    }
    return {};
}

// A Last.fm that keeps what it accepted, so that twice is visible, and lists it through
// user.getRecentTracks. `lose_answers` takes the plays and then answers as a failing gateway
// would: the request arrived, its answer never did.
class ProfileStandIn {
  public:
    FakeHttpServer::Handler handler() {
        return [this](const FakeHttpServer::Request& request) { return answer(request); };
    }

    std::map<std::int64_t, int> accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    void set_lose_answers(bool lose) {
        std::lock_guard lock(mutex_);
        lose_answers_ = lose;
    }
    void set_failure(unsigned status, std::string body) {
        std::lock_guard lock(mutex_);
        failure_status_ = status;
        failure_body_ = std::move(body);
    }
    // Adds a scrobble made elsewhere (or before the last answer was lost).
    void add(std::int64_t timestamp, std::string track) {
        std::lock_guard lock(mutex_);
        ++accepted_[timestamp];
        names_[timestamp] = std::move(track);
    }
    int recent_requests() {
        std::lock_guard lock(mutex_);
        return recent_requests_;
    }
    // The names Last.fm holds for each start time, in the order they came.
    std::map<std::int64_t, std::vector<std::string>> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // user.getRecentTracks waits until the server's release(): a slow check of plays in doubt.
    void set_hold_recent(bool hold) {
        std::lock_guard lock(mutex_);
        hold_recent_ = hold;
    }

  private:
    FakeHttpServer::Reply answer(const FakeHttpServer::Request& request) {
        std::lock_guard lock(mutex_);
        FakeHttpServer::Reply reply;
        const std::string method = request.method == "GET" ? param(request.target, "method") : param(request.body, "method");
        if (method == "user.getInfo") {
            reply.body = R"({"user":{"name":"ann"}})";
            return reply;
        }
        if (method == "user.getRecentTracks") {
            ++recent_requests_;
            reply.hold = hold_recent_;
            EXPECT_EQ(param(request.target, "user"), "ann");
            const std::int64_t from = std::stoll(param(request.target, "from"));
            const std::int64_t to = std::stoll(param(request.target, "to"));
            nlohmann::json tracks = nlohmann::json::array();
            for (const auto& [when, times] : accepted_) {
                if (when < from || when > to) continue;
                // Last.fm's own spelling of the artist: the match leans on the time and title.
                tracks.push_back({{"artist", {{"#text", "ARTIST"}}},
                                  {"name", names_[when]},
                                  {"date", {{"uts", std::to_string(when)}}}});
            }
            tracks.push_back({{"artist", {{"#text", "Now"}}}, {"name", "Playing"}, {"@attr", {{"nowplaying", "true"}}}});
            reply.body = nlohmann::json{{"recenttracks", {{"track", tracks}, {"@attr", {{"totalPages", "1"}}}}}}.dump();
            return reply;
        }
        if (failure_status_ != 0) {
            reply.status = failure_status_;
            reply.body = failure_body_;
            reply.content_type = "text/html";
            return reply;
        }
        for (int i = 0;; ++i) {
            const std::string stamp = param(request.body, "timestamp%5B" + std::to_string(i) + "%5D");
            if (stamp.empty()) break;
            const std::int64_t when = std::stoll(stamp);
            ++accepted_[when];
            names_[when] = param(request.body, "track%5B" + std::to_string(i) + "%5D");
            received_[when].push_back(names_[when]);
        }
        if (lose_answers_) {
            reply.status = 502;
            reply.body = "<html>Bad gateway</html>";
            reply.content_type = "text/html";
            return reply;
        }
        reply.body = R"({"scrobbles":{"@attr":{"accepted":1,"ignored":0}}})";
        return reply;
    }

    std::mutex mutex_;
    std::map<std::int64_t, int> accepted_;
    std::map<std::int64_t, std::string> names_;
    bool lose_answers_ = false;
    unsigned failure_status_ = 0;
    std::string failure_body_;
    int recent_requests_ = 0;
    std::map<std::int64_t, std::vector<std::string>> received_;
    bool hold_recent_ = false;
};

TEST(DeliveryJournal, RecoversDeliveredAndInDoubtAndRemembersDeliveredPlaysForTwoWeeks) {
    testing::TempDir folder;
    testing::ScopedEnv env;
    env.set_app_folders(folder.path());
    constexpr std::int64_t now = 1'750'000'000;
    constexpr std::int64_t days = 24 * 60 * 60;
    auto clock = std::make_shared<ManualClock>(now * 1000);
    const auto a = play("a", now - 13 * days), b = play("b", now - 13 * days + 1), c = play("c", now - 1);
    const auto old = play("old", now - 15 * days);
    {
        DeliveryJournal journal(program_database(clock), QueueNames::lastfm(), clock);
        (void)journal.recover();
        ASSERT_TRUE(journal.sending(std::vector{old, a, b, c}));
        ASSERT_TRUE(journal.settled(std::vector{old, a}, std::vector{b}));
    }
    const auto keys = [](const std::vector<PendingScrobble>& plays) {
        std::vector<std::string> out;
        for (const auto& p : plays) out.push_back(identity_key(p));
        return out;
    };
    {
        // A new start: a (delivered 13 days ago) is remembered, the play of 15 days ago is not;
        // c was sent with no answer written: in doubt, not delivered; b surely not delivered.
        DeliveryJournal journal(program_database(clock), QueueNames::lastfm(), clock);
        const auto recovered = journal.recover();
        EXPECT_EQ(keys(recovered.delivered), keys({a}));
        EXPECT_EQ(keys(recovered.in_doubt), keys({c}));
        EXPECT_TRUE(journal.recover().delivered.empty());  // read once
        ASSERT_TRUE(journal.settled(std::vector{c}, {}));
        // The other target's marks are its own.
        DeliveryJournal listens(program_database(clock), QueueNames::listenbrainz(), clock);
        EXPECT_TRUE(listens.recover().delivered.empty());
    }
    // Two weeks on, nothing is left to remember.
    clock->advance_seconds(15 * days);
    DeliveryJournal later(program_database(clock), QueueNames::lastfm(), clock);
    const auto recovered = later.recover();
    EXPECT_TRUE(recovered.delivered.empty());
    EXPECT_TRUE(recovered.in_doubt.empty());
}

TEST(ExactlyOnce, ABatchWhoseAnswerWasLostIsAskedAboutNeverResentBlindly) {
    ProfileStandIn profile;
    ScrobbleFixture f(profile.handler());
    ASSERT_TRUE(f.store->save({play("a", 100), play("b", 200), play("c", 300)}));
    profile.set_lose_answers(true);
    testing::capture_stderr();
    (void)run_sync(flush_pending_scrobbles(f.state));
    EXPECT_NE(testing::captured_stderr().find("3 plays may have reached Last.fm without an answer"), std::string::npos);
    EXPECT_EQ(f.store->in_doubt_count(), 3u);
    EXPECT_EQ(f.store->load()->size(), 3u);  // kept, counted, not dropped

    // Last.fm answers again: the pass asks first, finds all three and sends nothing.
    profile.set_lose_answers(false);
    f.clock->advance_seconds(700);
    testing::capture_stdout();
    (void)run_sync(flush_pending_scrobbles(f.state));
    EXPECT_NE(testing::captured_stdout().find("in doubt, Last.fm has it => artist='Artist' track='b'"), std::string::npos);
    EXPECT_EQ(profile.accepted(), (std::map<std::int64_t, int>{{100, 1}, {200, 1}, {300, 1}}));
    EXPECT_TRUE(f.store->load()->empty());
    EXPECT_EQ(f.store->in_doubt_count(), 0u);
}

TEST(ExactlyOnce, AfterAKillMidRequestOnlyWhatLastfmLacksIsSentAgain) {
    ProfileStandIn profile;
    ScrobbleFixture f(profile.handler());
    const auto taken = play("taken", 100), lost = play("lost", 200);
    ASSERT_TRUE(f.store->save({taken, lost}));
    // The run before was killed with both on their way; Last.fm got only the first.
    {
        DeliveryJournal before(program_database(), QueueNames::lastfm());
        ASSERT_TRUE(before.sending(std::vector{taken, lost}));
    }
    profile.add(100, "taken");

    testing::capture_stderr();
    // A new start: the store reads the journal with the queue.
    auto restarted = std::make_shared<PendingStore>(f.clock, testing::lastfm_any_age());
    f.state.pending_store = restarted;
    ASSERT_EQ(restarted->load()->size(), 2u);
    EXPECT_NE(testing::captured_stderr().find("2 plays were on their way to Last.fm when the program last ended"),
              std::string::npos);
    testing::capture_stdout();
    auto flushed = run_sync(flush_pending_scrobbles(f.state));
    const std::string settled = testing::captured_stdout();
    EXPECT_NE(settled.find("in doubt, Last.fm has it => artist='Artist' track='taken'"), std::string::npos) << settled;
    EXPECT_NE(settled.find("in doubt, sending again => artist='Artist' track='lost'"), std::string::npos) << settled;
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(profile.accepted(), (std::map<std::int64_t, int>{{100, 1}, {200, 1}}));
    EXPECT_TRUE(restarted->load()->empty());
    EXPECT_EQ(profile.recent_requests(), 1);

    // While Last.fm cannot be asked, plays in doubt wait: counted, never sent, never dropped.
    ScrobbleFixture g([](const auto&) {
        FakeHttpServer::Reply reply;
        reply.status = 503;
        reply.body = "<html>down</html>";
        return reply;
    });
    ASSERT_TRUE(g.store->save({play("x", 100)}));
    {
        DeliveryJournal before(program_database(), QueueNames::lastfm());
        ASSERT_TRUE(before.sending(std::vector{play("x", 100)}));
    }
    auto waiting = std::make_shared<PendingStore>(g.clock, testing::lastfm_any_age());
    g.state.pending_store = waiting;
    testing::capture_stderr();
    (void)run_sync(flush_pending_scrobbles(g.state));
    EXPECT_NE(testing::captured_stderr().find("1 plays in doubt wait: cannot ask Last.fm"), std::string::npos);
    EXPECT_EQ(waiting->load()->size(), 1u);
    for (const auto& request : g.lastfm.requests()) EXPECT_EQ(request.body.find("track.scrobble"), std::string::npos);
}

// The user removes and corrects plays while a pass waits for Last.fm to say which plays in doubt
// it has. Each action was answered as done, so the pass sends what the queue holds after the
// wait: the removed play never, the corrected one once under its new name; a play the pass has
// claimed for sending is refused as "being sent" and goes unchanged.
TEST(ExactlyOnce, WhatTheUserChangedDuringADoubtCheckIsWhatGoes) {
    ProfileStandIn profile;
    ScrobbleFixture f(profile.handler());
    const auto doubtful = play("doubt", 100), removed = play("removed", 200), corrected = play("wrong", 300);
    ASSERT_TRUE(f.store->save({doubtful, removed, corrected}));
    {
        DeliveryJournal before(program_database(), QueueNames::lastfm());
        ASSERT_TRUE(before.sending(std::vector{doubtful}));
    }
    auto restarted = std::make_shared<PendingStore>(f.clock, testing::lastfm_any_age());
    f.state.pending_store = restarted;
    ASSERT_EQ(restarted->load()->size(), 3u);
    profile.set_hold_recent(true);

    std::thread pass([&] { (void)run_sync(flush_pending_scrobbles(f.state)); });
    ASSERT_TRUE(f.lastfm.wait_for_requests(1));  // the pass is asking now

    struct Case {
        PlayAction action;
        PendingScrobble play;
        std::optional<PlayCorrection> correction;
        bool done;
    };
    const std::vector<Case> cases{
        {PlayAction::remove, removed, std::nullopt, true},
        {PlayAction::correct, corrected, PlayCorrection{"Artist", "right", std::nullopt}, true},
        // Claimed by the pass for its question: left alone.
        {PlayAction::remove, doubtful, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto acted = run_sync(act_on_play(f.state, lastfm_target(), c.action, c.play, c.correction));
        EXPECT_EQ(acted.has_value(), c.done) << c.play.track << ": " << (acted ? "done" : acted.error());
    }
    f.lastfm.release();
    pass.join();
    (void)run_sync(flush_pending_scrobbles(f.state));  // whatever the first pass left

    EXPECT_EQ(profile.received(),
              (std::map<std::int64_t, std::vector<std::string>>{{100, {"doubt"}}, {300, {"right"}}}));
    EXPECT_TRUE(restarted->load()->empty());
}

// What was delivered is known after a restart too: the same play reported again is not queued,
// and a waiting play cannot be corrected into its names.
TEST(ExactlyOnce, ADeliveredPlayStaysDeliveredAcrossARestart) {
    ProfileStandIn profile;
    ScrobbleFixture f(profile.handler());
    const std::int64_t started = f.clock->unix_seconds() - 600;
    const auto sent = play("sent", started);
    ASSERT_TRUE(f.store->save({sent}));
    ASSERT_TRUE(run_sync(flush_pending_scrobbles(f.state)));
    ASSERT_TRUE(f.store->load()->empty());

    auto restarted = std::make_shared<PendingStore>(f.clock, testing::lastfm_any_age());
    f.state.pending_store = restarted;
    ASSERT_TRUE(restarted->enqueue(sent));
    EXPECT_TRUE(restarted->load()->empty());
    const auto waiting = play("other", started);
    ASSERT_TRUE(restarted->enqueue(waiting));
    auto corrected =
        run_sync(act_on_play(f.state, lastfm_target(), PlayAction::correct, waiting, PlayCorrection{"Artist", "sent", {}}));
    ASSERT_FALSE(corrected);
    EXPECT_NE(corrected.error().find("already waiting or sent"), std::string::npos) << corrected.error();
    EXPECT_EQ(profile.received(), (std::map<std::int64_t, std::vector<std::string>>{{started, {"sent"}}}));
}

// A request goes only once its "sending" mark is on disk: with the database unwritable (a full
// disk) the plays wait, counted, said once, and the link is not blamed; they go once it is
// writable again.
TEST(ExactlyOnce, NoPlayGoesWithoutItsSendingMark) {
    ProfileStandIn profile;
    ScrobbleFixture f(profile.handler());
    ASSERT_TRUE(f.store->save({play("a", 100), play("b", 200)}));
    testing::FullDisk disk;
    disk.fill();
    testing::capture_stderr();
    for (int pass = 0; pass < 2; ++pass) (void)run_sync(flush_pending_scrobbles(f.state));
    const std::string said = testing::captured_stderr();
    EXPECT_NE(said.find("2 plays wait: plays database write error"), std::string::npos) << said;
    EXPECT_TRUE(profile.received().empty());
    EXPECT_EQ(f.store->load()->size(), 2u);
    EXPECT_EQ(f.store->in_doubt_count(), 0u);
    std::size_t told = 0;
    for (const auto& popup : f.desktop->popups_copy()) told += popup.subtitle.find("wait until the disk") != std::string::npos;
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(f.status().consecutive_failures, 0u) << "the link is not to blame";

    disk.free();
    ASSERT_TRUE(run_sync(flush_pending_scrobbles(f.state)));
    EXPECT_EQ(profile.received(), (std::map<std::int64_t, std::vector<std::string>>{{100, {"a"}}, {200, {"b"}}}));
    EXPECT_TRUE(f.store->load()->empty());
}

// Days of listening while Last.fm is down: every play is kept (far past the 500 an earlier
// version kept), and once Last.fm answers again each arrives exactly once.
TEST(ExactlyOnce, TwoThousandPlaysQueuedDuringAnOutageAreEachDeliveredOnce) {
    ProfileStandIn profile;
    ScrobbleFixture f(profile.handler());
    profile.set_failure(503, "<html>down</html>");
    for (std::int64_t i = 0; i < 2000; ++i) ASSERT_TRUE(f.store->enqueue(play("p" + std::to_string(i), 1000 + i)));
    testing::capture_stderr();
    testing::capture_stdout();
    (void)run_sync(flush_pending_scrobbles(f.state));
    EXPECT_TRUE(profile.accepted().empty());
    EXPECT_EQ(f.store->load()->size(), 2000u);

    profile.set_failure(0, "");
    f.clock->advance_seconds(3600);  // past the backoff
    // A pass sends one batch of 20: a hundred of them.
    for (int pass = 0; pass < 150 && !f.store->load()->empty(); ++pass) (void)run_sync(flush_pending_scrobbles(f.state));
    (void)run_sync(flush_pending_scrobbles(f.state));
    testing::captured_stderr();
    testing::captured_stdout();
    const auto accepted = profile.accepted();
    EXPECT_EQ(accepted.size(), 2000u);
    EXPECT_TRUE(std::ranges::all_of(accepted, [](const auto& entry) { return entry.second == 1; }));
    EXPECT_TRUE(f.store->load()->empty());
}

// Answers about the request or the way there, never about the plays: nothing is set aside, the
// link backs off with the cause on the tray's line, and everything goes once Last.fm answers.
TEST(ExactlyOnce, AnswersAboutTheRequestKeepEveryPlayAndRecover) {
    struct Case {
        unsigned status;
        std::string body;
        std::string row;
    };
    const std::vector<Case> cases = {
        {403, R"({"error":13,"message":"Invalid method signature supplied"})", "Last.fm: refused this program's signature"},
        {200, R"({"error":13,"message":"Invalid method signature supplied"})", "Last.fm: refused this program's signature"},
        {404, "<html>Not Found</html>", "Last.fm: unexpected answer (HTTP 404)"},
        {400, "<html>captive portal</html>", "Last.fm: unexpected answer (HTTP 400)"},
        {407, "<html>Proxy Authentication Required</html>", "Last.fm: the proxy asks for a login"},
        {200, R"({"error":3,"message":"Invalid Method"})", "Last.fm: unexpected answer (error 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        ProfileStandIn profile;
        profile.set_failure(c.status, c.body);
        ScrobbleFixture f(profile.handler());
        ASSERT_TRUE(f.store->save({play("a", 100), play("b", 200), play("c", 300)}));
        testing::capture_stderr();
        (void)run_sync(flush_pending_scrobbles(f.state));
        testing::captured_stderr();
        EXPECT_EQ(f.store->load()->size(), 3u);
        EXPECT_TRUE(f.store->refused().load()->empty());
        EXPECT_EQ(f.store->in_doubt_count(), 0u);
        ASSERT_TRUE(f.desktop->last_lastfm_row());
        EXPECT_EQ(lastfm_row_text(*f.desktop->last_lastfm_row()), c.row + " \u00b7 3 plays waiting");
        // Nothing before the backoff ends, then everything, once.
        profile.set_failure(0, "");
        (void)run_sync(flush_pending_scrobbles(f.state));
        EXPECT_TRUE(profile.accepted().empty());
        f.clock->advance_seconds(11);
        (void)run_sync(flush_pending_scrobbles(f.state));
        EXPECT_EQ(profile.accepted(), (std::map<std::int64_t, int>{{100, 1}, {200, 1}, {300, 1}}));
        EXPECT_EQ(lastfm_row_text(*f.desktop->last_lastfm_row()), "Last.fm: connected");
    }
}

TEST(ExactlyOnce, PlaysRefusedUnderOtherCredentialsGoBackToTheQueue) {
    ProfileStandIn profile;
    ScrobbleFixture f(profile.handler());
    // One refused before this version named contexts, one under the credentials in use now.
    const std::string now = lastfm_target().refusal_context(f.state, "SK");
    ASSERT_TRUE(f.store->refused().add({RefusedPlay{play("old", 100), "Last.fm error 13", 1, ""},
                                        RefusedPlay{play("bad", 200), "Last.fm error 6", 2, now}}));
    testing::capture_stdout();
    auto flushed = run_sync(flush_pending_scrobbles(f.state));
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_NE(testing::captured_stdout().find("1 refused plays back in the queue"), std::string::npos);
    EXPECT_EQ(profile.accepted(), (std::map<std::int64_t, int>{{100, 1}}));
    const auto kept = *f.store->refused().load();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].play.track, "bad");
    // Looked at once per context: the next pass reads nothing.
    EXPECT_EQ(*run_sync(flush_pending_scrobbles(f.state)), 0u);
}

TEST(SendGate, EndsWaitingForPassesAndLetsNoneStartAfter) {
    SendGate gate;
    auto pass = gate.enter();
    ASSERT_TRUE(pass);
    EXPECT_FALSE(gate.close_and_wait(std::chrono::milliseconds(20)));  // one still inside
    EXPECT_FALSE(gate.enter());
    pass.reset();
    EXPECT_TRUE(gate.close_and_wait(std::chrono::milliseconds(0)));

    // A closed gate stops a backlog pass before it sends anything.
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(); });
    ASSERT_TRUE(f.store->save({play("a", 100)}));
    f.state.send_gate->close_and_wait(std::chrono::milliseconds(0));
    EXPECT_EQ(*run_sync(flush_pending_scrobbles(f.state)), 0u);
    EXPECT_EQ(f.lastfm.request_count(), 0u);
}

}  // namespace
}  // namespace wrenlet
