/*
 * Drives single watchdog cycles against a fake Last.fm, a recording desktop and a clock that the
 * tests move by hand. A cycle reads the configuration and status in the fixture's state, may ask
 * for a session key, and leaves its result in that state, in the log output and in popups. The
 * helper `cycle` runs one pass and returns what it printed, so a test can tell a quiet pass from a
 * suppressed failure and from an announced one. Failures add up from cycle to cycle, so the order
 * of calls and clock steps within a test matters.
 */
#include <gtest/gtest.h>

#include "scrobbling/session_watchdog.hpp"
#include "support/captured_output.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;

// Has a name and password but no session key, so a cycle has to request a key before it can count
// as connected.
LastfmConfig login_config() {
    LastfmConfig c = ScrobbleFixture::default_config();
    c.username = "ann";
    c.password = "secret password";
    return c;
}

FakeHttpServer::Reply session_reply() { return ScrobbleFixture::ok_reply(R"({"session":{"key":"NEW","name":"ann"}})"); }

std::size_t popups_saying(testing::DesktopRecorder& desktop, const std::string& subtitle) {
    std::size_t n = 0;
    for (const auto& p : desktop.popups_copy()) n += p.subtitle == subtitle ? 1 : 0;
    return n;
}

struct Output {
    std::string out, err;
};

// Both streams are captured around exactly one cycle, and reading them back ends the capture, so
// each call returns the output of its own pass only.
Output cycle(ScrobbleFixture& f) {
    testing::capture_stdout();
    testing::capture_stderr();
    run_sync(lastfm_watchdog_cycle(f.state));
    Output o;
    o.out = testing::captured_stdout();
    o.err = testing::captured_stderr();
    return o;
}

TEST(SessionWatchdog, DoesNothingWhileTheExtensionIsAwayOrPopupOnly) {
    ScrobbleFixture f([](const auto&) { return session_reply(); }, std::nullopt, login_config());
    // The two pairs are the two ways to be idle: no extension at all, and an extension that is
    // connected but wants popups only. Credentials are present, so presence alone must hold the
    // request back.
    for (const auto& [connected, popup_only] : {std::pair{false, false}, {true, true}}) {
        f.set_presence(connected, popup_only);
        const Output o = cycle(f);
        EXPECT_EQ(o.out + o.err, "");
    }
    EXPECT_EQ(f.lastfm.request_count(), 0u);
}

TEST(SessionWatchdog, WaitsForCredentialsOrAdoptsAStoredSessionSilently) {
    ScrobbleFixture none([](const auto&) { return session_reply(); }, std::nullopt);
    EXPECT_EQ(cycle(none).err, "[LASTFM] watchdog waiting for manual config or extension sync...\n");

    ScrobbleFixture stored([](const auto&) { return session_reply(); }, std::nullopt);
    // The guard returned by `lock()` is a temporary, so the lock is given up at the end of that
    // statement, before the cycle needs the same configuration.
    run_sync([&]() -> boost::asio::awaitable<void> {
        (co_await stored.state.lastfm_config->lock())->session_key = "STORED";
    }());
    const Output o = cycle(stored);
    EXPECT_EQ(o.out + o.err, "");
    EXPECT_EQ(stored.session_key(), "STORED");
    EXPECT_TRUE(stored.status().connected);
    // A stored key is taken on trust: the status turns to connected without a request, and no
    // popup tells the user about it.
    EXPECT_EQ(stored.lastfm.request_count(), 0u);
    EXPECT_TRUE(stored.desktop->popups_copy().empty());
}

