// The queues in the plays database: no play dropped for room, Last.fm's age limit said as a
// fate, a database that cannot be used, and the files of earlier versions taken in once.
#include <gtest/gtest.h>

#include "plays/plays_database_access.hpp"

#include <functional>

#include "config/app_config.hpp"
#include "plays/earlier_files_import.hpp"
#include "plays/pending_store.hpp"
#include "plays/sqlite_connection.hpp"
#include "plays/play_history.hpp"
#include "support/captured_output.hpp"
#include "support/full_disk_ops.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

using testing::read_text;
using testing::write_text;

constexpr std::int64_t now = 1'700'000'000;
constexpr std::int64_t day = 24 * 60 * 60;

// Album and duration stay empty, queued_at is fixed at 1000 and retry_count at 0, so two calls
// with the same arguments give equal records. The duplicate checks and whole-list comparisons rely
// on that.
PendingScrobble play(std::string track, std::int64_t timestamp, std::string artist = "Artist") {
    return PendingScrobble{std::move(artist), std::move(track), std::nullopt, timestamp, std::nullopt, 1000, 0};
}

std::vector<std::string> tracks(const std::vector<PendingScrobble>& plays) {
    std::vector<std::string> out;
    for (const auto& p : plays) out.push_back(p.track);
    return out;
}

class PendingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set_app_folders(temp.path());
        std::filesystem::create_directories(folder());
    }
    std::filesystem::path folder() const { return temp.path() / "wrenlet_popup"; }

    testing::TempDir temp;
    testing::ScopedEnv env;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(now * 1000);
};

TEST_F(PendingStoreTest, EveryPlayIsKeptInOrderOnceWhateverTheQueueHolds) {
    PendingStore store(clock);
    std::size_t told = 0;
    store.set_queued_listener([&told](const PendingScrobble&) { ++told; });
    // Far past the 500 an earlier version kept: nothing is dropped for room.
    for (int i = 2000; i > 0; --i) ASSERT_TRUE(store.enqueue(play("t" + std::to_string(i), now - i)));
    ASSERT_TRUE(store.enqueue(play("t5", now - 5)));  // reported again
    auto plays = store.load();
    ASSERT_TRUE(plays) << plays.error();
    ASSERT_EQ(plays->size(), 2000u);
    EXPECT_EQ(plays->front().track, "t2000");
    EXPECT_EQ(plays->back().track, "t1");
    EXPECT_EQ(told, 2000u);
    // A play the target has already is not queued again; a restart reads the same queue.
    std::vector<PendingScrobble> sent{play("t1", now - 1)};
    store.ledger().settle(sent, true);
    ASSERT_TRUE(store.enqueue(play("t1", now - 1)));
    ASSERT_TRUE(store.settle(sent, {}));
    ASSERT_TRUE(store.enqueue(play("t1", now - 1)));
    EXPECT_EQ(PendingStore(clock).load()->size(), 1999u);
}

TEST_F(PendingStoreTest, PlaysTooOldForLastfmLeaveWithThatFateAndListenBrainzKeepsEveryAge) {
    PendingStore lastfm(clock);
    PendingStore listenbrainz(clock, QueueNames::listenbrainz());
    std::vector<std::string> expired;
    lastfm.set_expired_listener([&expired](const PendingScrobble& p) { expired.push_back(p.track); });
    testing::capture_stderr();
    ASSERT_TRUE(lastfm.enqueue(play("fifteen days", now - 15 * day)));
    ASSERT_TRUE(lastfm.enqueue(play("thirteen days", now - 13 * day)));
    ASSERT_TRUE(lastfm.enqueue(play("in doubt", now - 13 * day + 1)));
    ASSERT_TRUE(listenbrainz.enqueue(play("a year", now - 365 * day)));
    EXPECT_EQ(expired, std::vector<std::string>{"fifteen days"});
    // Two days on, the other two are too old as well; the one in doubt stays to be asked about.
    lastfm.add_doubt(std::vector{play("in doubt", now - 13 * day + 1)});
    clock->advance_seconds(2 * day);
    EXPECT_EQ(tracks(*lastfm.load()), std::vector<std::string>{"in doubt"});
    EXPECT_EQ(expired, (std::vector<std::string>{"fifteen days", "thirteen days"}));
    EXPECT_EQ(tracks(*listenbrainz.load()), std::vector<std::string>{"a year"});
    EXPECT_NE(testing::captured_stderr().find("started more than 14 days ago: Last.fm no longer takes them"),
              std::string::npos);
}

