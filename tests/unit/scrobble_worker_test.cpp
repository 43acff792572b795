#include <gtest/gtest.h>

#include <thread>

#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "support/captured_output.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"
#include "util/guarded_cycle.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;

// The status and this body come back in the error text as "HTTP 503 Service Unavailable: down",
// which other tests compare exactly.
FakeHttpServer::Reply failing(unsigned status = 503) {
    FakeHttpServer::Reply reply;
    reply.status = status;
    reply.body = "down";
    return reply;
}

class WorkerTest : public ::testing::Test {
protected:
    void tick() { run_sync(scrobble_worker_iteration(f.state)); }
    std::size_t queued() { return f.store->load()->size(); }
    std::size_t error_popups() {
        std::size_t n = 0;
        for (const auto& p : f.desktop->popups_copy()) n += p.subtitle == "Last.fm is not answering right now" ? 1 : 0;
        return n;
    }
    std::int64_t now() { return f.clock->unix_seconds(); }

    ScrobbleFixture f{[](const auto&) { return ScrobbleFixture::ok_reply(); }};
};

// Walks one play through the conditions that hold it back. At 29 seconds it is too young; one
// second later it is old enough, but first the missing presence and then the second presence flag
// keep it from being sent. Being held back must not mark the play as scrobbled, or it would be
// lost once the extension is back.
TEST_F(WorkerTest, ScrobblesOnlyAReadyPlayOfAConnectedExtension) {
    f.track("A", "T", now() - 29);
    tick();
    EXPECT_EQ(f.lastfm.request_count(), 0u);

    f.set_presence(false);
    f.clock->advance_seconds(1);
    tick();
    f.set_presence(true, true);
    tick();
    EXPECT_EQ(f.lastfm.request_count(), 0u);
    EXPECT_FALSE(f.tracker().scrobbled);

    f.set_presence(true);
    testing::capture_stdout();
    tick();
    const std::string out = testing::captured_stdout();
    EXPECT_NE(out.find("[SCROBBLE_WORKER] ready => artist='A' track='T' elapsed=30s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[SCROBBLE_WORKER] SCROBBLE OK => artist='A' track='T' resp={\"scrobbles\":"), std::string::npos)
        << out;
    ASSERT_EQ(f.lastfm.request_count(), 1u);
    // The timestamp sent is the start of the play, not the moment of sending: the clock has moved
    // one second, so the start is now 30 seconds back.
    EXPECT_NE(f.lastfm.requests()[0].body.find("timestamp=" + std::to_string(now() - 30)), std::string::npos);
    EXPECT_TRUE(f.tracker().scrobbled);
    tick();
    EXPECT_EQ(f.lastfm.request_count(), 1u);  // once only

    // A start of 0 would count as a very long play, and a start 100 seconds ahead is still 40
    // seconds ahead after the wait. Neither may be sent.
    for (const std::int64_t start : {std::int64_t{0}, now() + 100}) {
        f.track("B", "U", start);
        f.clock->advance_seconds(60);
        tick();
        EXPECT_EQ(f.lastfm.request_count(), 1u) << start;
    }
}

TEST(WorkerWithoutSession, QueuesTheReadyPlayOnceWithoutARequest) {
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(); }, std::nullopt);
    f.track("A", "T", f.clock->unix_seconds() - 40, "Album");
    testing::capture_stdout();
    run_sync(scrobble_worker_iteration(f.state));
    // The second iteration sees the same play still current and must not queue it again.
    run_sync(scrobble_worker_iteration(f.state));
    EXPECT_EQ(testing::captured_stdout().find("[PENDING_SCROBBLES] queued before session key\n") !=
                  std::string::npos,
              true);
    EXPECT_EQ(f.lastfm.request_count(), 0u);
    auto queued = *f.store->load();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].album, "Album");
    EXPECT_EQ(queued[0].timestamp, f.clock->unix_seconds() - 40);
    // Having no session is not a failed connection, so no error is recorded.
    EXPECT_FALSE(f.status().last_error);
}

// What a later start would read: the file itself, not this process's memory of deliveries.
std::size_t queued_on_disk(const ScrobbleFixture& f) {
    return PendingStore(f.clock, testing::lastfm_any_age()).load()->size();
}

