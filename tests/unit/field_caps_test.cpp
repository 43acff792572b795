// What is written can be read back: texts from outside are cut or refused at intake, and every
// store full of plays at those caps reads back whole after a restart.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "plays/play_history.hpp"
#include "support/scrobble_fixture.hpp"
#include "plays/play_limits.hpp"
#include "plays/pending_store.hpp"
#include "server/records.hpp"
#include "support/captured_output.hpp"
#include "support/temp_env.hpp"
#include "support/scenario.hpp"
#include "util/file_ops.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

// The widest text a name can be once cut: every code point four bytes long (a quote, which JSON
// writes as two bytes, is narrower).
std::string widest_name(char tag) {
    // The tag makes artist, track and album differ from one another, so a mix-up of fields on
    // reading back would show.
    std::string name(1, tag);
    // Ten code points more than the cap, so that the cut surely happens. What remains is the
    // one-byte tag and max_name_chars - 1 code points of four bytes.
    for (std::size_t i = 0; i < max_name_chars + 10; ++i) name += "\xF0\x9F\x98\x80";
    return text::clean_field(name, max_name_chars);
}

// Three ways of handling bad input, none of which refuses the track: names and labels are
// shortened, addresses are dropped whole, and durations out of range become unknown.
TEST(FieldCaps, IntakeCutsNamesDropsUnusableAddressesAndForgetsImpossibleDurations) {
    const std::string huge(2'000'000, 'n');
    // The NUL is added as a separate character because a string literal would end there. dump()
    // escapes it, so it reaches the reader inside valid JSON.
    nlohmann::json body = {{"artist", huge},
                           {"track", std::string("Ti\ntle\x1b[31m") + '\0' + "end"},
                           {"album", "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE"},
                           {"cover_url", "data:image/png;base64," + std::string(1'000'000, 'A')},
                           {"page_url", "https://music.example/" + std::string(3000, 'p')},
                           {"event_id", std::string(5000, 'e')},
                           {"duration", -5}};
    auto track = read_incoming_track(body.dump());
    ASSERT_TRUE(track) << track.error().body;
    // The cap counts code points, hence the decoding before the size is taken.
    EXPECT_EQ(text::decode_utf8(track->artist).size(), max_name_chars);
    // The line break, the escape character and the NUL each turn into one space; the printable
    // rest of the escape sequence stays.
    EXPECT_EQ(track->track, std::string("Ti tle [31m end"));
    EXPECT_EQ(track->album, "\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE");
    // An address is not cut to fit, since a shortened one would no longer lead to the same place.
    EXPECT_FALSE(track->cover_url);
    EXPECT_FALSE(track->page_url);
    EXPECT_EQ(track->event_id->size(), max_label_chars);
    EXPECT_FALSE(track->duration);

    struct Duration {
        double sent;
        bool kept;
    };
    // The range is 0 to 86400 s, one day, with both ends included. 86401 is dropped, and so is
    // 1e308, which is finite and would pass a mere test for infinity.
    for (const auto& [sent, kept] : {Duration{0, true}, Duration{215.5, true}, Duration{86400, true},
                                     Duration{86401, false}, Duration{1e308, false}, Duration{-0.5, false}}) {
        auto read = read_incoming_track(nlohmann::json{{"artist", "A"}, {"track", "T"}, {"duration", sent}}.dump());
        // The track is taken in whatever its duration; only the duration is lost.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->duration.has_value(), kept) << sent;
    }
    // An ordinary cover address is kept as it came.
    auto ordinary = read_incoming_track(R"({"artist":"A","track":"T","cover_url":"https://covers.example/a.jpg"})");
    EXPECT_EQ(ordinary->cover_url, "https://covers.example/a.jpg");
}

TEST(FieldCaps, EveryStoreFullOfPlaysAtTheCapsReadsBackWhole) {
    testing::TempDir folder;
    testing::ScopedEnv env;
    env.set_app_folders(folder.path());
    const auto clock = std::make_shared<ManualClock>(1'700'000'000'000);
    const std::string reason = widest_name('r');
    // The prefix is 23 bytes long, so the whole address is exactly max_address_bytes.
    const std::string cover = "https://covers.example/" + std::string(max_address_bytes - 23, 'c');
    std::vector<PendingScrobble> plays;
    constexpr std::size_t count = 500;
    for (std::size_t i = 0; i < count; ++i) {
        // The rising timestamps keep the plays distinct, since their names are all the same.
        plays.push_back(PendingScrobble{widest_name('a'), widest_name('t'), widest_name('l'),
                                        1'699'000'000 + static_cast<std::int64_t>(i), 215.5, 1'699'000'000, 3});
    }
    // An earlier version's history at the caps, taken in when the database is first opened.
    std::vector<PlayRecord> records;
    for (std::size_t i = 0; i < PlayHistory::capacity; ++i) {
        // Wraps around the plays when the history holds more than 500; the record's own timestamp
        // still differs for every i.
        const PendingScrobble& play = plays[i % plays.size()];
        const TargetFate fate{PlayFate::refused, 1'700'000'000, reason, 0, std::nullopt};
        records.push_back(PlayRecord{play.artist, play.track, play.album, 1'699'100'000 + static_cast<std::int64_t>(i),
                                     cover, {{"Last.fm", fate}, {"ListenBrainz", fate}}});
    }
    std::filesystem::create_directories(folder.path() / "wrenlet_popup");
    // The old history must be in place before a store opens the database, because it is taken in
    // at the first opening.
    testing::write_text(folder.path() / "wrenlet_popup" / "play_history.json", serialize_play_history(records));
    {
        // This store lives in its own block, so it is gone before the second one opens the same
        // folder, as after a restart.
        PendingStore store(clock, testing::lastfm_any_age());
        ASSERT_TRUE(store.save(plays));
        std::vector<RefusedPlay> refused;
        for (const auto& play : plays) refused.push_back(RefusedPlay{play, reason, 1'700'000'000, std::string(32, 'f')});
        ASSERT_TRUE(store.refused().add(refused));
    }
    testing::capture_stderr();
    PendingStore store(clock, testing::lastfm_any_age());
    EXPECT_EQ(*store.load(), plays);
    // All 500 plays were handed in; what comes back is as many as the refused store holds.
    EXPECT_EQ(store.refused().load()->size(), RefusedStore::capacity);
    PlayHistory history(program_database(clock), clock);
    history.load();
    const auto shown = history.snapshot();
    ASSERT_EQ(shown.size(), PlayHistory::capacity);
    // The snapshot runs from newest to oldest, so its last entry is the first record written, the
    // one with the lowest timestamp.
    EXPECT_EQ(shown.back(), records.front());
    // Silence on stderr shows that nothing was reported as damaged or skipped while loading.
    EXPECT_EQ(testing::captured_stderr(), "");
    for (const auto& name : fs::list_directory(folder.path() / "wrenlet_popup")) {
        EXPECT_EQ(name.find("corrupt"), std::string::npos) << name;
    }
}

TEST(FieldCaps, ACredentialImportTooLongToBeAKeyIsRefusedAndChangesNothing) {
    testing::Scenario s;
    const std::string key(1'200'000, 'k');
    auto refused = s.post("/companion/import-lastfm",
                          R"({"api_key":")" + key + R"(","api_secret":"s","session_key":"SK"})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "api_key must be at most 256 bytes, without control characters");
    const auto stored = load_app_config();
    ASSERT_TRUE(stored) << stored.error();
    // No settings at all and settings without a session key both count as unchanged; a stored key
    // is the failure.
    EXPECT_FALSE(*stored && !(*stored)->lastfm.session_key.empty()) << "the refused import changed the settings";
    auto control = s.post("/companion/import-lastfm", R"({"api_key":"k","api_secret":"s\u0000x","session_key":"SK"})");
    EXPECT_EQ(control.status, 400u);
    // A line break at the end of a key is tolerated, while the NUL inside the secret above is
    // refused.
    auto fine = s.post("/companion/import-lastfm", R"({"api_key":"k","api_secret":"s","session_key":"SK\n"})");
    EXPECT_EQ(fine.status, 200u) << fine.body;
}

}  // namespace
}  // namespace wrenlet
