#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "plays/play_history.hpp"
#include "plays/plays_database_access.hpp"
#include "scrobbling/delivery_targets.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "server/track_intake.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"
#include "util/log_file.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;
using testing::TempDir;

PendingScrobble play(std::string track, std::int64_t timestamp) {
    return PendingScrobble{"Artist", std::move(track), std::nullopt, timestamp, std::nullopt, 1, 0};
}

DatabaseSource in(const TempDir& folder) {
    return [path = folder.path()] { return plays_database_in(path, 1'700'000'000); };
}

std::vector<std::string> corrupt_copies(const TempDir& folder) {
    std::vector<std::string> names;
    for (const auto& name : fs::list_directory(folder.path())) {
        if (name.starts_with("play_history.json.corrupt.")) names.push_back(name);
    }
    return names;
}

TEST(PlayHistory, FatesSurviveARestartNewestFirst) {
    TempDir folder;
    {
        PlayHistory history(in(folder));
        history.load();
        history.started(play("One", 100), "https://covers.example/1.jpg");
        history.set_fate("Last.fm", play("One", 100), PlayFate::sent);
        history.set_fate("ListenBrainz", play("One", 100), PlayFate::waiting, "", 2);
        history.set_fate("Last.fm", play("Two", 200), PlayFate::refused, "Artist name failed filter");
        // A late "waiting" for a play the target has already does not undo it.
        history.set_fate("Last.fm", play("One", 100), PlayFate::waiting);
        history.wait_saved();
    }
    PlayHistory again(in(folder));
    again.load();
    const auto records = again.snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].track, "Two");
    EXPECT_EQ(records[0].fates.at("Last.fm").fate, PlayFate::refused);
    EXPECT_EQ(records[0].fates.at("Last.fm").reason, "Artist name failed filter");
    EXPECT_EQ(records[1].cover_url, "https://covers.example/1.jpg");
    EXPECT_EQ(records[1].fates.at("Last.fm").fate, PlayFate::sent);
    EXPECT_EQ(records[1].fates.at("ListenBrainz").tries, 2u);
}

