/*
 * Checks how queued plays are delivered to Last.fm, with a fake HTTP server answering in its
 * place. A test fills the store, runs a flush, and then compares three things: the number
 * returned, the requests the server saw, and the plays still stored. A flush sends one batch of
 * the oldest plays and removes them once they are accepted; after an error they stay queued. The
 * later tests cover what happens around a request: plays queued meanwhile, a disk that fills, the
 * log lines, and a server that never answers.
 */
#include <gtest/gtest.h>

#include "support/full_disk_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "scrobbling/backlog_flush.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "support/captured_output.hpp"
#include "support/run_sync.hpp"
#include "support/scenario.hpp"
#include "support/scrobble_fixture.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;

// Only the track and the timestamp vary, because the tests recognise plays by the first and order
// them by the second. Two calls with the same arguments describe the same play.
PendingScrobble play(std::string track, std::int64_t timestamp) {
    return PendingScrobble{"Artist", std::move(track), std::nullopt, timestamp, std::nullopt, 1, 0};
}

// Reads the track names back from the form-encoded body in index order, stopping at the first
// index that is absent. For track%5B0%5D=t0&... the key is 13 characters long and the value runs
// to the next ampersand. When no ampersand follows, the length passed to substr is huge and is cut
// to the end of the body. Values are not percent-decoded, so test tracks keep to plain letters,
// digits and hyphens.
std::vector<std::string> sent_tracks(const FakeHttpServer::Request& request) {
    std::vector<std::string> tracks;
    for (int i = 0;; ++i) {
        const std::string key = "track%5B" + std::to_string(i) + "%5D=";
        const auto at = request.body.find(key);
        if (at == std::string::npos) return tracks;
        const auto start = at + key.size();
        tracks.push_back(request.body.substr(start, request.body.find('&', start) - start));
    }
}

TEST(BacklogFlush, DeliversOldestFirstTwentyAtATime) {
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(); });
    std::vector<PendingScrobble> plays;
    for (int i = 44; i >= 0; --i) plays.push_back(play("t" + std::to_string(i), 100 + i));  // stored newest first
    ASSERT_TRUE(f.store->save(plays));

    // One call sends one batch, so 45 plays take three calls: 20, 20 and 5. The plays were stored
    // from t44 down to t0, so t0 at the head of the first request shows that the flush sorts them
    // by time.
    for (const auto& [expected, left] : {std::pair{20u, 25u}, {20u, 5u}, {5u, 0u}}) {
        auto flushed = run_sync(flush_pending_scrobbles(f.state));
        ASSERT_TRUE(flushed) << flushed.error();
        EXPECT_EQ(*flushed, expected);
        EXPECT_EQ(f.store->load()->size(), left);
    }
    const auto requests = f.lastfm.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(sent_tracks(requests[0]).front(), "t0");
    EXPECT_EQ(sent_tracks(requests[0]).back(), "t19");
    EXPECT_EQ(sent_tracks(requests[2]), (std::vector<std::string>{"t40", "t41", "t42", "t43", "t44"}));
    EXPECT_EQ(*run_sync(flush_pending_scrobbles(f.state)), 0u);  // empty: no request
    EXPECT_EQ(f.lastfm.request_count(), 3u);
}

TEST(BacklogFlush, WithoutSessionOrOnErrorTheQueueStaysAsItWas) {
    ScrobbleFixture no_session([](const auto&) { return ScrobbleFixture::ok_reply(); }, std::nullopt);
    ASSERT_TRUE(no_session.store->save({play("b", 2), play("a", 1)}));
    // Having no session is not an error: the flush reports 0 delivered, makes no request and
    // leaves the plays for later.
    EXPECT_EQ(*run_sync(flush_pending_scrobbles(no_session.state)), 0u);
    EXPECT_EQ(no_session.lastfm.request_count(), 0u);
    EXPECT_EQ(no_session.store->load()->size(), 2u);  // untouched

    // The refusal is in the JSON body, so the flush has to look inside the reply before it removes
    // anything.
    ScrobbleFixture refused([](const auto&) {
        return ScrobbleFixture::ok_reply(R"({"error":9,"message":"Invalid session key"})");
    });
    ASSERT_TRUE(refused.store->save({play("b", 2), play("a", 1)}));
    auto flushed = run_sync(flush_pending_scrobbles(refused.state));
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(),
              R"(Last.fm error 9: Invalid session key; body={"error":9,"message":"Invalid session key"})");
    EXPECT_EQ(refused.store->load()->size(), 2u);
}