// A database that cannot be used: the play waits in memory, is still found by every load, and
// reaches the database once it takes writes again.
TEST_F(PendingStoreTest, ADatabaseThatCannotBeWrittenOrOpenedKeepsThePlayInMemory) {
    struct Case {
        const char* what;
        std::function<void()> break_it;
        std::function<void()> mend_it;
        const char* error_part;
    };
    testing::FullDisk disk;
    std::optional<sql::Connection> other;  // another program holding the file's write lock
    const Case cases[] = {
        {"locked by another program past the busy timeout",
         [&] {
             other.emplace(*sql::Connection::open(folder() / "plays.sqlite3"));
             ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE"));
         },
         [&] { other.reset(); }, "database is locked"},
        {"writes refused (a full disk, a read-only file)", [&] { disk.fill(); }, [&] { disk.free(); },
         "attempt to write a readonly database"},
        {"no folder for it (a file in its place)",
         [&] {
             close_plays_database();
             std::filesystem::remove_all(folder());
             write_text(folder(), "not a folder");
         },
         [&] {
             std::filesystem::remove(folder());
             std::filesystem::create_directories(folder());
         },
         "plays database open error"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PendingStore store(clock);
        std::vector<std::string> notices;
        store.set_notice_listener([&notices](const StoreNotice& n) { notices.push_back(n.logged); });
        ASSERT_TRUE(store.load());
        c.break_it();
        const auto kept = play("kept " + std::to_string(round), now + round);
        auto stored = store.enqueue(kept);
        ASSERT_FALSE(stored);
        EXPECT_NE(stored.error().find(c.error_part), std::string::npos) << stored.error();
        EXPECT_FALSE(store.enqueue(play("second " + std::to_string(round), now + round + 1)));
        ASSERT_EQ(notices.size(), 1u);  // said once per episode
        EXPECT_TRUE(notices[0].starts_with("cannot save plays: ")) << notices[0];
        EXPECT_TRUE(store.waiting_in_memory(kept));
        EXPECT_EQ(store.unsaved_count(), 2u);
        c.mend_it();
        clock->advance_seconds(60);  // the retry is due
        testing::capture_stdout();
        ASSERT_TRUE(store.retry_unsaved());
        testing::captured_stdout();
        EXPECT_EQ(store.unsaved_count(), 0u);
        const auto read = PendingStore(clock).load();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(std::ranges::count(tracks(*read), "kept " + std::to_string(round)), 1);
        ++round;
    }
}

TEST_F(PendingStoreTest, ADamagedDatabaseIsSetAsideAndANewOneStartedSayingSoOnce) {
    const auto file = folder() / "plays.sqlite3";
    write_text(file, std::string(8192, 'x'));
    testing::capture_stderr();
    PendingStore store(clock);
    std::vector<std::string> shown;
    store.set_notice_listener([&shown](const StoreNotice& n) { shown.push_back(n.shown); });
    ASSERT_TRUE(store.enqueue(play("after", now)));
    EXPECT_NE(testing::captured_stderr().find("damaged database set aside"), std::string::npos);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("plays.sqlite3.corrupt." + std::to_string(now)), std::string::npos) << shown[0];
    EXPECT_EQ(read_text(folder() / ("plays.sqlite3.corrupt." + std::to_string(now))), std::string(8192, 'x'));
    EXPECT_EQ(tracks(*PendingStore(clock).load()), std::vector<std::string>{"after"});
}