TEST(PlayHistory, KeepsEveryPlayAndTheNewestThousandInMemory) {
    TempDir folder;
    PlayHistory history(in(folder));
    history.load();
    for (int i = 1; i <= 1005; ++i) history.set_fate("Last.fm", play("t" + std::to_string(i), 1000 + i), PlayFate::sent);
    // Older than everything in memory: in the database only.
    history.set_fate("Last.fm", play("ancient", 5), PlayFate::sent);
    // A late report of an older play goes where its time puts it.
    history.set_fate("Last.fm", play("late", 1500), PlayFate::waiting);
    history.wait_saved();
    const auto records = history.snapshot();
    ASSERT_EQ(records.size(), PlayHistory::capacity);
    EXPECT_EQ(records.front().track, "t1005");
    EXPECT_EQ(records[505].track, "late");
    EXPECT_GT(records[505].fates.at("Last.fm").at, 0);  // a play's first fate has its time too
    EXPECT_EQ(records.back().track, "t7");
    PlayHistory again(in(folder));
    again.load();
    const auto read_back = again.snapshot();
    ASSERT_EQ(read_back.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(read_back[i], records[i]) << records[i].track;
    // Pages reach every play, newest first.
    const auto first = again.page(std::nullopt, 100);
    EXPECT_TRUE(first.more);
    EXPECT_EQ(first.plays.front().track, "t1005");
    const auto rest = again.page(first.plays.back().timestamp, 2000);
    EXPECT_FALSE(rest.more);
    ASSERT_EQ(first.plays.size() + rest.plays.size(), 1007u);
    EXPECT_EQ(rest.plays.back().track, "ancient");
    EXPECT_EQ(rest.plays.back().fates.at("Last.fm").fate, PlayFate::sent);
}

// The chart's days count every play of the month that counted somewhere, in the page's zone,
// from the database and from memory alike.
TEST(PlayHistory, DaysCountThePlaysThatCountedInThePagesTimeZone) {
    TempDir folder;
    constexpr std::int64_t day = 86400;
    constexpr std::int64_t midnight = 1'700'006'400;  // 00:00 UTC
    for (const bool on_disk : {true, false}) {
        SCOPED_TRACE(on_disk ? "database" : "memory");
        PlayHistory history(on_disk ? in(folder) : DatabaseSource{});
        history.load();
        history.set_fate("Last.fm", play("a", midnight + 3600), PlayFate::sent);             // 01:00
        history.set_fate("Last.fm", play("b", midnight + 2 * 3600), PlayFate::waiting);      // 02:00
        history.set_fate("Last.fm", play("skipped", midnight + 3 * 3600), PlayFate::not_counted);
        history.set_fate("ListenBrainz", play("c", midnight + day + 60), PlayFate::refused);
        history.set_fate("Last.fm", play("old", midnight - 40 * day), PlayFate::sent);
        const std::int64_t since = midnight - 31 * day;
        using Days = std::vector<std::pair<std::int64_t, std::int64_t>>;
        EXPECT_EQ(history.days(since, 0), (Days{{midnight / day, 2}, {midnight / day + 1, 1}}));
        // Three hours west of UTC, 01:00 and 02:00 UTC are the evening before.
        EXPECT_EQ(history.days(since, -3 * 3600), (Days{{midnight / day - 1, 2}, {midnight / day, 1}}));
    }
}

// "Correct" on one target's copy: the row keeps the names the other target has, that target's
// fate carries its own, and later news of either copy finds the same row; with no other target,
// the row itself takes the new names. The same in memory and after a restart.
TEST(PlayHistory, ACorrectionBelongsToTheTargetWhoseCopyWasCorrected) {
    struct Case {
        const char* what;
        bool listenbrainz_has_it;
        std::string row_artist;
    };
    const Case cases[] = {
        {"both targets have the play", true, "Beyonse"},
        {"only Last.fm has it", false, "Beyoncé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        PendingScrobble before = play("Halo", 100);
        before.artist = "Beyonse";
        PendingScrobble after = before;
        after.artist = "Beyoncé";
        PlayHistory history(in(folder));
        history.load();
        history.set_fate("Last.fm", before, PlayFate::refused, "Artist not found");
        if (c.listenbrainz_has_it) history.set_fate("ListenBrainz", before, PlayFate::sent);
        history.corrected("Last.fm", before, after);
        history.set_fate("Last.fm", after, PlayFate::sent);
        history.wait_saved();
        PlayHistory again(in(folder));
        again.load();
        for (const auto& records : {history.snapshot(), again.snapshot(), again.page(std::nullopt, 10).plays}) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].artist, c.row_artist);
            const TargetFate& lastfm = records[0].fates.at("Last.fm");
            EXPECT_EQ(lastfm.fate, PlayFate::sent);
            if (c.listenbrainz_has_it) {
                ASSERT_TRUE(lastfm.names);
                EXPECT_EQ(lastfm.names->artist, "Beyoncé");
                EXPECT_EQ(records[0].fates.at("ListenBrainz").fate, PlayFate::sent);
                EXPECT_FALSE(records[0].fates.at("ListenBrainz").names);
            } else {
                EXPECT_FALSE(lastfm.names);
                EXPECT_EQ(records[0].fates.size(), 1u);
            }
        }
    }
}

TEST(PlayHistory, AFileItCannotReadIsSetAsideAndANewOneStarts) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"not JSON", "{not json"},
        {"not a list", R"({"artist":"A"})"},
        {"a play without its track", R"([{"artist":"A","timestamp":1}])"},
        {"an unknown fate", R"([{"artist":"A","track":"T","timestamp":1,"fates":{"Last.fm":{"fate":"lost"}}}])"},
        {"not UTF-8", "[{\"artist\":\"\xff\",\"track\":\"T\",\"timestamp\":1}]"},
    };
    for (const auto& [what, text] : files) {
        SCOPED_TRACE(what);
        TempDir folder;
        testing::write_text(folder.path() / "play_history.json", text);
        PlayHistory history(in(folder));
        history.load();
        EXPECT_TRUE(history.snapshot().empty());
        const auto aside = corrupt_copies(folder);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(testing::read_text(folder.path() / aside[0]), text);
        history.set_fate("Last.fm", play("New", 10), PlayFate::sent);
        history.wait_saved();
        PlayHistory again(in(folder));
        again.load();
        ASSERT_EQ(again.snapshot().size(), 1u);
    }
}

