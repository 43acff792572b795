#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "scrobbling/delivery_targets.hpp"
#include "support/captured_output.hpp"
#include "support/images.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"
#include "support/http_test_client.hpp"
#include "support/run_sync.hpp"
#include "support/scrobble_fixture.hpp"
#include "support/test_server.hpp"
#include "scrobbling/lastfm_sign_in.hpp"
#include "scrobbling/scrobble_worker.hpp"
#include "scrobbling/session_watchdog.hpp"
#include "server/track_intake.hpp"
#include "popup/cover_cache.hpp"
#include "window/window_keys.hpp"
#include "window/window_routes.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;
using testing::ScrobbleFixture;

std::chrono::steady_clock::time_point fake_now_value{};
std::chrono::steady_clock::time_point fake_now() { return fake_now_value; }

std::optional<std::string> header(const HttpAnswer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

PendingScrobble play(std::string track, std::int64_t timestamp) {
    return PendingScrobble{"Artist", std::move(track), std::nullopt, timestamp, std::nullopt, 1, 0};
}

// The window's routes over a state wired to a Last.fm stand-in, as the server calls them.
struct WindowFixture : ScrobbleFixture {
    WindowFixture() : ScrobbleFixture([](const FakeHttpServer::Request&) { return ScrobbleFixture::ok_reply(); }) {
        context.keys = std::make_shared<WindowKeys>(&fake_now);
        context.open_log_folder = [this]() -> Result<void> {
            ++folders_opened;
            if (folder_fails) return fail("no file manager answered");
            return {};
        };
    }

    HttpAnswer get(std::string target, std::optional<std::string> cookie = {},
                   std::optional<std::string> host = "127.0.0.1:5000") {
        PageRequest request;
        request.target = std::move(target);
        request.port = 5000;
        request.host = std::move(host);
        request.cookie = std::move(cookie);
        return run_sync(answer_window(state, context, std::move(request)));
    }

    HttpAnswer post(std::string target, std::string body, std::optional<std::string> cookie,
                    std::optional<std::string> origin = "http://127.0.0.1:5000",
                    std::optional<std::string> type = "application/json",
                    std::optional<std::string> host = "127.0.0.1:5000") {
        PageRequest request;
        request.method = Method::Post;
        request.target = std::move(target);
        request.port = 5000;
        request.host = std::move(host);
        request.cookie = std::move(cookie);
        request.origin = std::move(origin);
        request.content_type = std::move(type);
        request.body = std::move(body);
        return run_sync(answer_window(state, context, std::move(request)));
    }

    // A session as the tray's address gives it: the cookie the browser sends back.
    std::string session() {
        const auto opened = get("/app/?s=" + *context.keys->issue_secret());
        const std::string cookie = header(opened, "Set-Cookie").value_or("");
        return cookie.substr(0, cookie.find(';'));
    }

    static std::string action(std::string name, const PendingScrobble& play, std::string target = "Last.fm",
                              std::optional<nlohmann::json> correction = std::nullopt) {
        nlohmann::json body = {{"action", name}, {"target", target}, {"artist", play.artist},
                               {"track", play.track}, {"timestamp", play.timestamp}};
        if (correction) body["correction"] = *correction;
        return body.dump();
    }

    WindowContext context;
    int folders_opened = 0;
    bool folder_fails = false;
};

TEST(Window, ASecretOpensOneSessionOnceAndThenTheCleanAddress) {
    WindowFixture f;
    const std::string secret = *f.context.keys->issue_secret();
    EXPECT_EQ(secret.size(), 64u);

    const HttpAnswer opened = f.get("/app/?s=" + secret);
    EXPECT_EQ(opened.status, 303u);
    EXPECT_EQ(header(opened, "Location"), "/app/");
    const std::string cookie = header(opened, "Set-Cookie").value_or("");
    EXPECT_TRUE(cookie.starts_with("wrenlet_session=")) << cookie;
    EXPECT_NE(cookie.find("; Path=/app; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find(secret), std::string::npos);

    const std::string session = cookie.substr(0, cookie.find(';'));
    const HttpAnswer page = f.get("/app/", session);
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("app.js"), std::string::npos);
    const HttpAnswer status = f.get("/app/api/status", session);
    ASSERT_EQ(status.status, 200u);
    const auto json = nlohmann::json::parse(status.body);
    EXPECT_TRUE(json["extension"]["connected"].get<bool>());
    EXPECT_EQ(json["lastfm"]["link"], "connected");

    // Spent: the same address again shows only how to open the window.
    const HttpAnswer again = f.get("/app/?s=" + secret);
    EXPECT_EQ(again.status, 403u);
    EXPECT_EQ(header(again, "Set-Cookie"), std::nullopt);
    // An address older than two minutes is spent too.
    const std::string late = *f.context.keys->issue_secret();
    fake_now_value += std::chrono::seconds(121);
    EXPECT_EQ(f.get("/app/?s=" + late).status, 403u);
}

TEST(Window, WithoutTheSessionOnlyTheWayInIsShown) {
    WindowFixture f;
    ASSERT_TRUE(f.store->save({play("Secret title", 100)}));
    f.state.history->set_fate("Last.fm", play("Secret title", 100), PlayFate::waiting);
    const std::string genuine = f.session();
    const std::vector<std::pair<std::string, std::optional<std::string>>> visitors = {
        {"no cookie", std::nullopt},
        {"a made-up session", "wrenlet_session=" + std::string(64, 'a')},
        {"an empty session", "wrenlet_session="},
        {"the session under another name", "session" + genuine.substr(genuine.find('='))},
    };
    for (const auto& [who, cookie] : visitors) {
        for (const std::string target : {"/app/", "/app/app.js", "/app/api/status", "/app/api/plays", "/app/api/log",
                                         "/app/?s=", "/app/?s=0000"}) {
            SCOPED_TRACE(who + " " + target);
            const HttpAnswer answer = f.get(target, cookie);
            EXPECT_EQ(answer.status, 403u);
            EXPECT_EQ(answer.body.find("Secret title"), std::string::npos);
            EXPECT_EQ(answer.body.find("import"), std::string::npos);  // not the script
        }
    }
    EXPECT_NE(f.get("/app/", std::nullopt).body.find("Open Wrenlet Popup"), std::string::npos);
    EXPECT_NE(f.get("/app/api/plays", genuine).body.find("Secret title"), std::string::npos);
    // A cookie of the same name planted by a page on another loopback port comes first: the
    // genuine one still opens the window; [::1] is one of our names.
    const std::string planted = "wrenlet_session=x; " + genuine + "; wrenlet_session=y";
    EXPECT_EQ(f.get("/app/api/plays", planted).status, 200u);
    EXPECT_EQ(f.get("/app/api/plays", planted, "[::1]:5000").status, 200u);
}

TEST(Window, AChangeComesOnlyFromThePageItselfAndOurHostNames) {
    WindowFixture f;
    ASSERT_TRUE(f.store->save({play("Kept", 100)}));
    const std::string session = f.session();
    const std::string remove = WindowFixture::action("remove", play("Kept", 100));
    struct Case {
        std::string what;
        std::optional<std::string> cookie, origin, type, host;
    };
    const std::vector<Case> cases = {
        {"without the session", std::nullopt, "http://127.0.0.1:5000", "application/json", "127.0.0.1:5000"},
        {"from another page", session, "http://evil.example", "application/json", "127.0.0.1:5000"},
        {"from the other name of our host", session, "http://localhost:5000", "application/json", "127.0.0.1:5000"},
        {"without an Origin", session, std::nullopt, "application/json", "127.0.0.1:5000"},
        {"as a plain form", session, "http://127.0.0.1:5000", "application/x-www-form-urlencoded", "127.0.0.1:5000"},
        {"to a rebound host name", session, "http://evil.example:5000", "application/json", "evil.example:5000"},
        {"without a Host", session, "http://127.0.0.1:5000", "application/json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpAnswer answer = f.post("/app/api/plays/action", remove, c.cookie, c.origin, c.type, c.host);
        EXPECT_GE(answer.status, 400u);
        EXPECT_EQ(f.store->load()->size(), 1u);
    }
    EXPECT_EQ(f.get("/app/api/status", session, "evil.example:5000").status, 403u);
    EXPECT_EQ(f.get("/app/api/status", session, std::nullopt).status, 403u);
    // The page itself, under either of our names.
    EXPECT_EQ(f.get("/app/api/status", session, "LOCALHOST:5000").status, 200u);
    EXPECT_EQ(f.post("/app/api/plays/action", remove, session).status, 200u);
    EXPECT_TRUE(f.store->load()->empty());
}

TEST(Window, EveryAnswerCarriesThePoliciesAndFilesAreCachedByTheirTag) {
    WindowFixture f;
    const std::string session = f.session();
    for (const auto& answer : {f.get("/app/", std::nullopt), f.get("/app/", session), f.get("/app/api/status", session),
                               f.get("/app/nothing", session)}) {
        const auto policy = header(answer, "Content-Security-Policy").value_or("");
        EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
        EXPECT_NE(policy.find("img-src 'self' data:;"), std::string::npos);
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(answer, "Referrer-Policy"), "no-referrer");
    }
    EXPECT_EQ(header(f.get("/app/api/status", session), "Cache-Control"), "no-store");
    const HttpAnswer script = f.get("/app/app.js", session);
    ASSERT_EQ(script.status, 200u);
    EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
    const auto tag = header(script, "ETag");
    ASSERT_TRUE(tag);
    PageRequest cached;
    cached.target = "/app/app.js";
    cached.port = 5000;
    cached.host = "127.0.0.1:5000";
    cached.cookie = session;
    cached.if_none_match = *tag;
    const HttpAnswer unchanged = run_sync(answer_window(f.state, f.context, cached));
    EXPECT_EQ(unchanged.status, 304u);
    EXPECT_TRUE(unchanged.body.empty());
    EXPECT_EQ(f.post("/app/api/log/open-folder", "{}", session).status, 200u);
    EXPECT_EQ(f.folders_opened, 1);
    // A folder that could not be opened says why in the page, not in a box of its own.
    f.folder_fails = true;
    const HttpAnswer refused = f.post("/app/api/log/open-folder", "{}", session);
    EXPECT_EQ(refused.status, 409u);
    EXPECT_NE(refused.body.find("no file manager answered"), std::string::npos) << refused.body;
}

// The open window asks only for the log lines it does not have: mostly nothing at all.
TEST(Window, TheLogIsFetchedOnlyFromTheLastLineThePageHas) {
    WindowFixture f;
    const std::string session = f.session();
    const auto first = nlohmann::json::parse(f.get("/app/api/log", session).body);
    const std::uint64_t last = first["last"].get<std::uint64_t>();
    EXPECT_TRUE(nlohmann::json::parse(f.get("/app/api/log?after=" + std::to_string(last), session).body)["lines"].empty());
    testing::capture_stdout();
    log::out("[TEST] one new line");
    testing::captured_stdout();
    const auto next = nlohmann::json::parse(f.get("/app/api/log?after=" + std::to_string(last), session).body);
    ASSERT_EQ(next["lines"].size(), 1u);
    EXPECT_NE(next["lines"][0].get<std::string>().find("[TEST] one new line"), std::string::npos);
    EXPECT_EQ(next["last"].get<std::uint64_t>(), last + 1);
    for (const char* bad : {"?after=x", "?after=", "?after=-1"}) {
        EXPECT_EQ(f.get(std::string("/app/api/log") + bad, session).status, 400u) << bad;
    }
    EXPECT_EQ(f.get("/app/api/plays?limit=0", session).status, 400u);
}

// What the stand-in was sent: the tracks of every scrobble request, in order.
std::vector<std::string> sent_tracks(FakeHttpServer& lastfm) {
    std::vector<std::string> tracks;
    for (const auto& request : lastfm.requests()) {
        for (int i = 0;; ++i) {
            const std::string key = "track%5B" + std::to_string(i) + "%5D=";
            const auto at = request.body.find(key);
            if (at == std::string::npos) break;
            const auto start = at + key.size();
            tracks.push_back(request.body.substr(start, request.body.find('&', start) - start));
        }
    }
    return tracks;
}

TEST(Window, ActionsOnPlaysGoThroughTheStoresAndKeepExactlyOnce) {
    WindowFixture f;
    const std::string session = f.session();
    const PendingScrobble waiting = play("Waiting", 100);
    const PendingScrobble misspelt = play("Misspelt", 100);  // at the same moment: one name away from a clash
    const PendingScrobble refused = play("Refused", 300);
    ASSERT_TRUE(f.store->save({waiting, misspelt}));
    const std::string context = lastfm_target().refusal_context(f.state, "SK");
    ASSERT_TRUE(f.store->refused().add({RefusedPlay{refused, "Invalid parameters", 1, context}}));
    f.state.history->set_fate("Last.fm", refused, PlayFate::refused, "Invalid parameters");
    auto act = [&](const std::string& body) { return f.post("/app/api/plays/action", body, session); };

    struct Case {
        std::string what;
        std::string body;
        unsigned status;
    };
    const std::vector<Case> refusals = {
        {"a play that is not waiting", WindowFixture::action("remove", play("Gone", 1)), 409},
        {"a play that was not refused", WindowFixture::action("send_again", waiting), 409},
        {"a correction into another waiting play", WindowFixture::action("correct", misspelt, "Last.fm",
                                                                          nlohmann::json{{"artist", "Artist"}, {"track", "Waiting"}}), 409},
        {"an empty title", WindowFixture::action("correct", misspelt, "Last.fm", nlohmann::json{{"artist", "A"}, {"track", " "}}), 409},
        {"a correction without names", WindowFixture::action("correct", misspelt), 400},
        {"an unknown target", WindowFixture::action("remove", waiting, "Spotify"), 400},
        {"an unknown action", WindowFixture::action("delete_all", waiting), 400},
        {"no JSON", "[", 400},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(act(c.body).status, c.status);
    }
    // A play on its way right now is left alone, and so is one whose last send got no answer.
    ASSERT_TRUE(f.store->ledger().claim(waiting));
    EXPECT_EQ(act(WindowFixture::action("remove", waiting)).status, 409u);
    f.store->ledger().settle(std::vector{waiting}, false);
    f.store->add_doubt(std::vector{waiting});
    const HttpAnswer doubtful = act(WindowFixture::action("remove", waiting));
    EXPECT_EQ(doubtful.status, 409u);
    EXPECT_NE(doubtful.body.find("Last.fm may have it already"), std::string::npos) << doubtful.body;
    f.store->clear_doubt(std::vector{waiting});
    EXPECT_EQ(f.store->load()->size(), 2u);
    EXPECT_TRUE(f.lastfm.requests().empty());

    // Removed: it never goes.
    EXPECT_EQ(act(WindowFixture::action("remove", waiting)).status, 200u);
    // Corrected: the pass it asks for sends the corrected title, once.
    EXPECT_EQ(act(WindowFixture::action("correct", misspelt, "Last.fm",
                                        nlohmann::json{{"artist", "Artist"}, {"track", "Spelt right"}, {"album", "LP"}}))
                  .status,
              200u);
    EXPECT_EQ(sent_tracks(f.lastfm), (std::vector<std::string>{"Spelt+right"}));
    EXPECT_TRUE(f.store->load()->empty());
    // Sent again with a correction: out of the refused file, into the queue, delivered once.
    EXPECT_EQ(act(WindowFixture::action("send_again", refused, "Last.fm",
                                        nlohmann::json{{"artist", "Artist"}, {"track", "Refused, corrected"}}))
                  .status,
              200u);
    EXPECT_TRUE(f.store->refused().load()->empty());
    EXPECT_EQ(sent_tracks(f.lastfm), (std::vector<std::string>{"Spelt+right", "Refused%2C+corrected"}));
    EXPECT_TRUE(f.store->load()->empty());
    EXPECT_EQ(act(WindowFixture::action("send_again", refused)).status, 409u);

    const auto records = f.state.history->snapshot();
    const auto fate = [&](const std::string& track) {
        const auto found =
            std::find_if(records.begin(), records.end(), [&](const PlayRecord& r) { return r.track == track; });
        return found == records.end() ? std::optional<PlayFate>{} : found->fates.at("Last.fm").fate;
    };
    EXPECT_EQ(fate("Waiting"), PlayFate::removed);
    EXPECT_EQ(fate("Spelt right"), PlayFate::sent);
    EXPECT_EQ(fate("Refused, corrected"), PlayFate::sent);
    EXPECT_EQ(fate("Misspelt"), std::nullopt);
    EXPECT_EQ(fate("Refused"), std::nullopt);
}

// The page shows covers from the companion alone: each is fetched once (through the user's
// proxy setting, http or https), only an address the history names can be fetched, and what is
// no picture is a 404 that is not asked for again at once.
TEST(Window, CoversComeFromTheCompanionFetchedOnce) {
    WindowFixture f;
    const std::string png = testing::encode_png(8, 8, testing::solid(200, 30, 40));
    FakeHttpServer host([&](const FakeHttpServer::Request& request) {
        FakeHttpServer::Reply reply;
        if (request.target == "/red.png") {
            reply.content_type = "image/png";
            reply.body = png;
        } else if (request.target == "/page.html") {
            reply.content_type = "text/html";
            reply.body = "<script>alert(1)</script>";
        } else {
            reply.status = 404;
            reply.content_type = "image/png";
            reply.body = png;  // a picture that is an error page all the same
        }
        return reply;
    });
    std::int64_t started_at = 1000;
    const auto play_with = [&](std::string track, std::optional<std::string> cover) {
        started_at += 300;
        f.state.history->started(PendingScrobble{"Artist", std::move(track), std::nullopt, started_at, std::nullopt, 1, 0},
                                 std::move(cover));
    };
    play_with("Red", host.url("/red.png"));
    play_with("Page", host.url("/page.html"));
    play_with("Gone", host.url("/gone.png"));
    play_with("None", std::nullopt);
    play_with("File", "file:///etc/passwd");
    const std::string cookie = f.session();

    const HttpAnswer plays = f.get("/app/api/plays", cookie);
    ASSERT_EQ(plays.status, 200u);
    EXPECT_EQ(plays.body.find(host.url("/")), std::string::npos) << "the page was given a cover's own address";
    std::map<std::string, nlohmann::json> cover_of;
    const auto listed = nlohmann::json::parse(plays.body);
    for (const auto& shown : listed["plays"]) cover_of[shown["track"].get<std::string>()] = shown["cover"];
    EXPECT_TRUE(cover_of["None"].is_null());
    EXPECT_TRUE(cover_of["File"].is_null());
    ASSERT_TRUE(cover_of["Red"].is_string()) << plays.body;
    const std::string red = cover_of["Red"].get<std::string>();
    ASSERT_TRUE(red.starts_with("/app/covers/")) << red;

    for (int showing = 0; showing < 2; ++showing) {
        const HttpAnswer picture = f.get(red, cookie);
        ASSERT_EQ(picture.status, 200u) << picture.body;
        EXPECT_EQ(picture.content_type, "image/png");
        EXPECT_EQ(picture.body, png);
        EXPECT_NE(header(picture, "Content-Security-Policy")->find("img-src 'self' data:;"), std::string::npos);
    }
    EXPECT_EQ(host.request_count(), 1u);

    for (const std::string track : {"Page", "Gone"}) {
        const std::string address = cover_of[track].get<std::string>();
        EXPECT_EQ(f.get(address, cookie).status, 404u) << track;
        EXPECT_EQ(f.get(address, cookie).status, 404u) << track;
    }
    EXPECT_EQ(host.request_count(), 3u) << "a failed cover was asked for again at once";
    f.clock->advance_millis(11 * 60 * 1000);
    EXPECT_EQ(f.get(cover_of["Gone"].get<std::string>(), cookie).status, 404u);
    EXPECT_EQ(host.request_count(), 4u);

    // A key the history never named, and a cover without the session.
    EXPECT_EQ(f.get("/app/covers/" + cover_key("http://elsewhere.example/x.png"), cookie).status, 404u);
    EXPECT_EQ(f.get(red).status, 403u);
    EXPECT_EQ(host.request_count(), 4u);
}

// A session survives a restart of the program for a day, kept only as its hash in a file only
// the user can read; a damaged file lets nobody in.
TEST(Window, ASessionOutlivesARestartForADay) {
    testing::TempDir folder;
    std::int64_t now = 1'800'000'000;
    const WindowKeys::KeptSessions kept{folder.path() / "state" / "window_sessions.json", [&now] { return now; }};
    WindowKeys first(&std::chrono::steady_clock::now, kept);
    const auto session = first.redeem(*first.issue_secret());
    ASSERT_TRUE(session);
    ASSERT_TRUE(first.save_kept());
    const std::string stored = testing::read_text(kept.file);
    EXPECT_EQ(stored.find(*session), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"sha256\""), std::string::npos) << stored;
#if !defined(_WIN32)
    struct stat info {};
    ASSERT_EQ(::stat(kept.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
#endif

    now += 23 * 3600;
    WindowKeys second(&std::chrono::steady_clock::now, kept);
    ASSERT_TRUE(second.load_kept());
    EXPECT_TRUE(second.valid_session(*session));
    EXPECT_FALSE(second.valid_session(std::string(64, '0')));
    now += 3600;  // the day is over, even in the run that took it up
    EXPECT_FALSE(second.valid_session(*session));
    ASSERT_TRUE(second.save_kept());
    WindowKeys third(&std::chrono::steady_clock::now, kept);
    ASSERT_TRUE(third.load_kept());
    EXPECT_FALSE(third.valid_session(*session));

    testing::write_text(kept.file, "{\"sessions\": 3");
    WindowKeys damaged(&std::chrono::steady_clock::now, kept);
    EXPECT_FALSE(damaged.load_kept());
    EXPECT_FALSE(damaged.valid_session(*session));
}

// The rules from the window: a list that does not compile is refused whole with the pattern's
// own words, a good one is written and in force for the next play; a rule is tried on the
// history's plays as the player named them; the waiting plays are edited and blocked through the
// stores; the file comes as a download.
TEST(Window, RulesAreSavedTriedAppliedAndExported) {
    WindowFixture f;
    const std::string cookie = f.session();
    const auto rules_file = f.folder.path() / "wrenlet_popup" / "rules.json";
    const std::string remaster = R"json({"name": "remaster", "field": "title", "find": "\\s*\\(Remastered( \\d{4})?\\)", "regex": true})json";
    const std::string talk = R"({"name": "talk", "field": "artist", "match": "Radio Talk"})";

    const HttpAnswer broken = f.post("/app/api/rules", R"({"rules": {"edits": [{"name": "x", "find": "(feat", "regex": true}]}})", cookie);
    EXPECT_EQ(broken.status, 400u);
    EXPECT_NE(broken.body.find("edit rule 1 (x): at 5: missing closing parenthesis"), std::string::npos) << broken.body;
    EXPECT_FALSE(std::filesystem::exists(rules_file));

    // Tried before it is saved, on the plays as the player named them.
    for (const auto& [title, at] : {std::pair{"Song (Remastered 2011)", 1000}, std::pair{"Other", 1300},
                                    std::pair{"Song 2 (Remastered)", 1600}}) {
        f.state.history->started(PendingScrobble{"Artist", title, std::nullopt, at, std::nullopt, 1, 0}, std::nullopt);
    }
    const HttpAnswer tried = f.post("/app/api/rules/try", R"({"edit": )" + remaster + "}", cookie);
    ASSERT_EQ(tried.status, 200u) << tried.body;
    const auto found = nlohmann::json::parse(tried.body);
    EXPECT_EQ(found["tried"], 3);
    EXPECT_EQ(found["changed"], 2);
    ASSERT_EQ(found["examples"].size(), 2u);
    EXPECT_EQ(found["examples"][0]["before"]["title"], "Song 2 (Remastered)");
    EXPECT_EQ(found["examples"][0]["after"]["title"], "Song 2");
    EXPECT_EQ(nlohmann::json::parse(f.post("/app/api/rules/try", R"({"block": {"field": "artist", "match": "artist"}})", cookie).body)["blocked"], 3);

    const HttpAnswer saved = f.post("/app/api/rules", R"({"rules": {"edits": [)" + remaster + R"(], "blocks": [)" + talk + "]}}", cookie);
    ASSERT_EQ(saved.status, 200u) << saved.body;
    EXPECT_TRUE(f.state.rules->current()->any_enabled());
    const auto listed = nlohmann::json::parse(f.get("/app/api/rules", cookie).body);
    EXPECT_EQ(listed["rules"]["edits"][0]["name"], "remaster");
    EXPECT_EQ(listed["rules"]["blocks"][0]["match"], "Radio Talk");
    EXPECT_EQ(listed["presets"].size(), 5u);

    // What waits already is changed only when asked.
    ASSERT_TRUE(f.store->save({PendingScrobble{"Artist", "Waiting (Remastered)", std::nullopt, 2000, std::nullopt, 1, 0},
                               PendingScrobble{"Radio Talk", "Morning", std::nullopt, 2300, std::nullopt, 1, 0},
                               PendingScrobble{"Artist", "Plain", std::nullopt, 2600, std::nullopt, 1, 0}}));
    const HttpAnswer applied = f.post("/app/api/rules/apply-waiting", "{}", cookie);
    ASSERT_EQ(applied.status, 200u) << applied.body;
    const auto done = nlohmann::json::parse(applied.body);
    EXPECT_EQ(done["edited"], 1);
    EXPECT_EQ(done["blocked"], 1);
    EXPECT_EQ(done["left"], 0);
    // The corrected plays go at once, as after "Correct"; the blocked one never.
    std::string sent;
    for (const auto& request : f.lastfm.requests()) sent += request.body + "\n";
    EXPECT_NE(sent.find("=Waiting&"), std::string::npos) << sent;
    EXPECT_NE(sent.find("=Plain"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Remastered"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Morning"), std::string::npos) << sent;
    bool blocked_shown = false;
    for (const PlayRecord& record : f.state.history->snapshot()) {
        if (record.track == "Morning") blocked_shown = record.fates.at("Last.fm").fate == PlayFate::blocked;
    }
    EXPECT_TRUE(blocked_shown);

    const HttpAnswer exported = f.get("/app/api/rules/export", cookie);
    ASSERT_EQ(exported.status, 200u);
    EXPECT_EQ(header(exported, "Content-Disposition"), "attachment; filename=\"wrenlet-rules.json\"");
    EXPECT_EQ(exported.body, testing::read_text(rules_file));
    EXPECT_EQ(f.get("/app/api/rules/export").status, 403u);
}

TEST(Window, TheTrayAddressWorksThroughTheRealServer) {
    testing::TempDir folder;
    testing::ScopedEnv env;
    env.set_app_folders(folder.path());
    ServerOptions options;
    auto keys = std::make_shared<WindowKeys>();
    options.pages = window_pages(WindowContext{keys, nullptr});
    options.pending_store = std::make_shared<PendingStore>();
    options.listen_store = std::make_shared<PendingStore>(system_clock(), QueueNames::listenbrainz());
    testing::TestServer server({}, options);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string secret = *keys->issue_secret();

    testing::HttpTestClient client(server.port());
    const auto opened = client.request("GET", "/app/?s=" + secret);
    EXPECT_EQ(opened.status, 303u);
    EXPECT_EQ(opened.headers.at("location"), "/app/");
    const std::string cookie = opened.headers.at("set-cookie").substr(0, opened.headers.at("set-cookie").find(';'));
    const auto page = client.request("GET", "/app/", "", {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.headers.at("content-security-policy").find("script-src 'self'"), std::string::npos);

    // A play the extension reports is in the window's history a moment later.
    const auto reported = testing::post_json(
        server.port(), "/track", R"({"artist":"Кино","track":"Группа крови","cover_url":"https://127.0.0.1:1/k.jpg"})");
    EXPECT_EQ(reported.status, 200u);
    const auto plays = client.request("GET", "/app/api/plays", "", {{"Cookie", cookie}});
    ASSERT_EQ(plays.status, 200u);
    const auto json = nlohmann::json::parse(plays.body);
    ASSERT_EQ(json["plays"].size(), 1u);
    EXPECT_EQ(json["plays"][0]["track"], "Группа крови");
    EXPECT_EQ(json["plays"][0]["cover"], "/app/covers/" + cover_key("https://127.0.0.1:1/k.jpg"));

    // A request without a Host is no browser's.
    const std::string raw = testing::HttpTestClient(server.port())
                                .raw("GET /app/api/status HTTP/1.1\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 403")) << raw;
    EXPECT_EQ(raw.find("history_version"), std::string::npos);
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

TEST(WindowSettings, EachChangeGoesThroughTheOneWriterAndIsUsedAtOnce) {
    WindowFixture f;
    f.listenbrainz = std::make_unique<FakeHttpServer>([](const FakeHttpServer::Request& request) {
        FakeHttpServer::Reply reply;
        reply.body = request.headers.count("authorization") && request.headers.at("authorization") == "Token lb-token"
                         ? R"({"code":200,"valid":true,"user_name":"lena"})"
                         : R"({"code":200,"valid":false,"message":"Invalid token"})";
        return reply;
    });
    f.state.listenbrainz.api.root = f.listenbrainz->url("/");
    std::vector<std::pair<std::string, bool>> desktop;
    f.context.desktop_setting = [&desktop](std::string_view name, bool on) -> Result<void> {
        if (name == "launch_on_startup") return fail("Failed to change autostart: reg.exe did not end");
        desktop.emplace_back(name, on);
        return {};
    };
    // What another writer put there stays.
    const auto file = f.folder.path() / "wrenlet_popup" / "config.json";
    std::filesystem::create_directories(file.parent_path());
    testing::write_text(file, R"({"lastfm": {"api_key": "", "api_secret": "", "username": "ann", "password": ""},)"
                              R"( "do_not_disturb": true})");
    const std::string session = f.session();
    auto set = [&](const nlohmann::json& change) { return f.post("/app/api/settings", change.dump(), session); };

    EXPECT_EQ(set({{"name", "scrobble_point"}, {"value", "half_or_4min"}}).status, 200u);
    EXPECT_EQ(f.state.scrobble_point->load(), ScrobblePoint::half_or_4min);
    EXPECT_EQ(set({{"name", "do_not_disturb"}, {"value", false}}).status, 200u);
    EXPECT_EQ(desktop, (std::vector<std::pair<std::string, bool>>{{"do_not_disturb", false}}));
    const HttpAnswer autostart = set({{"name", "launch_on_startup"}, {"value", true}});
    EXPECT_EQ(autostart.status, 409u);
    EXPECT_NE(autostart.body.find("reg.exe did not end"), std::string::npos);

    // Values the window cannot take are refused with the reason, and nothing is saved.
    const std::string before = testing::read_text(file);
    for (const auto& [change, status] : std::vector<std::pair<nlohmann::json, unsigned>>{
             {{{"name", "scrobble_point"}, {"value", "half"}}, 400},
             {{{"name", "do_not_disturb"}, {"value", "yes"}}, 400},
             {{{"name", "listenbrainz_token"}, {"value", "lb token"}}, 400},
             {{{"name", "listenbrainz_token"}, {"value", "  "}}, 400},
             {{{"name", "listenbrainz_token"}, {"value", "not-known"}}, 409},
             {{{"name", "color"}, {"value", "red"}}, 400},
             {{{"name", "language"}, {"value", "xx"}}, 400},
             {{{"name", "language"}, {"value", 7}}, 400},
         }) {
        SCOPED_TRACE(change.dump());
        EXPECT_EQ(set(change).status, status);
    }
    EXPECT_EQ(testing::read_text(file), before);
    EXPECT_FALSE(f.state.listenbrainz.enabled->load());

    // A token ListenBrainz knows, white space around it trimmed: saved, taken up, named.
    const HttpAnswer token = set({{"name", "listenbrainz_token"}, {"value", "  lb-token\n"}});
    ASSERT_EQ(token.status, 200u) << token.body;
    EXPECT_NE(token.body.find("\"user\":\"lena\""), std::string::npos);
    EXPECT_TRUE(f.state.listenbrainz.enabled->load());
    EXPECT_EQ(f.listen_status().user_name, "lena");
    auto stored = read_app_config();
    ASSERT_TRUE(stored && stored->config);
    EXPECT_EQ(stored->config->listenbrainz.token, "lb-token");
    EXPECT_EQ(stored->config->lastfm.username, "ann");
    EXPECT_EQ(stored->config->scrobble_point, ScrobblePoint::half_or_4min);
    EXPECT_TRUE(stored->config->do_not_disturb);  // the desktop's own switch saves it, not the window
    const auto shown = nlohmann::json::parse(f.get("/app/api/settings", session).body);
    EXPECT_EQ(shown["listenbrainz"]["token_set"], true);
    EXPECT_EQ(shown["listenbrainz"]["user"], "lena");
    EXPECT_EQ(shown["scrobble_point"], "half_or_4min");
    EXPECT_EQ(shown.dump().find("lb-token"), std::string::npos);  // never the token itself

    EXPECT_EQ(set({{"name", "listenbrainz_remove"}}).status, 200u);
    EXPECT_FALSE(f.state.listenbrainz.enabled->load());
    EXPECT_EQ(read_app_config()->config->listenbrainz.token, "");
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

// A Last.fm stand-in for the web sign-in: auth.getToken gives "tok123", auth.getSession answers
// "not approved yet" (14) until `approve_after` asks, then the session, or `final_error`.
struct SignInStandIn {
    int approve_after = 2;
    std::optional<int> final_error;
    std::atomic<int> session_asks{0};

    FakeHttpServer::Reply answer(const FakeHttpServer::Request& request) {
        FakeHttpServer::Reply reply;
        if (request.target.find("method=auth.getToken") != std::string::npos) {
            reply.body = R"({"token":"tok123"})";
        } else if (request.target.find("method=auth.getSession") != std::string::npos) {
            const int ask = ++session_asks;
            if (ask <= approve_after) {
                reply.body = R"({"error":14,"message":"Unauthorized Token - This token has not been authorized"})";
            } else if (final_error) {
                reply.body = fmt::format(R"({{"error":{},"message":"Token has expired"}})", *final_error);
            } else {
                reply.body = R"({"session":{"name":"ann","key":"web-sk","subscriber":0}})";
            }
        } else {
            reply = ScrobbleFixture::ok_reply();
        }
        return reply;
    }
};

TEST(WindowSettings, SigningInThroughLastfmsPageKeepsTheApprovedSession) {
    for (const std::optional<int> expiry : {std::optional<int>{}, std::optional<int>{15}}) {
        SCOPED_TRACE(expiry ? "the token expires" : "the user approves");
        WindowFixture f;
        SignInStandIn lastfm;
        lastfm.final_error = expiry;
        f.lastfm.set_handler([&lastfm](const FakeHttpServer::Request& r) { return lastfm.answer(r); });
        f.state.timings.sign_in_poll = std::chrono::milliseconds(1);
        run_sync(sign_out_of_lastfm(f.state));
        const std::string session = f.session();

        // The answer comes once the wait it started is over: the test's loop runs until then.
        const HttpAnswer begun = f.post("/app/api/settings", R"({"name":"lastfm_sign_in"})", session);
        ASSERT_EQ(begun.status, 200u) << begun.body;
        const auto url = nlohmann::json::parse(begun.body)["url"].get<std::string>();
        EXPECT_TRUE(url.starts_with("https://www.last.fm/api/auth/?api_key=key&token=tok123")) << url;
        EXPECT_EQ(lastfm.session_asks.load(), 3);
        auto stored = read_app_config();
        ASSERT_TRUE(stored && stored->config);
        EXPECT_EQ(stored->config->lastfm.auth_token, "");  // used up either way
        EXPECT_EQ(testing::read_text(f.folder.path() / "wrenlet_popup" / "config.json").find("tok123"),
                  std::string::npos);
        EXPECT_FALSE(f.state.lastfm_sign_in_waiting->load());
        if (expiry) {
            EXPECT_EQ(stored->config->lastfm.session_key, "");
            EXPECT_EQ(f.session_key(), std::nullopt);
        } else {
            EXPECT_EQ(stored->config->lastfm.session_key, "web-sk");
            EXPECT_EQ(stored->config->lastfm.username, "ann");
            EXPECT_EQ(f.session_key(), "web-sk");
            EXPECT_EQ(nlohmann::json::parse(f.get("/app/api/settings", session).body)["lastfm"]["user"], "ann");
        }
    }
}

TEST(WindowSettings, AWaitingSignInGoesOnAfterARestartForAnHourAndNoLonger) {
    for (const std::int64_t age : {std::int64_t{60}, std::int64_t{3601}}) {
        SCOPED_TRACE(age);
        WindowFixture f;
        SignInStandIn lastfm;
        lastfm.approve_after = 0;
        f.lastfm.set_handler([&lastfm](const FakeHttpServer::Request& r) { return lastfm.answer(r); });
        f.state.timings.sign_in_poll = std::chrono::milliseconds(1);
        run_sync([&]() -> boost::asio::awaitable<void> {
            auto held = co_await f.state.lastfm_config->lock();
            held->auth_token = "tok123";
            held->auth_token_requested_at = f.clock->unix_seconds() - age;
        }());
        run_sync([&]() -> boost::asio::awaitable<void> {
            wait_for_lastfm_approval(f.state, co_await boost::asio::this_coro::executor);
        }());
        EXPECT_EQ(lastfm.session_asks.load(), age < 3600 ? 1 : 0);
        EXPECT_EQ(f.session_key(), age < 3600 ? std::optional<std::string>("web-sk") : std::optional<std::string>("SK"));
    }
}

// Sign-ins begun from two tabs: both tokens are kept, newest first, and asked about; approving
// on the first tab's page signs in.
TEST(WindowSettings, ASignInApprovedOnTheFirstOfTwoTabsSignsIn) {
    WindowFixture f;
    std::atomic<int> tokens_given{0};
    std::mutex asked_mutex;
    std::vector<std::string> asked;
    f.lastfm.set_handler([&](const FakeHttpServer::Request& request) {
        FakeHttpServer::Reply reply;
        if (request.target.find("method=auth.getToken") != std::string::npos) {
            reply.body = fmt::format(R"({{"token":"tok{}"}})", ++tokens_given);
        } else if (request.target.find("method=auth.getSession") != std::string::npos) {
            const bool first = request.target.find("token=tok1") != std::string::npos;
            {
                std::lock_guard lock(asked_mutex);
                asked.push_back(first ? "tok1" : "other");
            }
            reply.body = first ? R"({"session":{"name":"ann","key":"web-sk","subscriber":0}})"
                               : R"({"error":14,"message":"Unauthorized Token - This token has not been authorized"})";
        } else {
            reply = ScrobbleFixture::ok_reply();
        }
        return reply;
    });
    f.state.timings.sign_in_poll = std::chrono::milliseconds(1);
    run_sync(sign_out_of_lastfm(f.state));
    // Two tabs ask before any wait runs (as when the second click comes before the first ask).
    f.state.lastfm_sign_in_waiting->store(true);
    ASSERT_TRUE(run_sync(begin_lastfm_sign_in(f.state)));
    f.clock->advance_seconds(5);
    ASSERT_TRUE(run_sync(begin_lastfm_sign_in(f.state)));
    auto stored = read_app_config();
    ASSERT_TRUE(stored && stored->config);
    const auto tokens = pending_tokens(stored->config->lastfm);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].token, "tok2");
    EXPECT_EQ(tokens[1].token, "tok1");
    EXPECT_EQ(tokens[0].requested_at, tokens[1].requested_at + 5);

    f.state.lastfm_sign_in_waiting->store(false);
    run_sync([&]() -> boost::asio::awaitable<void> {
        wait_for_lastfm_approval(f.state, co_await boost::asio::this_coro::executor);
    }());
    EXPECT_EQ(f.session_key(), "web-sk");
    EXPECT_EQ(asked, (std::vector<std::string>{"other", "tok1"}));
    EXPECT_TRUE(pending_tokens(read_app_config()->config->lastfm).empty());
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

TEST(WindowSettings, LastfmSwitchedOffGetsNoRequestAndNoPlayAndOnAgainLosesNothing) {
    WindowFixture f;
    ASSERT_TRUE(f.store->save({play("Queued before", 100)}));
    const std::string session = f.session();
    ASSERT_EQ(f.post("/app/api/settings", R"({"name":"scrobble_to_lastfm","value":false})", session).status, 200u);
    EXPECT_FALSE(read_app_config()->config->scrobble_to_lastfm);
    EXPECT_FALSE(f.desktop->last_lastfm_row()->shown);

    // A live play past its point and a play reported late: neither is sent nor queued for it.
    f.track("Artist", "Live", f.clock->unix_seconds() - 40);
    run_sync(scrobble_worker_iteration(f.state));
    IncomingTrack late;
    late.artist = "Artist";
    late.track = "Late";
    late.started_at = f.clock->unix_seconds() - 3600;
    run_sync(handle_track(f.state, late));
    run_sync(lastfm_watchdog_cycle(f.state));
    EXPECT_TRUE(f.lastfm.requests().empty());
    ASSERT_EQ(f.store->load()->size(), 1u);

    // On again: what was queued before goes.
    ASSERT_EQ(f.post("/app/api/settings", R"({"name":"scrobble_to_lastfm","value":true})", session).status, 200u);
    EXPECT_TRUE(f.desktop->last_lastfm_row()->shown);
    run_sync(lastfm_watchdog_cycle(f.state));
    EXPECT_EQ(sent_tracks(f.lastfm), (std::vector<std::string>{"Queued+before"}));
    EXPECT_TRUE(f.store->load()->empty());
}

}  // namespace
}  // namespace wrenlet

namespace wrenlet {
namespace {

TEST(WindowSettings, AProxyIsCheckedTestedAndUsedAtOnce) {
    WindowFixture f;
    const std::string session = f.session();
    auto set = [&](const nlohmann::json& change) { return f.post("/app/api/settings", change.dump(), session); };
    // A stand-in proxy: it takes the request meant for Last.fm and answers as Last.fm would.
    FakeHttpServer proxy([](const FakeHttpServer::Request&) {
        FakeHttpServer::Reply reply;
        reply.body = R"({"error":10,"message":"Invalid API key"})";
        return reply;
    });
    const std::string address = "http://ann:secret@127.0.0.1:" + std::to_string(proxy.port());

    const HttpAnswer wrong = set({{"name", "proxy"}, {"value", "ftp://127.0.0.1:1"}});
    EXPECT_EQ(wrong.status, 400u);
    EXPECT_EQ(f.state.lastfm_api.proxy->get(), "");

    const auto tested = nlohmann::json::parse(set({{"name", "proxy_test"}, {"value", address}}).body);
    EXPECT_EQ(tested["ok"], true) << tested.dump();
    EXPECT_EQ(tested["said"], "Last.fm answered");
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(f.state.lastfm_api.proxy->get(), "");  // a test changes nothing
    const auto unreachable = nlohmann::json::parse(set({{"name", "proxy_test"}, {"value", "http://127.0.0.1:1"}}).body);
    EXPECT_EQ(unreachable["ok"], false);
    EXPECT_TRUE(unreachable["said"].get<std::string>().starts_with("Last.fm could not be reached: "));

    ASSERT_EQ(set({{"name", "proxy"}, {"value", " " + address + " "}}).status, 200u);
    EXPECT_EQ(f.state.lastfm_api.proxy->get(), address);
    EXPECT_EQ(f.state.listenbrainz.api.proxy->get(), address);  // one proxy for both
    EXPECT_EQ(read_app_config()->config->proxy, address);
    const auto shown = nlohmann::json::parse(f.get("/app/api/settings", session).body);
    EXPECT_EQ(shown["proxy"], "http://ann:***@127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(shown.dump().find("secret"), std::string::npos);
    // The next request to Last.fm goes through it, without a restart.
    f.track("Artist", "Through the proxy", f.clock->unix_seconds() - 40);
    run_sync(scrobble_worker_iteration(f.state));
    EXPECT_EQ(proxy.request_count(), 2u);
    EXPECT_TRUE(f.lastfm.requests().empty());
}

}  // namespace
}  // namespace wrenlet
