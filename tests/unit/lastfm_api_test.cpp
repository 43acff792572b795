/*
 * Runs the Last.fm calls against a local HTTP server and checks both ends: the value or error text
 * the caller gets, and the request the server recorded. A test gives the server a handler that
 * shapes the answer, builds an API handle for its address through the fixture, and uses run_sync
 * to get a call's result. Signing, form encoding and masking are also checked directly, with no
 * server involved. The literal signatures depend on the fixture's credentials, so changing those
 * values means computing new digests.
 */
#include <gtest/gtest.h>

#include "lastfm/api_call.hpp"
#include "lastfm/methods.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_sync.hpp"
#include "support/temp_env.hpp"
#include "util/text.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;

// Splits a form body at each & and then at the first = of a pair, so "album%5B0%5D=+Spaced+" gives
// key "album[0]" with value "+Spaced+". A pair without = gets an empty value, and a repeated key
// keeps its last value, so a duplicate parameter would not show up here.
std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    // With <= an empty body or a trailing & still yields one entry, under the empty key. The loop
    // ends because pos moves one past the size after the last pair.
    while (pos <= body.size()) {
        const auto end = std::min(body.find('&', pos), body.size());
        const std::string pair = body.substr(pos, end - pos);
        const auto eq = pair.find('=');
        std::string key = pair.substr(0, eq);  // keys decoded for readability, values kept raw
        for (const auto& [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
            // Both escapes are three characters long, hence the fixed 3. The replacement has no
            // percent sign and shortens the key, so the search runs out.
            for (auto at = key.find(from); at != std::string::npos; at = key.find(from)) key.replace(at, 3, to);
        }
        fields[key] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = end + 1;
    }
    return fields;
}

