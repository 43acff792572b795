/*
 * Checks the Last.fm status row at three levels: the text made from a row, the rows a reporter
 * emits as its inputs change, and the row a whole running server shows. The reporter test feeds in
 * account, session key, link and waiting count one at a time and compares the full list of
 * reports. The server test drives the same row from outside, through an import, a failed delivery
 * and a later successful one, and polls because deliveries finish in the background.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "state/lastfm_row.hpp"
#include "support/captured_output.hpp"
#include "support/scenario.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::Scenario;
using testing::wait_until;
using Link = LastfmRow::Link;

TEST(LastfmRow, Texts) {
    const struct {
        LastfmRow row;
        const char* text;
    } cases[] = {
        {{Link::connected, "ann", 0}, "Last.fm: connected as ann"},
        {{Link::connected, "", 0}, "Last.fm: connected"},
        {{Link::not_connected, "ann", 0}, "Last.fm: not connected"},
        {{Link::not_signed_in, "", 0}, "Last.fm: not signed in"},
        {{Link::connected, "ann", 1}, "Last.fm: connected as ann \u00b7 1 play waiting"},
        {{Link::not_connected, "", 2}, "Last.fm: not connected \u00b7 2 plays waiting"},
        {{Link::not_signed_in, "", 500}, "Last.fm: not signed in \u00b7 500 plays waiting"},
    };
    for (const auto& c : cases) EXPECT_EQ(lastfm_row_text(c.row), c.text);
}

// Eight calls give six reports: the second call and the repeated set_waiting(3) leave the row as
// it was. The expected list is compared whole, so an extra or a missing report fails the test too.
TEST(LastfmRow, ReporterDerivesTheLinkAndReportsOnlyChanges) {
    std::vector<LastfmRow> reported;
    LastfmRowReporter reporter([&](const LastfmRow& row) { reported.push_back(row); });
    reporter.set_account("ann", false);  // a name alone cannot sign in
    reporter.set_link_up(false);         // unchanged: no report
    reporter.set_account("ann", true);   // with a password it can
    reporter.set_session_key(true);
    reporter.set_link_up(true);
    reporter.set_waiting(3);
    reporter.set_waiting(3);
    reporter.set_link_up(false);
    const std::vector<LastfmRow> expected = {
        {Link::not_signed_in, "ann", 0},         {Link::not_connected, "ann", 0},
        {Link::not_connected, "ann", 0, 0, true}, {Link::connected, "ann", 0, 0, true},
        {Link::connected, "ann", 3, 0, true},     {Link::not_connected, "ann", 3, 0, true},
    };
    EXPECT_EQ(reported, expected);
}

// The real server: the row follows an import, a play left in the store and its delivery.
TEST(LastfmRow, FollowsTheCredentialsAndThePlaysWaiting) {
    Scenario s;
    ASSERT_TRUE(wait_until([&] { return s.desktop().last_lastfm_row() == LastfmRow{Link::not_signed_in, "", 0}; }));

    // Atomic because the handler reads it while the test thread flips it.
    std::atomic<bool> accepting{false};
    s.lastfm.set_handler([&](const FakeHttpServer::Request&) {
        FakeHttpServer::Reply reply;
        // Both replies leave the status at its default, so only the body tells success from
        // failure.
        reply.body = accepting ? R"({"scrobbles":{"@attr":{"accepted":2,"ignored":0}}})"
                               : R"({"error":11,"message":"Service Offline"})";
        return reply;
    });
    auto imported = s.post("/companion/import-lastfm",
                           R"({"api_key":"k","api_secret":"s","session_key":"SK","username":"ann"})");
    ASSERT_EQ(imported.status, 200u) << imported.body;
    // No polling here: the row must already be right when the import's answer arrives.
    EXPECT_EQ(s.desktop().last_lastfm_row(), (LastfmRow{Link::connected, "ann", 0, 0, true}));

    const auto historical = [&](const char* track) {
        // Ten minutes back makes the play historical, so it goes through the stored backlog.
        nlohmann::json body = {{"artist", "A"}, {"track", track}, {"started_at", s.now() - 600}};
        return s.post("/track", body.dump()).status;
    };
    testing::capture_stderr();
    EXPECT_EQ(historical("Old"), 200u);
    ASSERT_TRUE(s.lastfm.wait_for_requests(1));
    // Last.fm is offline: the link is down until a request goes through again.
    EXPECT_TRUE(wait_until([&] { return s.desktop().last_lastfm_row() == LastfmRow{Link::not_connected, "ann", 1, 0, true}; }));

    accepting = true;
    s.clock().advance_seconds(13);  // past the backoff of the failure (10 s and a random fifth)
    EXPECT_EQ(historical("Older"), 200u);
    EXPECT_TRUE(wait_until([&] { return s.desktop().last_lastfm_row() == LastfmRow{Link::connected, "ann", 0, 0, true}; }));
    testing::captured_stderr();
    // One request failed with "Old"; the second carried "Old" and "Older" together, hence the two
    // accepted in the handler's reply.
    EXPECT_EQ(s.lastfm.request_count(), 2u);
}

}  // namespace
}  // namespace wrenlet