TEST(BacklogFlush, EqualTimestampsKeepFileOrderAndTheRestIsSavedSorted) {
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(); });
    std::vector<PendingScrobble> plays;
    // The timestamps run from 500 down to 476, so the two plays with timestamp 1 come last in the
    // file but must go out first. The batch is those two and late24 to late7, which leaves late6
    // to late0, seven plays, stored oldest first. A sort that is not stable could swap the two
    // equal ones.
    for (int i = 0; i < 25; ++i) plays.push_back(play("late" + std::to_string(i), 500 - i));
    plays.push_back(play("same-first", 1));
    plays.push_back(play("same-second", 1));
    ASSERT_TRUE(f.store->save(plays));
    ASSERT_TRUE(run_sync(flush_pending_scrobbles(f.state)));
    const auto sent = sent_tracks(f.lastfm.requests()[0]);
    EXPECT_EQ(sent[0], "same-first");
    EXPECT_EQ(sent[1], "same-second");
    auto rest = *f.store->load();
    ASSERT_EQ(rest.size(), 7u);
    EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end(), [](auto& a, auto& b) { return a.timestamp < b.timestamp; }));
}

TEST(BacklogFlush, PlaysQueuedWhileABatchIsInFlightAreKept) {
    ScrobbleFixture f([](const auto&) {
        // The held reply keeps the batch in flight until release() is called, which gives the
        // other plays time to be queued.
        auto reply = ScrobbleFixture::ok_reply();
        reply.hold = true;
        return reply;
    });
    std::vector<PendingScrobble> plays;
    for (int i = 0; i < 25; ++i) plays.push_back(play("q" + std::to_string(i), i));
    ASSERT_TRUE(f.store->save(plays));

    // Spawning only places the work on the io_context; none of it runs until the runner thread
    // calls io.run(). The flush and the ten enqueues then share that one thread, so a flush that
    // blocked it would stop the enqueues too.
    boost::asio::io_context io;
    std::optional<Result<std::size_t>> flushed;
    boost::asio::co_spawn(io, flush_pending_scrobbles(f.state), [&](std::exception_ptr, Result<std::size_t> r) {
        flushed = std::move(r);
    });
    int enqueued = 0;
    for (int i = 0; i < 10; ++i) {
        boost::asio::co_spawn(io, f.store->enqueue_locked(play("new" + std::to_string(i), 1000 + i)),
                              [&](std::exception_ptr, Result<void> r) { enqueued += r ? 1 : 0; });
    }
    std::thread runner([&] { io.run(); });
    // Not ASSERT: returning with the thread still running would end the whole test process.
    EXPECT_TRUE(f.lastfm.wait_for_requests(1));
    // The store is not held across the request: the plays are queued while Last.fm is silent.
    EXPECT_TRUE(testing::wait_until([&] { return enqueued == 10; }));
    f.lastfm.release();
    // run() returns when no work is left, so after the join the flush has finished and its result
    // can be read.
    runner.join();

    ASSERT_TRUE(flushed && *flushed);
    EXPECT_EQ(**flushed, 20u);
    EXPECT_EQ(enqueued, 10);
    // The flush must take its 20 plays out of the queue as it is now, not write back the list it
    // read before the request, or the ten new plays would be lost.
    auto rest = *f.store->load();
    EXPECT_EQ(rest.size(), 15u);  // 5 left of the batch's list + 10 queued meanwhile
    EXPECT_EQ(rest.back().track, "new9");
}

