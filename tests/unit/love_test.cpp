#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "state/love_offer.hpp"
#include "support/captured_output.hpp"
#include "support/scenario.hpp"

namespace wrenlet {
namespace {

using testing::Scenario;
using testing::wait_until;

TEST(LoveItem, TitlesAreCutToFortyCharacters) {
    EXPECT_EQ(love_item_text("Lemon"), "Love “Lemon” on Last.fm");
    EXPECT_EQ(loved_item_text(" Lemon "), "Loved “Lemon” ♥");
    const std::string forty = "Владивосток 2000 — Владивосток 2000 ♪♪♪♪";  // 40 characters
    EXPECT_EQ(love_item_text(forty), "Love “" + forty + "” on Last.fm");
    EXPECT_EQ(love_item_text(forty + "!"), "Love “Владивосток 2000 — Владивосток 2000 ♪♪♪…” on Last.fm");
}

// The item through plays, the session key and the answers: shown only for a live track with a
// key, never sent twice at once, offered again after a failure, and "Loved" for the track Last.fm
// took even when the answer comes after the next track began.
TEST(LoveOffer, FollowsThePlayTheKeyAndTheAnswers) {
    const LiveTrack lemon{"Kenshi Yonezu", "Lemon"};
    const LiveTrack other{"Mitski", "Nobody"};
    const std::optional<LoveItemView> none;
    const auto offered = [](const char* title, bool enabled) {
        return std::optional(LoveItemView{love_item_text(title), enabled});
    };
    LoveOffer offer;
    EXPECT_EQ(offer.view(), none);
    offer.set_live_track(lemon);
    EXPECT_EQ(offer.view(), none);  // no session key
    EXPECT_EQ(offer.choose(), std::nullopt);
    offer.set_session_key(true);
    EXPECT_EQ(offer.view(), offered("Lemon", true));

    EXPECT_EQ(offer.choose(), lemon);
    EXPECT_EQ(offer.view(), offered("Lemon", false));  // on its way
    EXPECT_EQ(offer.choose(), std::nullopt);
    offer.outcome(lemon, false);
    EXPECT_EQ(offer.view(), offered("Lemon", true));

    EXPECT_EQ(offer.choose(), lemon);
    offer.set_live_track(other);
    EXPECT_EQ(offer.view(), offered("Nobody", true));
    offer.outcome(lemon, true);
    EXPECT_EQ(offer.view(), offered("Nobody", true));
    offer.set_live_track(lemon);  // played again: still loved
    EXPECT_EQ(offer.view(), (LoveItemView{loved_item_text("Lemon"), false}));
    EXPECT_EQ(offer.choose(), std::nullopt);

    offer.set_session_key(false);
    EXPECT_EQ(offer.view(), none);
    offer.set_session_key(true);
    offer.set_live_track(std::nullopt);
    EXPECT_EQ(offer.view(), none);
}

std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> fields;
    for (std::size_t pos = 0; pos < body.size();) {
        const auto end = std::min(body.find('&', pos), body.size());
        const std::string pair = body.substr(pos, end - pos);
        const auto eq = pair.find('=');
        fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = end + 1;
    }
    return fields;
}

void import_session(Scenario& s) {
    const auto imported = s.post("/companion/import-lastfm",
                                 R"({"api_key":"k","api_secret":"s","session_key":"SK","username":"ann"})");
    ASSERT_EQ(imported.status, 200u) << imported.body;
}

// The real server: live plays reach the tray, historical ones do not; a love goes out signed
// with the session key and its outcome comes back; a refusal is one line on standard error.
TEST(Love, TheLiveTrackIsLovedWithTheSessionKey) {
    Scenario s;
    import_session(s);
    const LiveTrack track{"Mitski", "Nobody"};
    nlohmann::json live = {{"artist", track.artist}, {"track", track.track}, {"started_at", s.now()}};
    ASSERT_EQ(s.post("/track", live.dump()).status, 200u);
    nlohmann::json old = {{"artist", "A"}, {"track", "Old"}, {"started_at", s.now() - 600}};
    ASSERT_EQ(s.post("/track", old.dump()).status, 200u);
    ASSERT_TRUE(s.lastfm.wait_for_requests(1));  // the historical play's batch
    EXPECT_EQ(s.desktop().live_tracks_copy(), std::vector<std::optional<LiveTrack>>{track});

    testing::capture_stdout();
    ASSERT_TRUE(s.server->love_requests().request(track));
    ASSERT_TRUE(wait_until([&] { return s.desktop().love_outcomes_copy().size() == 1; }));
    const std::string out = testing::captured_stdout();
    EXPECT_TRUE(s.desktop().love_outcomes_copy().front().second);
    // The now-playing notice and the historical batch go out alongside, in any order.
    std::vector<std::map<std::string, std::string>> loves;
    for (const auto& request : s.lastfm.requests()) {
        if (auto fields = form_fields(request.body); fields["method"] == "track.love") loves.push_back(fields);
    }
    ASSERT_EQ(loves.size(), 1u);
    const auto& love = loves.front();
    EXPECT_EQ(love.at("method"), "track.love");
    EXPECT_EQ(love.at("sk"), "SK");
    EXPECT_EQ(love.at("artist"), "Mitski");
    EXPECT_EQ(love.at("track"), "Nobody");
    EXPECT_TRUE(love.contains("api_sig"));
    EXPECT_NE(out.find("[LOVE] ok => artist='Mitski' track='Nobody'\n"), std::string::npos) << out;

    s.lastfm.set_handler([](const auto&) {
        testing::FakeHttpServer::Reply reply;
        reply.body = R"({"error":11,"message":"Service Offline"})";
        return reply;
    });
    testing::capture_stderr();
    ASSERT_TRUE(s.server->love_requests().request(track));
    ASSERT_TRUE(wait_until([&] { return s.desktop().love_outcomes_copy().size() == 2; }));
    const std::string err = testing::captured_stderr();
    EXPECT_FALSE(s.desktop().love_outcomes_copy().back().second);
    EXPECT_NE(err.find("[LOVE] error => artist='Mitski' track='Nobody' err="), std::string::npos) << err;
    EXPECT_EQ(err.find("[LOVE]"), err.rfind("[LOVE]")) << err;
}

TEST(Love, WithoutASessionKeyNothingIsSent) {
    Scenario s;
    testing::capture_stderr();
    ASSERT_TRUE(s.server->love_requests().request(LiveTrack{"Mitski", "Nobody"}));
    ASSERT_TRUE(wait_until([&] { return s.desktop().love_outcomes_copy().size() == 1; }));
    const std::string err = testing::captured_stderr();
    EXPECT_FALSE(s.desktop().love_outcomes_copy().front().second);
    EXPECT_NE(err.find("[LOVE] error => artist='Mitski' track='Nobody' err=not signed in to Last.fm\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(s.lastfm.request_count(), 0u);
}

// When the extension goes quiet, or starts scrobbling by itself, nothing is left to love; the
// same play reported again is live again.
TEST(Love, TheLiveTrackEndsWithTheExtension) {
    Timings timings = Scenario::quiet_timings();
    timings.heartbeat_check = std::chrono::milliseconds(5);
    Scenario s(LastfmConfig{}, timings);
    const LiveTrack track{"Mitski", "Nobody"};
    nlohmann::json live = {{"artist", track.artist}, {"track", track.track}, {"started_at", s.now()}};
    testing::capture_stdout();
    ASSERT_EQ(s.post("/track", live.dump()).status, 200u);
    s.clock().advance_seconds(31);
    ASSERT_TRUE(wait_until([&] { return s.desktop().statuses_copy().size() == 2; }));
    live["started_at"] = s.now() - 20;  // back within the same play
    ASSERT_EQ(s.post("/track", live.dump()).status, 200u);
    ASSERT_EQ(s.post("/extension/ping", R"({"popup_only":true})").status, 200u);
    testing::captured_stdout();
    using Reports = std::vector<std::optional<LiveTrack>>;
    EXPECT_EQ(s.desktop().live_tracks_copy(), (Reports{track, std::nullopt, track, std::nullopt}));
}

}  // namespace
}  // namespace wrenlet
