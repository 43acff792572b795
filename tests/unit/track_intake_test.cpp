#include <gtest/gtest.h>

#include "support/any_age_queue.hpp"
#include "support/full_disk_ops.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/track_intake.hpp"
#include "support/captured_output.hpp"
#include "support/scenario.hpp"

namespace wrenlet {
namespace {

using testing::Scenario;
using testing::wait_until;

std::string track_body(nlohmann::json fields) {
    nlohmann::json body = {{"artist", "A"}, {"track", "T"}};
    body.update(fields);
    return body.dump();
}

TEST(StartTime, IsSanitisedToAPlausibleWindow) {
    const std::int64_t now = 1'700'000'000;
    const std::int64_t fortnight = 1'209'600;
    const struct {
        std::optional<std::int64_t> sent;
        std::int64_t start;
    } cases[] = {
        {std::nullopt, now},          {now - 29, now - 29},           {now - 30, now - 30},
        {now + 5, now + 5},           {now + 6, now},                 {now - fortnight, now - fortnight},
        {now - fortnight - 1, now},   {0, now},                       {-5, now},
        {INT64_MAX, now},             {INT64_MIN, now},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_started_at(c.sent, now), c.start) << c.sent.value_or(-1);
    // Near the limits of the clock the window saturates instead of wrapping.
    EXPECT_EQ(sanitize_started_at(INT64_MAX, INT64_MAX - 2), INT64_MAX);
}

TEST(TrackIntake, NewPlayThenRepeatAndTheirLogLines) {
    Scenario s;
    testing::capture_stdout();
    auto first = s.post("/track", track_body({{"artist", " A - B "}, {"track", "C\n"}, {"duration", 215},
                                              {"client_name", "ext"}, {"event_type", "play"}, {"event_id", "e1"},
                                              {"page_url", "https://music/x"}, {"album", " Al "}}));
    auto repeat = s.post("/track", track_body({{"artist", "A"}, {"track", "B - C"}, {"started_at", s.now() - 10}}));
    const std::string out = testing::captured_stdout();

    EXPECT_EQ(first.body, R"({"ok":true,"accepted":true,"new_track":true})");
    EXPECT_EQ(repeat.body, R"({"ok":true,"accepted":true,"new_track":false})");
    const std::string now = std::to_string(s.now());
    EXPECT_NE(out.find("[EXTENSION] connected via track\n"), std::string::npos);
    EXPECT_NE(out.find("[TRACK_IN] client='ext' event_type='play' event_id='e1' artist='A - B' track='C' album='Al' "
                       "duration=Some(215.0) started_at=" + now + " scrobble_due_at=" + std::to_string(s.now() + 30) +
                       " historical_due=false page_url='https://music/x'\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[SCROBBLE_DEBUG] incoming current='A - B - C' last_track=None started_at=0 scrobbled=false\n"
                       "[SCROBBLE_DEBUG] NEW TRACK => reset timer\nNow playing: A - B - C\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[SCROBBLE_DEBUG] incoming current='A - B - C' last_track=Some(\"A - B - C\") started_at=" + now +
                       " scrobbled=false\n[SCROBBLE_DEBUG] SAME TRACK => elapsed=0 sec, scrobbled=false\n"),
              std::string::npos)
        << out;
    const auto popups = s.desktop().popups_copy();
    ASSERT_EQ(popups.size(), 1u);  // the repeat shows nothing
    EXPECT_EQ(popups[0].title, "A - B");
    EXPECT_EQ(popups[0].subtitle, "C");
    EXPECT_FALSE(popups[0].image_path);
    EXPECT_EQ(s.covers.request_count(), 0u);  // no cover address: no request
}

TEST(TrackIntake, BlankArtistIsRefusedWithoutASignOfLife) {
    Scenario s;
    testing::capture_stdout();
    auto reply = s.post("/track", track_body({{"artist", " \t "}}));
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, "missing artist/track");
    EXPECT_EQ(out.find("[TRACK_IN]"), std::string::npos);
    EXPECT_NE(s.get("/health").body.find("\"extension_connected\":false"), std::string::npos);
}

TEST(TrackIntake, HistoricalPlaysAreQueuedAndFlushedAtOnce) {
    LastfmConfig config;
    config.session_key = "SK";
    Scenario s(config);
    const std::int64_t start = s.now() - 30;
    testing::capture_stdout();
    auto reply = s.post("/track", track_body({{"started_at", start}, {"scrobble_due_at", 5}, {"duration", 180.5}}));
    ASSERT_TRUE(wait_until([&] { return s.lastfm.request_count() == 1; }));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(s.app_folder() / "plays.sqlite3"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(reply.body, R"({"ok":true,"accepted":true,"new_track":false})");
    EXPECT_NE(out.find("started_at=" + std::to_string(start) + " scrobble_due_at=5 historical_due=true"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[PENDING_SCROBBLES] historical queued => artist='A' track='T' timestamp=" + std::to_string(start)),
              std::string::npos);
    EXPECT_NE(out.find("[PENDING_SCROBBLES] historical flush started, flushed=1"), std::string::npos) << out;
    EXPECT_EQ(out.find("Now playing"), std::string::npos);
    EXPECT_TRUE(s.desktop().popups_copy().empty());
    EXPECT_NE(s.lastfm.requests()[0].body.find("timestamp%5B0%5D=" + std::to_string(start)), std::string::npos);

    // A play 29 s old is live, not historical.
    auto live = s.post("/track", track_body({{"track", "U"}, {"started_at", s.now() - 29}}));
    EXPECT_EQ(live.body, R"({"ok":true,"accepted":true,"new_track":true})");
}

TEST(TrackIntake, HistoricalPlayThatCannotBeQueuedAnswers500) {
    Scenario s;
    // The database takes no writes (a full disk): the play cannot be stored.
    testing::FullDisk disk;
    disk.fill();
    testing::capture_stderr();
    auto reply = s.post("/track", track_body({{"started_at", s.now() - 100}}));
    const std::string err = testing::captured_stderr();
    disk.free();
    EXPECT_EQ(reply.status, 500u);
    EXPECT_TRUE(reply.body.starts_with("pending scrobble enqueue error: plays database write error (")) << reply.body;
    EXPECT_NE(err.find("[PENDING_SCROBBLES] historical enqueue error => artist='A' track='T' err=plays database write error"),
              std::string::npos)
        << err;
    EXPECT_NE(s.get("/health").body.find("\"extension_connected\":true"), std::string::npos);
}

TEST(TrackIntake, ALivePlayThatCannotBeStoredIsNotAcknowledgedAndSurvivesInMemory) {
    Scenario s;
    ASSERT_EQ(s.post("/track", track_body({{"started_at", s.now()}})).status, 200u);
    s.clock().advance_seconds(40);  // A counts now
    testing::FullDisk disk;
    disk.fill();  // the database takes no writes
    testing::capture_stderr();
    auto next = s.post("/track", track_body({{"track", "U"}, {"started_at", s.now()}}));
    testing::captured_stderr();
    EXPECT_EQ(next.status, 500u);
    EXPECT_TRUE(next.body.starts_with("pending scrobble enqueue error: plays database write error (")) << next.body;
    const PendingScrobble finished{"A", "T", std::nullopt, s.now() - 40, std::nullopt, 0, 0};
    EXPECT_TRUE(s.store->waiting_in_memory(finished));

    // Space again: the next save (the store's retry does this on its own schedule) writes it down.
    disk.free();
    auto waiting = s.store->load();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(s.store->save(*waiting));
    EXPECT_EQ(s.store->unsaved_count(), 0u);
    auto stored = PendingStore(system_clock(), testing::lastfm_any_age()).load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(identity_key(stored->front()), identity_key(finished));
}

// A disk that takes its time: every use of the database waits until the test lets it go.
class StalledDisk {
public:
    DatabaseSource source() {
        return [this]() -> Result<std::shared_ptr<PlaysDatabase>> {
            {
                std::unique_lock lock(mutex_);
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
            }
            return program_database()();
        };
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST(TrackIntake, AStalledDiskHoldsUpOnlyThePlayBeingStored) {
    StalledDisk disk;
    Scenario s({}, Scenario::quiet_timings(),
               std::make_shared<PendingStore>(system_clock(), testing::lastfm_any_age(), disk.source()));
    testing::capture_stdout();
    std::thread historical([&] { s.post("/track", track_body({{"started_at", s.now() - 100}})); });
    EXPECT_TRUE(disk.wait_entered());  // not ASSERT: the thread must be joined
    // The server's one thread is free while the play is being written.
    const auto asked = std::chrono::steady_clock::now();
    const auto health = s.get("/health");
    const auto waited = std::chrono::steady_clock::now() - asked;
    disk.release();
    historical.join();
    testing::captured_stdout();
    EXPECT_EQ(health.status, 200u);
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_TRUE(std::filesystem::exists(s.app_folder() / "plays.sqlite3"));
}

TEST(TrackIntake, APlayReplacedBeforeTheWorkerTookItIsQueuedNotLost) {
    LastfmConfig config;
    config.session_key = "SK";
    Scenario s(config);  // the worker does not tick: as if it were waiting on a stalled Last.fm
    testing::capture_stdout();
    const std::int64_t first_start = s.now();
    s.post("/track", track_body({{"track", "First"}, {"album", "One"}}));
    s.clock().advance_seconds(35);
    s.post("/track", track_body({{"track", "Second"}}));
    s.clock().advance_seconds(10);
    s.post("/track", track_body({{"track", "Third"}}));  // Second had played 10 s only
    const std::string out = testing::captured_stdout();

    auto queued = *s.store->load();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].track, "First");
    EXPECT_EQ(queued[0].album, "One");
    EXPECT_EQ(queued[0].timestamp, first_start);
    EXPECT_NE(out.find("[PENDING_SCROBBLES] queued before the worker took it => artist='A' track='First' timestamp=" +
                       std::to_string(first_start)),
              std::string::npos)
        << out;
}

TEST(TrackIntake, HistoricalPlaysInABurstShareOnePassAtATime) {
    LastfmConfig config;
    config.session_key = "SK";
    Scenario s(config);
    std::atomic<int> calls{0};
    s.lastfm.set_handler([&](const auto&) {
        auto reply = testing::FakeHttpServer::Reply{};
        reply.body = R"({"scrobbles":{}})";
        reply.hold = ++calls == 1;
        return reply;
    });
    testing::capture_stdout();
    for (int i = 0; i < 5; ++i) {
        s.post("/track", track_body({{"track", "T" + std::to_string(i)}, {"started_at", s.now() - 100 - i}}));
        if (i == 0) {
            ASSERT_TRUE(s.lastfm.wait_for_requests(1));
        }
    }
    // The four plays that came during the held pass wait for it rather than start passes of their own.
    EXPECT_FALSE(wait_until([&] { return s.lastfm.request_count() > 1; }, std::chrono::milliseconds(300)));
    s.lastfm.release();
    // One more pass takes the other four together. (The store file is not read from here: a
    // read beside the server's own saves, outside its lock, can catch a save half done.)
    ASSERT_TRUE(s.lastfm.wait_for_requests(2));
    EXPECT_FALSE(wait_until([&] { return s.lastfm.request_count() > 2; }, std::chrono::milliseconds(300)));
    testing::captured_stdout();
    const std::string second = s.lastfm.requests().at(1).body;
    for (int i = 1; i < 5; ++i) EXPECT_NE(second.find("=T" + std::to_string(i)), std::string::npos) << second;
}

std::vector<std::string> now_playing_bodies(testing::FakeHttpServer& lastfm) {
    std::vector<std::string> bodies;
    for (const auto& request : lastfm.requests()) {
        if (request.body.find("method=track.updateNowPlaying") != std::string::npos) bodies.push_back(request.body);
    }
    return bodies;
}

TEST(NowPlaying, ANewLivePlayIsAnnouncedInTheBackgroundAndTheNewestWins) {
    LastfmConfig config;
    config.api_key = "key";
    config.api_secret = "secret";
    config.session_key = "SK";
    Scenario s(config);
    std::atomic<int> notices{0};
    s.lastfm.set_handler([&](const testing::FakeHttpServer::Request& request) {
        testing::FakeHttpServer::Reply reply;
        reply.body = R"({"nowplaying":{}})";
        // The first notice stalls: the answers to the extension must not wait for it.
        reply.hold = request.body.find("updateNowPlaying") != std::string::npos && ++notices == 1;
        return reply;
    });
    testing::capture_stdout();
    auto first = s.post("/track", track_body({{"track", "A"}, {"album", "Album A"}, {"duration", 215.7}}));
    EXPECT_EQ(first.status, 200u);
    ASSERT_TRUE(wait_until([&] { return now_playing_bodies(s.lastfm).size() == 1; }));
    // While it stalls: a repeat sends nothing, a historical play only goes to the backlog, and of
    // two newer plays only the newest is announced once the first notice is done.
    EXPECT_EQ(s.post("/track", track_body({{"track", "A"}})).status, 200u);
    EXPECT_EQ(s.post("/track", track_body({{"track", "Old"}, {"started_at", s.now() - 600}})).status, 200u);
    EXPECT_EQ(s.post("/track", track_body({{"track", "B"}})).status, 200u);
    EXPECT_EQ(s.post("/track", track_body({{"track", "C"}})).status, 200u);
    EXPECT_EQ(now_playing_bodies(s.lastfm).size(), 1u);
    s.lastfm.release();
    ASSERT_TRUE(wait_until([&] { return now_playing_bodies(s.lastfm).size() == 2; }));
    EXPECT_FALSE(wait_until([&] { return now_playing_bodies(s.lastfm).size() > 2; }, std::chrono::milliseconds(300)));
    const std::string out = testing::captured_stdout();

    const auto bodies = now_playing_bodies(s.lastfm);
    for (const char* field : {"artist=A&", "track=A", "album=Album+A", "duration=215&", "sk=SK", "api_key=key",
                              "api_sig="}) {
        EXPECT_NE(bodies[0].find(field), std::string::npos) << field << " in " << bodies[0];
    }
    EXPECT_NE(bodies[1].find("track=C"), std::string::npos) << bodies[1];
    EXPECT_EQ(bodies[1].find("album="), std::string::npos) << bodies[1];
    EXPECT_NE(out.find("[NOW_PLAYING] ok => artist='A' track='C'\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace wrenlet
