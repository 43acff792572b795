/*
 * Drives a whole Scenario through its HTTP paths to test when the browser extension counts as
 * connected and when companion scrobbling stops. Pings and tracks go in through post(); results
 * come back as recorded desktop popups and statuses, captured output, and requests seen by the
 * fake Last.fm server. Two times run side by side: the scenario clock, moved by hand, decides ages
 * and timeouts, while background checks tick on short real intervals. Tests therefore move the
 * clock first and then let real time pass, with wait_until for something that must happen and a
 * fixed sleep for something that must not.
 */
#include <gtest/gtest.h>

#include <thread>

#include "scrobbling/scrobble_worker.hpp"
#include "server/extension_presence.hpp"
#include "support/captured_output.hpp"
#include "support/scenario.hpp"

namespace wrenlet {
namespace {

using testing::Scenario;
using testing::wait_until;

// The title must match exactly, so an expected count of 1 proves both that the popup came and that
// it was not repeated.
std::size_t popups_titled(Scenario& s, const std::string& title) {
    std::size_t n = 0;
    for (const auto& p : s.desktop().popups_copy()) n += p.title == title ? 1 : 0;
    return n;
}

// With a check every 5 ms of real time, the 40 ms sleeps in the tests span several checks.
Timings presence_timings() {
    Timings t = Scenario::quiet_timings();
    t.heartbeat_check = std::chrono::milliseconds(5);
    return t;
}

TEST(Heartbeat, FirstContactConnectsOnceAndTheAnswerCarriesItsTime) {
    Scenario s;
    testing::capture_stdout();
    auto first = s.post("/extension/ping", R"({"client_name":"ext","client_version":"1.2","schema_version":3,"sent_at":9,"yandex_tab_open":true,"metadata_active":false})");
    s.clock().advance_seconds(4);
    // An empty object is a full heartbeat: no field is required for contact to count.
    auto second = s.post("/extension/ping", "{}");
    const std::string out = testing::captured_stdout();

    // Fields left out of the ping are logged as None, except popup_only and delivery_owner, which
    // print their defaults false and 'legacy'.
    EXPECT_NE(out.find("[EXTENSION_PING] client='ext' version='1.2' schema=Some(3) sent_at=Some(9) yandex_tab_open=Some(true) "
                       "metadata_active=Some(false) reload_likely_needed=None popup_only=false delivery_owner='legacy'\n"
                       "[EXTENSION] connected via ping\n"),
              std::string::npos)
        << out;
    // Equal first and last positions mean the text occurs once; the second ping adds no connection
    // line.
    EXPECT_EQ(out.find("connected via"), out.rfind("connected via"));
    // The last-seen time is compared with the clock after the 4 s step, so the answer must carry
    // the second ping's own time, not that of the first contact.
    EXPECT_EQ(second.body, R"({"ok":true,"app":"wrenlet_popup","version":"0.1.2","extension_connected":true,"extension_last_seen_at":)" +
                               std::to_string(s.now()) + R"(,"popup_only_supported":true})");
    EXPECT_EQ(s.desktop().statuses_copy(), std::vector<bool>{true});
}

TEST(Heartbeat, ReloadPopupOncePerEpisode) {
    Scenario s(LastfmConfig{}, presence_timings());
    const std::string reload = R"({"reload_likely_needed":true})";
    testing::capture_stdout();
    // Three pings with the flag set belong to one episode and share one popup.
    for (int i = 0; i < 3; ++i) s.post("/extension/ping", reload);
    EXPECT_EQ(popups_titled(s, "Yandex Music"), 1u);
    // A ping with the flag false closes the episode, so the next true opens a second one and the
    // count goes from 1 to 2.
    s.post("/extension/ping", R"({"reload_likely_needed":false})");
    s.post("/extension/ping", reload);
    EXPECT_EQ(popups_titled(s, "Yandex Music"), 2u);

    // A time-out ends the episode too.
    s.clock().advance_seconds(31);
    // The second status is the disconnect. The ping below has to wait for it: sent earlier, it
    // could renew the contact before a check saw the 31 s of silence, and no new episode would
    // start.
    ASSERT_TRUE(wait_until([&] { return s.desktop().statuses_copy().size() == 2; }));
    s.post("/extension/ping", reload);
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(popups_titled(s, "Yandex Music"), 3u);
    const auto reload_popup = s.desktop().popups_copy().front();
    EXPECT_EQ(reload_popup.subtitle, "Reload tab to restore track popups");
    EXPECT_TRUE(reload_popup.image_path->ends_with("assets/status_reload.png"));
    EXPECT_NE(out.find("[EXTENSION] reload popup requested\n"), std::string::npos);
}

TEST(Heartbeat, SilenceTimesOutOnceAfterThirtyOneSeconds) {
    Scenario s(LastfmConfig{}, presence_timings());
    testing::capture_stdout();
    s.post("/extension/ping", "{}");
    // A time sync steps the wall clock an hour ahead: that is no silence.
    s.clock().set_millis(s.clock().unix_millis() + 3'600'000);
    // One second short of the limit, and the hour's step above must not add to it.
    s.clock().advance_seconds(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(s.desktop().statuses_copy(), std::vector<bool>{true});
    s.clock().advance_seconds(1);
    // At 31 s the next check reports the loss; the status list then holds true followed by false.
    ASSERT_TRUE(wait_until([&] { return s.desktop().statuses_copy().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // later ticks repeat nothing
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(s.desktop().statuses_copy(), (std::vector<bool>{true, false}));
    EXPECT_EQ(popups_titled(s, "Browser extension not connected"), 1u);
    EXPECT_NE(out.find("[EXTENSION] heartbeat timed out\n"), std::string::npos);
    // A time-out clears the connected flag but the last-seen field stays in the answer. The search
    // stops at the colon, so its value is left open.
    EXPECT_NE(s.get("/health").body.find(R"("extension_connected":false,"extension_last_seen_at":)"), std::string::npos);
}

// After the machine slept the extension gets one whole timeout to ping again, even when its
// last ping before the sleep is already older than that.
TEST(Heartbeat, AWakeUpGivesTheExtensionAGracePeriod) {
    Scenario s(LastfmConfig{}, presence_timings());
    testing::capture_stdout();
    s.post("/extension/ping", "{}");
    // Still inside the 31 s limit, so the connection enters the sleep alive.
    s.clock().advance_seconds(30);
    s.clock().sleep_millis(2 * 3'600'000);
    s.clock().advance_seconds(5);  // 35 s awake since the last ping
    // This wait also lets a check notice the sleep before the clock moves again; without it, both
    // moves could fall into a single gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // checks run every 5 ms
    EXPECT_EQ(s.desktop().statuses_copy(), std::vector<bool>{true});
    EXPECT_EQ(popups_titled(s, "Browser extension not connected"), 0u);
    // No ping within the grace: gone, once.
    s.clock().advance_seconds(31);
    ASSERT_TRUE(wait_until([&] { return s.desktop().statuses_copy().size() == 2; }));
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(popups_titled(s, "Browser extension not connected"), 1u);
    EXPECT_NE(out.find("[EXTENSION] the machine slept; waiting 31 s for a heartbeat\n"), std::string::npos) << out;
}

// The check compares how far two clocks moved since the previous one and tells a sleep of the
// machine from a stop of the program.
TEST(Heartbeat, WhatHappenedBetweenTwoChecksIsReadOffBothClocks) {
    struct Case {
        std::int64_t steady_gap, boot_gap;
        CheckGap expected;
    };
    // Gaps are in milliseconds and the limit is 10'000. A steady gap at the limit already counts
    // as stopped, while 9'000 does not. A boot gap far ahead of a short steady gap means slept,
    // even at an hour; 41'000 against 40'000 stays stopped, since the steady clock itself passed
    // the limit.
    const Case cases[] = {
        {2'000, 2'000, CheckGap::none},        // the usual two seconds
        {9'000, 9'000, CheckGap::none},        // a busy machine, under the limit
        {2'000, 7'500, CheckGap::slept},       // suspended: only the boot clock moved on
        {2'000, 3'600'000, CheckGap::slept},   // a long sleep
        {10'000, 10'000, CheckGap::stopped},   // Modern Standby: both clocks ran, we did not
        {40'000, 41'000, CheckGap::stopped},
        {12'000, 2'000, CheckGap::stopped},    // whichever clock moved
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_check_gap(c.steady_gap, c.boot_gap, 10'000), c.expected) << c.steady_gap << " " << c.boot_gap;
    }
}

// Modern Standby end to end: the extension gets its grace after a stop as after a sleep.
TEST(Heartbeat, AStopOfTheProgramWithTheClocksRunningGivesAGracePeriod) {
    Timings timings = presence_timings();
    // The 40 s step below is well over this gap, so a check that finds it takes it for a stop and
    // not for 40 s of silence.
    timings.pause_gap = std::chrono::seconds(10);
    Scenario s(LastfmConfig{}, timings);
    testing::capture_stdout();
    s.post("/extension/ping", "{}");
    s.clock().advance_seconds(40);  // both clocks, 9 s past the timeout
    // Success here means that no status or popup changes, so the log line is the one sign that a
    // check has seen the jump.
    ASSERT_TRUE(wait_until([] {
        return testing::peek_stdout().find("[EXTENSION] the program was stopped for 40 s; waiting 31 s for a heartbeat\n") !=
               std::string::npos;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // later checks keep the grace
    testing::captured_stdout();
    EXPECT_EQ(s.desktop().statuses_copy(), std::vector<bool>{true});
    EXPECT_EQ(popups_titled(s, "Browser extension not connected"), 0u);
}

TEST(StartupCheck, AsksForTheExtensionOnlyWhenNothingCameIn) {
    Timings t = Scenario::quiet_timings();
    t.startup_check = std::chrono::milliseconds(100);
    {
        // The capture starts before the Scenario, as the startup check begins counting with it.
        testing::capture_stdout();
        Scenario alone(LastfmConfig{}, t);
        ASSERT_TRUE(wait_until([&] { return popups_titled(alone, "Browser extension not connected") == 1; }));
        EXPECT_NE(testing::captured_stdout().find("[EXTENSION] startup popup requested\n"), std::string::npos);
        // The popup comes without a status: there was no connection to lose.
        EXPECT_TRUE(alone.desktop().statuses_copy().empty());
    }
    Scenario contacted(LastfmConfig{}, t);
    contacted.post("/extension/ping", "{}");
    // Twice the startup delay in real time, so the check has come due by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(popups_titled(contacted, "Browser extension not connected"), 0u);
}

// Matching on the method leaves out "now playing" notices, which go to the same server under
// another method.
std::size_t scrobble_requests(Scenario& s) {
    std::size_t count = 0;
    for (const auto& request : s.lastfm.requests()) {
        if (request.body.find("method=track.scrobble") != std::string::npos) ++count;
    }
    return count;
}

TEST(PopupOnly, HeartbeatSwitchesItOnOnceAndStopsTheWorker) {
    LastfmConfig config;
    // With a session key a scrobble could be sent, so a count of zero at the end is due to
    // popup-only mode.
    config.session_key = "SK";
    Timings t = Scenario::quiet_timings();
    t.worker_tick = std::chrono::milliseconds(5);
    Scenario s(config, t);
    s.post("/track", R"({"artist":"A","track":"T"})");
    testing::capture_stdout();
    s.post("/extension/ping", R"({"popup_only":true})");
    s.post("/extension/ping", R"({"popup_only":true})");
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(out.find("[EXTENSION] popup-only mode enabled; companion scrobbling disabled\n"),
              out.rfind("[EXTENSION] popup-only mode enabled; companion scrobbling disabled\n"));
    // Needed beside the check above, which would also hold if the line were missing altogether:
    // both searches would then return npos.
    EXPECT_NE(out.find("popup-only mode enabled"), std::string::npos);
    // Past the 30 s after which a play of unknown length is due.
    s.clock().advance_seconds(60);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(scrobble_requests(s), 0u);  // the live play's "now playing" notice went; no scrobble
}

TEST(PopupOnly, OnePopupPerDistinctEventAndNoScrobbling) {
    LastfmConfig config;
    config.session_key = "SK";
    Timings t = Scenario::quiet_timings();
    t.worker_tick = std::chrono::milliseconds(5);
    Scenario s(config, t);
    s.post("/track", R"({"artist":"Live","track":"Play"})");  // timed, not yet scrobbled
    testing::capture_stdout();
    // The order matters, as an event is judged against those before it. " e1 " is trimmed to "e1",
    // so the second row is a repeat despite its other artist and track. A blank id falls back to
    // artist and track, which makes the third row new and the fourth its repeat.
    const struct {
        const char* body;
        bool is_new;
    } events[] = {
        {R"({"artist":"A","track":"T","event_id":" e1 "})", true},
        {R"({"artist":"Other","track":"X","event_id":"e1"})", false},  // same event id
        {R"({"artist":"A","track":"T","event_id":"  "})", true},          // blank id: the key counts
        {R"({"artist":"A","track":"T"})", false},
        {R"({"artist":" ","track":"T"})", false},
    };
    for (const auto& e : events) {
        auto reply = s.post("/popup/track", e.body);
        // Picks out the row with the one-space artist; the blank event id has two spaces and does
        // not match.
        if (std::string(e.body).find("\" \"") != std::string::npos) {
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(reply.body, "missing artist/track");
            continue;
        }
        // A repeat is still accepted; new_track alone tells the extension that it was seen before.
        EXPECT_EQ(reply.body, std::string(R"({"ok":true,"accepted":true,"new_track":)") + (e.is_new ? "true}" : "false}"))
            << e.body;
    }
    const std::string out = testing::captured_stdout();
    EXPECT_NE(out.find("[POPUP_TRACK] Now playing: A - T\n"), std::string::npos);
    EXPECT_EQ(out.find("[TRACK_IN]"), std::string::npos);
    EXPECT_EQ(s.desktop().popups_copy().size(), 3u);  // the live play's, then two popup-only events

    // Even with popup-only mode switched off again, the play timed before is gone.
    s.post("/extension/ping", "{}");
    s.clock().advance_seconds(60);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(scrobble_requests(s), 0u);  // the live play's "now playing" notice went; no scrobble
}

}  // namespace
}  // namespace wrenlet