// Supplies the handle, canned answers and credentials shared by the server-backed tests.
class LastfmApiTest : public ::testing::Test {
protected:
    // A new client is made on each call, so a test that relies on a kept connection must hold on
    // to one returned handle instead of calling this again.
    LastfmApi api_for(const FakeHttpServer& server, HttpClientOptions options = {}) {
        auto client = make_http_client(options);
        EXPECT_TRUE(client);
        return LastfmApi{*client, server.url(), ""};
    }
    // Static so that handlers without a capture can call it from inside a test body.
    static FakeHttpServer::Reply reply(unsigned status, std::string body) {
        FakeHttpServer::Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    // These are the same key, secret, username and password that the signing test uses, which is
    // why one digest appears in both places.
    LastfmConfig config() const {
        LastfmConfig c;
        c.api_key = "key";
        c.api_secret = "secret";
        c.username = "ann";
        // The UTF-8 bytes and the space exercise the encoder. A hex escape takes in as many hex
        // digits as follow it, so the letter after \xA4 must not be one; here it is s.
        c.password = "p\xC3\xA4ss word";
        return c;
    }
};

TEST(Signing, FollowsKeyOrderAndSkipsFormatCallbackAndSignature) {
    // Expected digests computed independently (Python hashlib) from the concatenated bytes.
    const LastfmParams session{{"method", "auth.getMobileSession"}, {"username", "ann"},
                               {"password", "p\xC3\xA4ss word"}, {"api_key", "key"}};
    // The parameters are listed out of key order on purpose: the digest must not depend on the
    // order in which the caller wrote them.
    EXPECT_EQ(sign_params(session, "secret"), "e5e7f5afd0a0fd01871fee4e2a4263f5");
    // Capital Z (0x5A) comes before a (0x61) in byte order, so a case-insensitive sort would give
    // another digest. The last three entries must not affect the result.
    const LastfmParams bytewise{{"a", "a"}, {"Z", "z"}, {"format", "json"}, {"callback", "f"}, {"api_sig", "x"}};
    EXPECT_EQ(sign_params(bytewise, "s"), "8bc3993a0aad134ac074d32f2676bac9");
    // This is form encoding, not plain percent-encoding: a space becomes +, a literal + becomes
    // %2B, and ~ is escaped while * - . _ stay. An empty value still keeps its =, as in "Z=".
    EXPECT_EQ(form_urlencode({{"a b", "x&y=z/\xC3\xA9*-._~+"}, {"Z", ""}}), "Z=&a+b=x%26y%3Dz%2F%C3%A9*-._%7E%2B");
}

TEST_F(LastfmApiTest, PostsSignedFormAndReturnsTheAnswer) {
    FakeHttpServer server([](const auto&) { return reply(200, R"({"session":{"key":"SK","name":"ann"}})"); });
    LastfmConfig c = config();
    c.api_secret = " \tsecret\n";  // trimmed before signing
    c.username = "  ann ";          // the session request uses the normalised copy
    auto key = run_sync(get_mobile_session(api_for(server), c));
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(*key, "SK");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/2.0/");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(requests[0].headers.contains("user-agent"));
    // The signature equals the one in the signing test, which holds only if the secret and
    // username were trimmed before signing. The body carries format=json although the signature
    // leaves it out.
    EXPECT_EQ(requests[0].body,
              "api_key=key&api_sig=e5e7f5afd0a0fd01871fee4e2a4263f5&format=json"
              "&method=auth.getMobileSession&password=p%C3%A4ss+word&username=ann");
}

TEST_F(LastfmApiTest, EveryFailureBecomesItsErrorText) {
    // An HTTP error status wins over a Last.fm error in the body, as the 403 row shows. With
    // status 200, the presence of "error" is enough, even when it is null. The body is quoted as
    // received, keeping "message" before "error", while an object used as the error value is
    // printed with sorted keys. The invalid byte FF turns into the replacement character EF BF BD.
    // The bracket row is 1,000,000 bytes, below the 1,048,576 cap, so it reaches the parser and
    // tests its depth limit.
    const struct {
        unsigned status;
        std::string body;
        // Compared as a prefix, so rows can stop before wording that comes from the JSON parser or
        // before a long quoted body.
        std::string error;
    } cases[] = {
        {403, R"({"error":9,"message":"Invalid session key"})",
         R"(HTTP 403 Forbidden: {"error":9,"message":"Invalid session key"})"},
        {599, "odd", "HTTP 599 <unknown status code>: odd"},
        {200, "", "JSON parse error: "},
        {200, "<html>", "JSON parse error: "},
        {200, std::string(500'000, '[') + std::string(500'000, ']'), "JSON parse error: recursion limit exceeded"},
        {200, R"({"message":"Invalid session key","error":9})",
         R"(Last.fm error 9: Invalid session key; body={"message":"Invalid session key","error":9})"},
        {200, R"({"error":"bad"})", R"(Last.fm error bad: Unknown Last.fm API error; body={"error":"bad"})"},
        {200, R"({"error":1.5,"message":7})", R"(Last.fm error 1.5: Unknown Last.fm API error; body={"error":1.5,"message":7})"},
        {200, R"({"error":null})", R"(Last.fm error null: Unknown Last.fm API error; body={"error":null})"},
        {200, R"({"error":18446744073709551615})", "Last.fm error 18446744073709551615: "},
        {200, R"({"error":{"b":1,"a":[2]}})", R"(Last.fm error {"a":[2],"b":1}: Unknown)"},
        {200, "{\"error\":\"x\xFF\"}", "Last.fm error x\xEF\xBF\xBD: Unknown Last.fm API error; body={\"error\":\"x\xEF\xBF\xBD\"}"},
    };
    for (const auto& c : cases) {
        FakeHttpServer server([&](const auto&) { return reply(c.status, c.body); });
        auto result = run_sync(lastfm_call(api_for(server), config(), {{"method", "x"}}));
        // Stops the test here, because error() may be read only on a failed result.
        ASSERT_FALSE(result) << c.body;
        EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
    }
    // An empty answer still ends with the body label, with nothing after it.
    FakeHttpServer empty([](const auto&) { return reply(200, ""); });
    auto result = run_sync(lastfm_call(api_for(empty), config(), {}));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.ends_with("; body=")) << result.error().text;

    // A top-level array is a valid answer, so the check for "error" has to cope with JSON that is
    // not an object.
    FakeHttpServer array([](const auto&) { return reply(200, "[1,2]"); });
    auto list = run_sync(lastfm_call(api_for(array), config(), {}));
    ASSERT_TRUE(list);
    EXPECT_EQ(compact_json(*list), "[1,2]");
}

TEST_F(LastfmApiTest, AnswersAreCappedAndErrorTextsQuoteOnlyTheirStart) {
    // Past the cap the call fails without keeping the answer.
    FakeHttpServer huge([](const auto&) { return reply(200, std::string(max_answer_bytes + 1, ' ')); });
    auto capped = run_sync(lastfm_call(api_for(huge), config(), {}));
    ASSERT_FALSE(capped);
    // The number is max_answer_bytes written out, so changing that constant means changing this
    // text too.
    EXPECT_EQ(capped.error().text, "HTTP body read error: response body larger than 1048576 bytes");

    // Long bodies under the cap are quoted by their first few hundred bytes, cut between characters.
    const std::string long_text = std::string(299, 'x') + "\u00e9" + std::string(100'000, 'y');
    // Status 200 sends the first body down the JSON parse path and the second down the Last.fm
    // error path; status 500 sends both down the HTTP status path. In the second message the
    // two-byte é sits at bytes 300 and 301, so a cut after 300 bytes would split it, which the
    // UTF-8 check would catch.
    for (const std::string& body : {std::string(100'000, '<'), "{\"error\":4,\"message\":\"" + long_text + "\"}"}) {
        for (const unsigned status : {200u, 500u}) {
            FakeHttpServer server([&](const auto&) { return reply(status, body); });
            auto result = run_sync(lastfm_call(api_for(server), config(), {}));
            ASSERT_FALSE(result);
            EXPECT_LT(result.error().text.size(), 1000u) << result.error().text.substr(0, 200);
            EXPECT_TRUE(text::is_valid_utf8(result.error().text));
            // The count is the full body size in bytes, not the quoted part: 100000 for the first
            // body and 22 + 299 + 2 + 100000 + 2 = 100325 for the second.
            EXPECT_NE(result.error().text.find("… (" + std::to_string(body.size()) + " bytes)"), std::string::npos);
        }
    }
}

TEST_F(LastfmApiTest, NetworkFailuresAndStallsBecomeSendOrBodyReadErrors) {
    // Declared outside the block so the port number outlives the server. Once the server is
    // destroyed nothing listens there and the connection is refused.
    std::uint16_t closed_port = 0;
    {
        FakeHttpServer gone([](const auto&) { return reply(200, "{}"); });
        closed_port = gone.port();
    }
    auto client = make_http_client();
    auto refused = run_sync(lastfm_call(LastfmApi{*client, "http://127.0.0.1:" + std::to_string(closed_port) + "/2.0/", ""},
                                        config(), {}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("HTTP send error: ")) << refused.error().text;

    HttpClientOptions quick;
    // Keeps the two stalls below short: the call gives up after 400 ms instead of waiting for the
    // default limit.
    quick.total_limit = std::chrono::milliseconds(400);
    FakeHttpServer silent([](const auto&) {
        FakeHttpServer::Reply r;
        r.stall_before_head = true;
        return r;
    });
    auto stalled = run_sync(lastfm_call(api_for(silent, quick), config(), {}));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().text.starts_with("HTTP send error: ")) << stalled.error().text;

    // The response head is the dividing line: a stall before it counts as a send error, a stall
    // after it as a body read error.
    FakeHttpServer half([](const auto&) {
        FakeHttpServer::Reply r;
        r.stall_after_head = true;
        return r;
    });
    auto cut = run_sync(lastfm_call(api_for(half, quick), config(), {}));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().text.starts_with("HTTP body read error: ")) << cut.error().text;

    // A file URL must fail like an unreachable host, not have the file's contents read as an
    // answer.
    auto other_scheme = run_sync(lastfm_call(LastfmApi{*client, "file:///etc/passwd", ""}, config(), {}));
    ASSERT_FALSE(other_scheme);
    EXPECT_TRUE(other_scheme.error().text.starts_with("HTTP send error: ")) << other_scheme.error().text;
}

// A server that took a scrobble and closed the connection without answering must see it once:
// the HTTP layer never sends a write again over a connection it kept, whatever the server did
// with the first copy; the failure says the plays may have arrived.
TEST_F(LastfmApiTest, AWriteThatGotNoAnswerIsNeverSentAgainBelowTheCaller) {
    // Only POST requests are dropped without an answer, so the reads succeed and leave a usable
    // connection behind.
    FakeHttpServer server([](const FakeHttpServer::Request& request) {
        auto r = reply(200, R"({"recenttracks":{}})");
        r.close_unanswered = request.method == "POST";
        return r;
    });
    // One handle serves all three rounds. A new one per call would bring a new client, and the
    // write would find no kept connection to reuse.
    const LastfmApi api = api_for(server);
    for (int round = 0; round < 3; ++round) {
        // A read leaves its connection in the cache for the write to find.
        auto read = run_sync(lastfm_call(api, config(), {{"method", "user.getRecentTracks"}}, true));
        ASSERT_TRUE(read) << read.error().text;
        auto written = run_sync(lastfm_call(api, config(), {{"method", "track.scrobble"}}));
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().maybe_done) << written.error().text;
    }
    std::size_t posts = 0;
    for (const auto& request : server.requests()) posts += request.method == "POST";
    // Three rounds of one read and one write give 3 POSTs among 6 requests; a hidden resend would
    // raise both numbers.
    EXPECT_EQ(posts, 3u);
    EXPECT_EQ(server.request_count(), 6u);
}

// A service (or something on the way) that echoes what it was sent puts no secret into an error
// text: the session key, the password and the shared secret come back as ***.
TEST_F(LastfmApiTest, ErrorTextsNeverCarryTheSecretsTheRequestHeld) {
    FakeHttpServer server([](const FakeHttpServer::Request& request) {
        return reply(503, "<html>you sent: " + request.body + "</html>");
    });
    LastfmConfig c = config();
    c.session_key = "SESSION-KEY-123";
    // This password differs from the one in the config, so masking has to cover the values passed
    // as parameters too.
    auto failed = run_sync(lastfm_call(api_for(server), c, {{"method", "track.scrobble"}, {"sk", "SESSION-KEY-123"},
                                                            {"password", "hunter2hunter2"}}));
    ASSERT_FALSE(failed);
    // Proves that the echoed request really was quoted; without it, the absence checks below would
    // also pass on a text that quotes nothing.
    EXPECT_NE(failed.error().text.find("sk=***"), std::string::npos) << failed.error().text;
    for (const char* secret : {"SESSION-KEY-123", "hunter2hunter2"}) {
        EXPECT_EQ(failed.error().text.find(secret), std::string::npos) << failed.error().text;
    }
    // Adjacent matches are replaced one by one, so "abcdabcd" becomes six stars, not three.
    EXPECT_EQ(text::masked("token abcd and abcdabcd", {"abcd", "", "x"}), "token *** and ******");
}

TEST_F(LastfmApiTest, SpeaksHttpsAndChecksTheCertificate) {
#if !WRENLET_TEST_TLS
    GTEST_SKIP() << "no HTTPS stand-in in this build";
#endif
    // Declared before the server, so the directory is removed only after the server that was given
    // its path is gone.
    testing::TempDir certs;
    testing::make_test_certificates(certs.path());
    FakeHttpServer server([](const auto&) { return reply(200, R"({"scrobbles":{}})"); }, certs.path());

    HttpClientOptions trusting;
    trusting.ca_file = fs::path_to_utf8(certs.path() / "ca.pem");
    auto ok = run_sync(lastfm_call(api_for(server, trusting), config(), {{"method", "track.scrobble"}}));
    ASSERT_TRUE(ok) << ok.error().text;

    // Same server, but with default options: without the test CA the certificate check fails, and
    // that is reported as a send error.
    auto untrusted = run_sync(lastfm_call(api_for(server), config(), {}));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().text.starts_with("HTTP send error: ")) << untrusted.error().text;
}

TEST_F(LastfmApiTest, SessionAnswerWithoutKeyIsTheRussianError) {
    // In the first answer the key is a number instead of a string; in the second there is no
    // session at all.
    for (const std::string body : {R"({"session":{"key":5}})", R"({"z":1,"a":{"y":[],"b":null}})"}) {
        FakeHttpServer server([&](const auto&) { return reply(200, body); });
        auto key = run_sync(get_mobile_session(api_for(server), config()));
        ASSERT_FALSE(key);
        // The expected text goes through compact_json as well, since the message holds the
        // re-serialised answer: in the second case "a" comes before "z".
        EXPECT_EQ(key.error().text, "Не удалось получить session key: " + compact_json(nlohmann::json::parse(body)));
    }
}

TEST_F(LastfmApiTest, ScrobbleRequestsCarryTheirParameters) {
    FakeHttpServer server([](const auto&) { return reply(200, R"({"scrobbles":{"@attr":{"accepted":1}}})"); });
    LastfmConfig c = config();
    c.api_key = " key ";
    // A negative timestamp is passed on unchanged, and the missing album must leave no album field
    // behind.
    ASSERT_TRUE(run_sync(scrobble_track(api_for(server), c, "SK", "A b", "T", -5)));
    const auto single = form_fields(server.requests().back().body);
    EXPECT_EQ(single.at("method"), "track.scrobble");
    EXPECT_EQ(single.at("artist"), "A+b");
    EXPECT_EQ(single.at("timestamp"), "-5");
    EXPECT_EQ(single.at("sk"), "SK");
    EXPECT_EQ(single.at("api_key"), "key");
    EXPECT_FALSE(single.contains("album"));

    // Twelve items bring in two-digit indexes, which are what make the key order below worth
    // checking.
    std::vector<PendingScrobble> items(12);
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].artist = "a" + std::to_string(i);
        items[i].track = "t";
        items[i].timestamp = 100 + static_cast<std::int64_t>(i);
    }
    // Blank and empty albums are left out, but one with text is sent untrimmed, with its outer
    // spaces as +.
    items[0].album = " Spaced ";
    items[1].album = "   ";
    items[2].album = "";
    items[11].album = "Last";
    ASSERT_TRUE(run_sync(scrobble_batch(api_for(server), c, "SK", items)));
    const std::string body = server.requests().back().body;
    const auto batch = form_fields(body);
    EXPECT_EQ(batch.at("album[0]"), "+Spaced+");
    EXPECT_FALSE(batch.contains("album[1]"));
    EXPECT_FALSE(batch.contains("album[2]"));
    EXPECT_EQ(batch.at("album[11]"), "Last");
    EXPECT_EQ(batch.at("artist[10]"), "a10");
    EXPECT_EQ(batch.at("timestamp[11]"), "111");
    // Byte order of keys: album[0], album[11], api_key, api_sig, artist[0], artist[10], artist[11], artist[1] ...
    EXPECT_TRUE(body.starts_with("album%5B0%5D=+Spaced+&album%5B11%5D=Last&api_key=key&api_sig=")) << body;
    // Sorting uses the raw names, where the 0 in artist[10] (0x30) comes before the ] in artist[1]
    // (0x5D). Sorting the encoded names would reverse this, because % (0x25) comes before 0.
    EXPECT_NE(body.find("artist%5B10%5D=a10&artist%5B11%5D=a11&artist%5B1%5D=a1&"), std::string::npos) << body;

    ASSERT_TRUE(run_sync(love_track(api_for(server), c, "SK", "Мумий Тролль", "Владивосток 2000")));
    const auto love = form_fields(server.requests().back().body);
    EXPECT_EQ(love.at("method"), "track.love");
    EXPECT_EQ(love.at("sk"), "SK");
    EXPECT_EQ(love.at("api_key"), "key");
    EXPECT_TRUE(love.contains("api_sig") && love.contains("artist") && love.contains("track"));

    // Batches of 51 and of 0 items must be refused before anything is sent, so the request count
    // has to stay the same.
    const std::size_t before = server.request_count();
    auto too_many = run_sync(scrobble_batch(api_for(server), c, "SK", std::vector<PendingScrobble>(51, items[3])));
    EXPECT_EQ(too_many.error().text, "scrobble_batch max size is 50");
    auto none = run_sync(scrobble_batch(api_for(server), c, "SK", {}));
    EXPECT_EQ(none.error().text, "scrobble_batch called with empty items");
    EXPECT_EQ(server.request_count(), before);
    // Exactly 50 items is still accepted. This call does reach the server, so it must come after
    // the count comparison.
    EXPECT_TRUE(run_sync(scrobble_batch(api_for(server), c, "SK", std::vector<PendingScrobble>(50, items[3]))));
}

}  // namespace
}  // namespace wrenlet