// The files an earlier version kept are taken in once: the queue, a play in doubt, the plays it
// delivered, the refused plays and the history, then renamed, never deleted.
TEST_F(PendingStoreTest, AnEarlierVersionsFilesAreTakenInOnceWithPlaysInDoubtKeptInDoubt) {
    const auto waiting = play("waiting", now - 300), doubtful = play("doubtful", now - 200),
               delivered = play("delivered", now - 100);
    write_text(folder() / "pending_scrobbles.json", serialize_pending_scrobbles({waiting, doubtful, delivered}));
    write_text(folder() / "pending_scrobbles.journal",
               R"(["S","Artist","doubtful",)" + std::to_string(now - 200) + "]\n" + R"(["S","Artist","delivered",)" +
                   std::to_string(now - 100) + "]\n" + R"(["D","Artist","delivered",)" + std::to_string(now - 100) +
                   "]\n" + R"(["S","Arti)");
    // A save killed halfway: ListenBrainz's list lives only in the temporary file its marker names.
    write_text(folder() / "pending_listens.json.tmp.7.8", serialize_pending_scrobbles({play("listen", now - 50)}));
    write_text(folder() / "pending_listens.json.replacing", "pending_listens.json.tmp.7.8");
    write_text(folder() / "refused_scrobbles.json",
               serialize_refused_plays({RefusedPlay{play("refused", now - 400), "Last.fm error 6", now - 390, ""}}));
    write_text(folder() / "refused_listens.json", "[{broken");
    PlayRecord record{"Artist", "waiting", std::nullopt, now - 300, "https://covers.example/c.png",
                      {{"Last.fm", TargetFate{PlayFate::waiting, now - 290, "", 2, std::nullopt}}}};
    write_text(folder() / "play_history.json", serialize_play_history({record}));

    testing::capture_stderr();
    testing::capture_stdout();
    PendingStore lastfm(clock);
    PendingStore listenbrainz(clock, QueueNames::listenbrainz());
    const auto queued = lastfm.load();
    const auto listens = listenbrainz.load();
    const auto refused = lastfm.refused().load();
    PlayHistory history(program_database(clock), clock);
    history.load();
    const std::string said = testing::captured_stderr() + testing::captured_stdout();
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(tracks(*queued), (std::vector<std::string>{"waiting", "doubtful", "delivered"}));
    EXPECT_TRUE(lastfm.in_doubt(doubtful));
    EXPECT_FALSE(lastfm.in_doubt(waiting));
    EXPECT_TRUE(lastfm.ledger().delivered(delivered));
    EXPECT_EQ(tracks(*listens), std::vector<std::string>{"listen"});
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front().error, "Last.fm error 6");
    EXPECT_EQ(history.snapshot(), std::vector<PlayRecord>{record});
    EXPECT_NE(said.find("1 damaged lines in the delivery journal skipped"), std::string::npos) << said;
    EXPECT_NE(said.find("unreadable file of an earlier version set aside"), std::string::npos) << said;

    const std::string stamp = std::to_string(now);
    for (const char* name : {"pending_scrobbles.json", "pending_scrobbles.journal", "refused_scrobbles.json",
                             "play_history.json", "pending_listens.json.tmp.7.8", "pending_listens.json.replacing"}) {
        EXPECT_FALSE(std::filesystem::exists(folder() / name)) << name;
        EXPECT_TRUE(std::filesystem::exists(folder() / (std::string(name) + ".imported-" + stamp))) << name;
    }
    EXPECT_EQ(read_text(folder() / ("refused_listens.json.corrupt." + stamp)), "[{broken");

    // A file of the old kind appearing later is not taken in a second time.
    write_text(folder() / "pending_scrobbles.json", serialize_pending_scrobbles({play("late", now)}));
    EXPECT_EQ(PendingStore(clock).load()->size(), 3u);
}

// On Windows this machine's plays live in %LOCALAPPDATA%, which a roaming profile does not carry
// along; the files an earlier version kept beside config.json in %APPDATA% are taken over from
// there and stay, renamed. Elsewhere both are the settings folder.
TEST_F(PendingStoreTest, PlaysLiveInTheMachinesOwnFolderAndTheRoamingFilesStay) {
    testing::TempDir roaming;
    env.set("APPDATA", fs::path_to_utf8(roaming.path()));
    const auto settings = roaming.path() / "wrenlet_popup";
    std::filesystem::create_directories(settings);
    write_text(settings / "pending_scrobbles.json", serialize_pending_scrobbles({play("roamed", now - 60)}));
    testing::capture_stdout();
    EXPECT_EQ(tracks(*PendingStore(clock).load()), std::vector<std::string>{"roamed"});
    testing::captured_stdout();
#if defined(_WIN32)
    const auto machine = folder();  // LOCALAPPDATA is the fixture's folder
    EXPECT_FALSE(std::filesystem::exists(settings / "plays.sqlite3"));
#else
    const auto machine = settings;
#endif
    EXPECT_TRUE(std::filesystem::exists(machine / "plays.sqlite3"));
    EXPECT_TRUE(std::filesystem::exists(settings / ("pending_scrobbles.json.imported-" + std::to_string(now))));
    EXPECT_FALSE(std::filesystem::exists(settings / "pending_scrobbles.json"));
}

}  // namespace
}  // namespace wrenlet