// The disk fills while Last.fm takes the batch: neither its answer nor the queue's change can be
// written. This process never sends the plays again; the next start finds them in doubt and asks.
TEST(BacklogFlush, ABatchLastfmTookIsNotSentAgainWhenItsAnswerCouldNotBeWritten) {
    testing::FullDisk disk;
    // The disk fills inside the handler, after the request has arrived and before the answer goes
    // back, so what was stored before sending is kept and what follows cannot be.
    ScrobbleFixture f([&disk](const auto&) {
        disk.fill();
        return ScrobbleFixture::ok_reply();
    });
    PendingStore& store = *f.state.pending_store;
    ASSERT_TRUE(store.save({play("a", 1), play("b", 2)}));

    testing::capture_stderr();
    auto flushed = run_sync(flush_pending_scrobbles(f.state));
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().find("attempt to write a readonly database"), std::string::npos) << flushed.error();
    EXPECT_EQ(store.load()->size(), 2u);  // still queued ...
    // The two plays are still stored, yet this call finds nothing to send: the process remembers
    // that they were delivered even though the file does not say so.
    EXPECT_EQ(*run_sync(flush_pending_scrobbles(f.state)), 0u);
    EXPECT_EQ(f.lastfm.request_count(), 1u);  // ... but never sent again
    // Nor queued again by a late failure path.
    EXPECT_TRUE(store.enqueue(play("a", 1)));
    disk.free();
    testing::captured_stderr();
    // A new start: both were sent with no answer written, so they are in doubt, not resent.
    PendingStore restarted(f.clock, testing::lastfm_any_age());
    testing::capture_stderr();
    ASSERT_EQ(restarted.load()->size(), 2u);
    testing::captured_stderr();
    // The second store object has none of the first one's memory and must judge by what is on disk
    // alone.
    EXPECT_EQ(restarted.in_doubt_count(), 2u);
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

TEST(HistoricalFlush, LogsItsOutcome) {
    // The reply gives b before a, while the expected log line has a before b, so the logged
    // response is the parsed JSON with its keys in order and not the raw text.
    ScrobbleFixture ok([](const auto&) { return ScrobbleFixture::ok_reply(R"({"b":1,"a":2})"); });
    ASSERT_TRUE(ok.store->save({play("a", 1), play("b", 2)}));
    testing::capture_stdout();
    run_sync(historical_flush(ok.state, lastfm_target()));
    EXPECT_EQ(testing::captured_stdout(),
              "[PENDING_SCROBBLES] flushed=2 resp={\"a\":2,\"b\":1}\n"
              "[PENDING_SCROBBLES] historical flush started, flushed=2\n");

    ScrobbleFixture failing([](const auto&) {
        FakeHttpServer::Reply reply;
        reply.status = 503;
        reply.body = "down";
        return reply;
    });
    ASSERT_TRUE(failing.store->save({play("a", 1)}));
    testing::capture_stderr();
    // The failure ends in a log line on stderr; nothing is handed back to the caller, and an empty
    // queue is not needed for the flush to finish.
    run_sync(historical_flush(failing.state, lastfm_target()));
    EXPECT_EQ(testing::captured_stderr(),
              "[PENDING_SCROBBLES] historical flush error: HTTP 503 Service Unavailable: down\n");
}

TEST(HistoricalFlush, AStalledLastfmDelaysNeitherTheAnswerNorLivePlays) {
    LastfmConfig config;
    // Without a session key the flush would make no request, and there would be nothing to stall.
    config.session_key = "SK";
    testing::Scenario s(config);
    s.lastfm.set_handler([](const auto&) {
        FakeHttpServer::Reply reply;
        reply.stall_before_head = true;
        return reply;
    });
    testing::capture_stdout();
    testing::capture_stderr();
    auto first = s.post("/track", R"({"artist":"A","track":"T","started_at":)" + std::to_string(s.now() - 100) + "}");
    ASSERT_TRUE(s.lastfm.wait_for_requests(1));  // its flush now waits for an answer that never comes

    // The second post is timed while the first one's flush is still stuck. An answer that waited
    // for delivery, or for a lock held during the request, would take longer than the one second
    // allowed below.
    const auto began = std::chrono::steady_clock::now();
    auto second = s.post("/track", R"({"artist":"B","track":"U","started_at":)" + std::to_string(s.now() - 90) + "}");
    const auto took = std::chrono::steady_clock::now() - began;
    // A live play whose scrobble failed is queued through the same lock.
    auto live = std::async(std::launch::async, [&] {
        return run_sync(s.store->enqueue_locked(PendingScrobble{"C", "V", std::nullopt, s.now() - 40, std::nullopt, s.now(), 0}));
    });
    // The wait is bounded, so a lock held across the stalled request shows up as a failed check
    // after two seconds.
    const bool live_queued = live.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    testing::captured_stdout();
    testing::captured_stderr();

    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(second.status, 200u);
    EXPECT_LT(took, std::chrono::seconds(1));
    ASSERT_TRUE(live_queued);
    EXPECT_TRUE(live.get());
    // All three plays remain: the two posted ones because no answer confirmed them, and the live
    // one because it was queued in the meantime.
    EXPECT_EQ(s.store->load()->size(), 3u);
}

}  // namespace
}  // namespace wrenlet