// Follows the backoff from the first failure at second 0. The wait is 10 seconds, so nothing is
// sent at second 9. The flush at second 10 fails and the wait doubles to 20, so second 29 is still
// too early and second 30 delivers. That makes three requests in all.
TEST_F(WorkerTest, AFailedSendKeepsThePlayForTheBacklogAfterTheBackoff) {
    f.lastfm.set_handler([](const auto&) { return failing(); });
    f.track("A", "T", now() - 30);
    testing::capture_stderr();
    testing::capture_stdout();
    tick();
    EXPECT_TRUE(f.tracker().scrobbled);  // no quick second attempt: the backlog has it
    EXPECT_EQ(queued_on_disk(f), 1u);
    EXPECT_FALSE(f.status().connected);
    EXPECT_EQ(f.status().last_error, "HTTP 503 Service Unavailable: down");
    EXPECT_EQ(error_popups(), 1u);
    f.clock->advance_seconds(9);
    tick();
    // The fallback of 1 makes a failed flush fail the test; the flush has to succeed and report 0
    // sent.
    EXPECT_FALSE(run_sync(flush_pending_scrobbles(f.state)).value_or(1));  // still backing off
    EXPECT_EQ(f.lastfm.request_count(), 1u);

    f.clock->advance_seconds(1);
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(0), 0u);  // down again: 20 s now
    EXPECT_EQ(f.lastfm.request_count(), 2u);
    f.lastfm.set_handler([](const auto&) { return ScrobbleFixture::ok_reply(); });
    f.clock->advance_seconds(19);
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(9), 0u);
    f.clock->advance_seconds(1);
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(0), 1u);
    testing::captured_stdout();
    const std::string err = testing::captured_stderr();
    EXPECT_NE(err.find("[SCROBBLE_WORKER] SCROBBLE ERROR => artist='A' track='T' err=HTTP 503 Service Unavailable: down"),
              std::string::npos)
        << err;
    EXPECT_EQ(f.lastfm.request_count(), 3u);
    EXPECT_EQ(queued_on_disk(f), 0u);
    EXPECT_TRUE(f.status().connected);
    EXPECT_EQ(f.status().backoff_failures, 0u);
    // The second failure had the same text for the same track, so it raised no further popup.
    EXPECT_EQ(error_popups(), 1u);
}

// The failure is handled after the current track has changed. Whatever is queued must therefore
// come from the play that was sent and not from the tracker, which already holds the next one.
TEST_F(WorkerTest, AFailedPlayIsQueuedWithItsOwnAlbumWhenTheNextTrackHasStarted) {
    f.lastfm.set_handler([](const auto&) {
        auto reply = failing();
        reply.hold = true;
        return reply;
    });
    f.track("A", "T", now() - 30, "Album of T");
    testing::capture_stdout();
    testing::capture_stderr();
    std::thread worker([&] { tick(); });
    // Not ASSERT: returning with the thread still running would end the whole test process.
    EXPECT_TRUE(f.lastfm.wait_for_requests(1));
    f.track("B", "U", now(), "Album of U");  // the next track starts while Last.fm is slow
    // Must come before join(): the worker waits for the held reply and would never end.
    f.lastfm.release();
    worker.join();
    testing::captured_stdout();
    testing::captured_stderr();
    auto plays = *f.store->load();
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].track, "T");
    EXPECT_EQ(plays[0].album, "Album of T");
}

TEST(GuardedCycle, AThrowingCycleEndsWithOneLineAndTheTaskGoesOn) {
    int cycles = 0;
    auto cycle = [&]() -> boost::asio::awaitable<void> {
        ++cycles;
        throw std::runtime_error("filesystem error: cannot read");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call to cycle() itself, before guarded_cycle had anything to await.
        co_return;
    };
    testing::capture_stderr();
    // The lambda is a temporary that lives until run_sync returns, so the references it captured
    // stay valid while its coroutine runs.
    run_sync([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) co_await guarded_cycle("[SCROBBLE_WORKER]", cycle());
    }());
    EXPECT_EQ(testing::captured_stderr(),
              "[SCROBBLE_WORKER] cycle failed: filesystem error: cannot read\n"
              "[SCROBBLE_WORKER] cycle failed: filesystem error: cannot read\n");
    EXPECT_EQ(cycles, 2);
}