TEST(SessionWatchdog, OutageIsAnnouncedOnceAfterThreeFailuresAndTheGracePeriod) {
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(R"({"error":11,"message":"Offline"})"); },
                      std::nullopt, login_config());
    // The logged error joins the code, the message and the raw body, so the same reply gives the
    // same text each time. A different text counts as news during an outage.
    const std::string error = R"(Last.fm error 11: Offline; body={"error":11,"message":"Offline"})";
    // Each try waits out the backoff of the one before; 700 s is past the longest.
    const auto cycle = [&f](ScrobbleFixture&) {
        // This lambda hides the free function of the same name, which is why the call below is
        // qualified.
        f.clock->advance_seconds(700);
        return wrenlet::cycle(f);
    };
    // Failures one and two are logged as suppressed. The third, with the grace period long past,
    // is logged as an error.
    for (int i = 0; i < 2; ++i) {
        const Output o = cycle(f);
        EXPECT_EQ(o.out, "Получаем session key Last.fm...\n");
        EXPECT_EQ(o.err, "[LASTFM] watchdog key refresh failed (suppressed): " + error + "\n");
    }
    EXPECT_EQ(cycle(f).err, "[LASTFM] watchdog error: " + error + "\n");
    // The fourth failure repeats a known error: the count rises to 4, but the popup count stays at
    // 1.
    cycle(f);
    EXPECT_EQ(popups_saying(*f.desktop, "Last.fm is not answering right now"), 1u);
    EXPECT_FALSE(f.status().connected);
    EXPECT_EQ(f.status().consecutive_failures, 4u);

    // Another error text during the outage is announced again.
    f.lastfm.set_handler([](const auto&) { return ScrobbleFixture::ok_reply(R"({"error":16})"); });
    cycle(f);
    EXPECT_EQ(popups_saying(*f.desktop, "Last.fm is not answering right now"), 2u);

    // Back up: announced once, and the backlog goes out in the same cycle.
    std::vector<PendingScrobble> backlog;
    // With 25 plays waiting, one cycle sends 20 and leaves 5, which shows that a flush takes one
    // batch and not the whole backlog.
    for (int i = 0; i < 25; ++i) backlog.push_back({"A", "t" + std::to_string(i), std::nullopt, i, std::nullopt, 0, 0});
    ASSERT_TRUE(f.store->save(backlog));
    f.lastfm.set_handler([](const FakeHttpServer::Request& r) {
        return r.body.find("getMobileSession") != std::string::npos ? session_reply() : ScrobbleFixture::ok_reply();
    });
    const Output up = cycle(f);
    EXPECT_NE(up.out.find("[LASTFM] connection established\n"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("[PENDING_SCROBBLES] sent 20 cached scrobbles\n"), std::string::npos) << up.out;
    EXPECT_EQ(popups_saying(*f.desktop, "Connection established"), 1u);
    EXPECT_EQ(f.session_key(), "NEW");
    EXPECT_EQ(f.status().consecutive_failures, 0u);
    EXPECT_EQ(f.store->load()->size(), 5u);

    // While up with a key, a cycle only flushes.
    const std::size_t requests = f.lastfm.request_count();
    EXPECT_TRUE(cycle(f).out.ends_with("[PENDING_SCROBBLES] sent 5 cached scrobbles\n"));
    // The one extra request is the batch of 5. A new login would have made it two.
    EXPECT_EQ(f.lastfm.request_count(), requests + 1);
    EXPECT_EQ(cycle(f).out, "");
}

TEST(SessionWatchdog, FailuresWithinTheGracePeriodStaySuppressed) {
    ScrobbleFixture f([](const auto&) { return ScrobbleFixture::ok_reply(R"({"error":11})"); }, std::nullopt,
                      login_config());
    const std::int64_t up_until = f.clock->unix_seconds();
    // Gives the grace period a starting point; the waits below are measured from this moment.
    run_sync([&]() -> boost::asio::awaitable<void> { (co_await f.state.lastfm_status->lock())->last_ok_at = up_until; }());
    // Tries 10, 20 and 40 s after the last success (the backoff doubles): quiet, three in a row.
    for (const int wait : {10, 10, 20}) {
        f.clock->advance_seconds(wait);
        EXPECT_NE(cycle(f).err.find("(suppressed)"), std::string::npos) << wait;
    }
    // After the third failure, at 40 s, the backoff is 40 s. At 79 s nothing is sent, and the next
    // second allows the fourth try, which falls outside the grace period and is announced.
    f.clock->advance_seconds(39);
    EXPECT_EQ(cycle(f).out + cycle(f).err, "");  // the backoff: no request
    EXPECT_EQ(f.lastfm.request_count(), 3u);
    f.clock->advance_seconds(1);  // 80 s
    EXPECT_NE(cycle(f).err.find("[LASTFM] watchdog error: "), std::string::npos);
    EXPECT_EQ(popups_saying(*f.desktop, "Last.fm is not answering right now"), 1u);
}

}  // namespace
}  // namespace wrenlet