// A save of an earlier version killed halfway left its temporary copy; the first start removes
// every such copy.
TEST(PlayHistory, CopiesLeftByKilledSavesGoAtTheNextStart) {
    TempDir folder;
    for (const char* pid : {"101", "202"}) testing::write_text(folder.path() / ("play_history.json.tmp." + std::string(pid)), "[");
    PlayHistory history(in(folder));
    history.load();
    for (const auto& name : fs::list_directory(folder.path())) EXPECT_FALSE(name.starts_with("play_history")) << name;
}

TEST(PlayHistory, TheEngineRecordsWhereEveryPlayPasses) {
    ScrobbleFixture f([](const FakeHttpServer::Request& request) {
        // The second play is ignored by Last.fm, with its reason.
        if (request.body.find("Ignored") != std::string::npos) {
            return ScrobbleFixture::ok_reply(
                R"({"scrobbles":{"@attr":{"accepted":0,"ignored":1},"scrobble":{"ignoredMessage":{"code":"1","#text":"Artist name failed filter"}}}})");
        }
        return ScrobbleFixture::ok_reply();
    });
    const std::int64_t now = f.clock->unix_seconds();
    for (const std::string title : {"Sent", "Ignored"}) {
        f.track("Artist", title, now - 40);
        run_sync(scrobble_worker_iteration(f.state));
    }
    // Through the intake: a play the player left after 10 s did not count.
    IncomingTrack skipped;
    skipped.artist = "Artist";
    skipped.track = "Skipped";
    skipped.started_at = now - 10;
    // A local address: the popup's cover fetch stays on this machine.
    skipped.cover_url = f.lastfm.url("/cover.jpg");
    run_sync(handle_track(f.state, skipped));
    IncomingTrack next = skipped;
    next.track = "Next";
    next.started_at = now;
    run_sync(handle_track(f.state, next));

    const auto records = f.state.history->snapshot();
    auto find = [&](const std::string& track) {
        return *std::find_if(records.begin(), records.end(), [&](const PlayRecord& r) { return r.track == track; });
    };
    EXPECT_EQ(find("Sent").fates.at("Last.fm").fate, PlayFate::sent);
    EXPECT_EQ(find("Ignored").fates.at("Last.fm").fate, PlayFate::ignored);
    EXPECT_EQ(find("Ignored").fates.at("Last.fm").reason, "Artist name failed filter");
    EXPECT_EQ(find("Skipped").fates.at("Last.fm").fate, PlayFate::not_counted);
    EXPECT_EQ(find("Skipped").cover_url, f.lastfm.url("/cover.jpg"));
    EXPECT_TRUE(find("Next").fates.empty());  // playing
}

// A play delivered under "30 s" whose next track comes before the point of the rule switched to
// meanwhile ("half or 4 minutes") keeps its fate: sent, at both targets.
TEST(PlayHistory, MovingOnFromADeliveredPlayNeverMakesItNotCounted) {
    ScrobbleFixture f([](const FakeHttpServer::Request&) { return ScrobbleFixture::ok_reply(); });
    f.add_listenbrainz([](const FakeHttpServer::Request&) {
        FakeHttpServer::Reply reply;
        reply.body = R"({"status":"ok"})";
        return reply;
    });
    const std::int64_t now = f.clock->unix_seconds();
    IncomingTrack playing;
    playing.artist = "Artist";
    playing.track = "Delivered";
    playing.started_at = now;
    playing.duration = 600;
    run_sync(handle_track(f.state, playing));
    f.clock->advance_seconds(40);
    run_sync(scrobble_worker_iteration(f.state));
    run_sync(delivery_worker_iteration(f.state, listenbrainz_target()));
    f.state.scrobble_point->store(ScrobblePoint::half_or_4min);
    IncomingTrack next = playing;
    next.track = "Next";
    next.started_at = now + 40;
    run_sync(handle_track(f.state, next));

    const auto records = f.state.history->snapshot();
    const auto delivered = std::find_if(records.begin(), records.end(), [](const PlayRecord& r) { return r.track == "Delivered"; });
    ASSERT_NE(delivered, records.end());
    EXPECT_EQ(delivered->fates.at("Last.fm").fate, PlayFate::sent);
    EXPECT_EQ(delivered->fates.at("ListenBrainz").fate, PlayFate::sent);
}

TEST(LogFile, RotatesIntoOneOlderCopy) {
    TempDir folder;
    LogFile log(folder.path() / "state", 100);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(log.append(fmt::format("line {:02} of the log\n", i)));
    // Five lines fit: lines 0-4 went with the second rotation, lines 5-9 are the older copy.
    EXPECT_EQ(testing::read_text(log.older_path()), "line 05 of the log\nline 06 of the log\nline 07 of the log\n"
                                                    "line 08 of the log\nline 09 of the log\n");
    EXPECT_EQ(testing::read_text(log.path()), "line 10 of the log\nline 11 of the log\n");
    EXPECT_EQ(fs::list_directory(folder.path() / "state").size(), 2u);
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

// The history searched as the diary asks it: word starts over artist, title and album, letter
// case, "ё" and Latin diacritics folded; filters by fate, target and time; pages with a count.
TEST(PlayHistorySearch, FindsPlaysByTheStartsOfTheirWordsAndFilters) {
    testing::TempDir folder;
    PlayHistory history(in(folder));
    history.load();
    const std::pair<const char*, const char*> names[] = {
        {"Кино", "Группа крови"}, {"Сплин", "Орбит без сахара"}, {"Björk", "Jóga"}, {"Ёлка", "Прованс"},
        {"Aquarium", "Город золотой"}, {"宇多田ヒカル", "First Love"},
    };
    // 3,000 plays: every name 500 times, every tenth refused at Last.fm, the rest sent.
    std::int64_t at = 1'000'000;
    for (int round = 0; round < 500; ++round) {
        for (const auto& [artist, title] : names) {
            PendingScrobble play{artist, title, std::nullopt, at += 60, std::nullopt, 1, 0};
            history.set_fate("Last.fm", play, round % 10 == 0 ? PlayFate::refused : PlayFate::sent);
            if (round % 2 == 0) history.set_fate("ListenBrainz", play, PlayFate::sent);
        }
    }
    history.wait_saved();
    const struct {
        const char* search;
        std::int64_t found;
    } searches[] = {
        {"кин", 500},   {"КИНО", 500},  {"крови кино", 500}, {"елка", 500}, {"bjork", 500}, {"joga", 500},
        {"гор", 500},   {"first lo", 500}, {"без сах", 500},  {"кино сплин", 0}, {"\"кино", 500}, {"zzz", 0},
    };
    for (const auto& [search, found] : searches) {
        HistoryFilter filter;
        filter.search = search;
        const auto page = history.page(std::nullopt, 100, filter);
        EXPECT_EQ(page.total, found) << search;
        EXPECT_EQ(page.plays.size(), static_cast<std::size_t>(std::min<std::int64_t>(found, 100))) << search;
        EXPECT_EQ(page.more, found > 100) << search;
    }

    HistoryFilter refused;
    refused.fate = PlayFate::refused;
    EXPECT_EQ(history.page(std::nullopt, 10, refused).total, 300);
    refused.search = "сплин";
    const auto refused_splin = history.page(std::nullopt, 10, refused);
    EXPECT_EQ(refused_splin.total, 50);
    for (const PlayRecord& record : refused_splin.plays) EXPECT_EQ(record.fates.at("Last.fm").fate, PlayFate::refused);
    HistoryFilter listens;
    listens.target = "ListenBrainz";
    EXPECT_EQ(history.page(std::nullopt, 10, listens).total, 1500);
    HistoryFilter window;
    window.from_unix = 1'000'000 + 60 * 601;
    window.to_unix = 1'000'000 + 60 * 1201;  // plays 601 to 1200
    const auto in_window = history.page(std::nullopt, 1000, window);
    EXPECT_EQ(in_window.total, 600);
    EXPECT_EQ(in_window.plays.front().timestamp, 1'000'000 + 60 * 1200);
    EXPECT_EQ(in_window.plays.back().timestamp, 1'000'000 + 60 * 601);
    EXPECT_FALSE(history.page(std::nullopt, 10).total);  // no filter, no count
}

}  // namespace
}  // namespace wrenlet