// Request 1 fails for A, request 2 delivers A from the backlog and request 3 fails for B. The
// success between them resets the failure state, so B's failure starts again with the 10 second
// wait.
TEST_F(WorkerTest, NewTrackShowsTheSameErrorAgainAndSuccessRestoresTheLink) {
    const auto ok = [](const auto&) { return ScrobbleFixture::ok_reply(); };
    f.lastfm.set_handler([](const auto&) { return failing(); });
    testing::capture_stderr();
    testing::capture_stdout();
    f.track("A", "T", now() - 30);
    tick();
    f.lastfm.set_handler(ok);
    f.clock->advance_seconds(10);
    EXPECT_EQ(run_sync(flush_pending_scrobbles(f.state)).value_or(0), 1u);
    f.lastfm.set_handler([](const auto&) { return failing(); });
    f.track("B", "U", now() - 30);
    tick();
    testing::captured_stdout();
    testing::captured_stderr();
    EXPECT_EQ(f.lastfm.request_count(), 3u);
    EXPECT_EQ(error_popups(), 2u);  // the same text, but another track

    f.lastfm.set_handler(ok);
    f.clock->advance_seconds(10);
    f.track("C", "V", now() - 30);
    testing::capture_stdout();
    const std::size_t requests_before = f.lastfm.request_count();
    tick();  // the backlog (B) goes first, then C live
    const std::string out = testing::captured_stdout();
    EXPECT_NE(out.find("[PENDING_SCROBBLES] pre-flush before live scrobble: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[SCROBBLE_WORKER] SCROBBLE OK => artist='C' track='V'"), std::string::npos) << out;
    EXPECT_EQ(f.lastfm.request_count(), requests_before + 2);
    const LastfmStatus status = f.status();
    EXPECT_TRUE(status.connected);
    EXPECT_FALSE(status.last_error);
    EXPECT_EQ(status.consecutive_failures, 0u);
    EXPECT_EQ(queued(), 0u);
}

// The play must be written to the store before the request goes out and removed after the answer.
// Otherwise a process killed during the send would lose it.
TEST_F(WorkerTest, APlayIsInTheStoreWhileItsSendIsUnderWay) {
    f.lastfm.set_handler([](const auto&) {
        auto reply = ScrobbleFixture::ok_reply();
        reply.hold = true;
        return reply;
    });
    f.track("A", "T", now() - 30);
    testing::capture_stdout();
    std::thread worker([&] { tick(); });
    EXPECT_TRUE(f.lastfm.wait_for_requests(1));  // not ASSERT: the thread must be joined
    const std::size_t while_sending = queued_on_disk(f);  // what a kill now would leave
    f.lastfm.release();
    worker.join();
    testing::captured_stdout();
    EXPECT_EQ(while_sending, 1u);
    EXPECT_EQ(queued_on_disk(f), 0u);
    EXPECT_EQ(f.lastfm.request_count(), 1u);  // the stored copy was not sent beside it
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

// When a play counts, by either rule, through the real tracker: the worker takes it at the
// second the rule names and not one before.
TEST(ScrobblePoint, APlayCountsWhenItsRuleSays) {
    const struct {
        ScrobblePoint rule;
        std::optional<double> duration;
        std::optional<std::int64_t> counts_at;
    } cases[] = {
        {ScrobblePoint::after_30s, 20.0, 30},          {ScrobblePoint::after_30s, 100.0, 30},
        {ScrobblePoint::after_30s, 600.0, 30},         {ScrobblePoint::after_30s, std::nullopt, 30},
        {ScrobblePoint::half_or_4min, 20.0, std::nullopt}, {ScrobblePoint::half_or_4min, 100.0, 50},
        {ScrobblePoint::half_or_4min, 600.0, 240},     {ScrobblePoint::half_or_4min, std::nullopt, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << scrobble_point_name(c.rule) << " duration "
                                          << (c.duration ? std::to_string(*c.duration) : "none"));
        ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(); });
        f.state.scrobble_point->store(c.rule);
        const std::int64_t last_second = c.counts_at.value_or(400);
        f.track("A", "T", f.clock->unix_seconds() - (last_second - 1));
        run_sync([&]() -> boost::asio::awaitable<void> {
            auto tracker = co_await f.state.scrobble_tracker->lock();
            tracker->duration = c.duration;
        }());
        run_sync(scrobble_worker_iteration(f.state));
        EXPECT_EQ(f.lastfm.request_count(), 0u);
        f.clock->advance_seconds(1);
        run_sync(scrobble_worker_iteration(f.state));
        EXPECT_EQ(f.lastfm.request_count(), c.counts_at ? 1u : 0u);
        EXPECT_EQ(f.tracker().scrobbled, c.counts_at.has_value());
    }
}

}  // namespace
}  // namespace wrenlet
