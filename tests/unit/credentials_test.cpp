/*
 * Sends credentials to the import route and reads them back through the export route, checking the
 * reply, config.json and the log against each other. Most tests talk to a Scenario, whose app
 * folder holds the settings file; the extension test starts a TestServer itself because it needs
 * its own ServerOptions. Output capture begins before the requests whose log lines matter and is
 * read after them. Most reply bodies are compared as whole strings, so a changed field order or
 * spacing fails too.
 */
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "util/file_ops.hpp"
#include "support/captured_output.hpp"
#include "support/http_test_client.hpp"
#include "support/scenario.hpp"
#include "support/test_server.hpp"

namespace wrenlet {
namespace {

using testing::Scenario;

constexpr const char* import_path = "/companion/import-lastfm";
constexpr const char* export_path = "/companion/export-lastfm";

TEST(CredentialImport, StoresAndAppliesTheCredentials) {
    Scenario s;
    AppConfig stored;
    stored.lastfm.username = "stored-user";
    stored.lastfm.password = "pw";
    stored.launch_on_startup = true;
    // The file is written after the scenario is made, so the username expected below comes from
    // disk and not from the config the scenario started with.
    ASSERT_TRUE(save_app_config(stored));

    testing::capture_stdout();
    // No source and no username are sent: the reply falls back to "unknown" and to the stored
    // name. The blanks around k and the JSON newline after SK must be trimmed, and the unknown
    // field must not cause a refusal.
    auto reply = s.post(import_path, R"({"api_key":" k ","api_secret":"s","session_key":"SK\n","extra":1})");
    const std::string out = testing::captured_stdout();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"ok":true,"imported":true,"source":"unknown","username":"stored-user","has_session_key":true})");
    EXPECT_NE(out.find("[COMPANION_IMPORT] source='unknown' username='stored-user' session_key_imported=true\n"),
              std::string::npos);

    // The star unwraps the result of loading; the ASSERT then checks that a config was found at
    // all.
    auto saved = *load_app_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lastfm.api_key, "k");
    EXPECT_EQ(saved->lastfm.session_key, "SK");
    // The import merges into the stored settings: fields it does not carry, such as the password
    // and the startup choice, must survive the rewrite.
    EXPECT_EQ(saved->lastfm.password, "pw");
    EXPECT_TRUE(saved->lastfm.synced_from_extension);
    EXPECT_TRUE(saved->launch_on_startup);

    auto exported = s.get(export_path);
    EXPECT_EQ(exported.status, 200u);
    EXPECT_EQ(exported.body, R"({"ok":true,"source":"winapp","api_key":"k","api_secret":"s","username":"stored-user","session_key":"SK","synced_from_extension":true})");
}

TEST(CredentialImport, BlankSecretsAreRefusedAndAnUnreadableConfigIsKeptAside) {
    Scenario s;
    // Two spaces count as no session key once trimmed, which gives 400; leaving the field out
    // altogether, as further down, gives 422.
    auto blank = s.post(import_path, R"({"source":"ext","api_key":"k","api_secret":"s","session_key":"  ","username":"u"})");
    EXPECT_EQ(blank.status, 400u);
    EXPECT_EQ(blank.body, R"({"ok":false,"imported":false,"source":"ext","username":"u","has_session_key":false})");
    EXPECT_FALSE(std::filesystem::exists(s.app_folder() / "config.json"));

    auto missing = s.post(import_path, R"({"api_key":"k","api_secret":"s"})");
    EXPECT_EQ(missing.status, 422u);

    // Half-edited by hand when the extension imports: kept byte for byte, never replaced.
    std::filesystem::create_directories(s.app_folder());
    // The braces stay open and the last byte is not valid UTF-8, so the copy must be made from raw
    // bytes. A hex escape takes in every hex digit after it, so text added behind \xFF could
    // change its value.
    const std::string half_edited = "{ \"lastfm\": {\"password\": \"mine\", \xFF";
    testing::write_text(s.app_folder() / "config.json", half_edited);
    testing::capture_stderr();
    auto ok = s.post(import_path, R"({"api_key":"k","api_secret":"s","session_key":"SK"})");
    testing::captured_stderr();
    EXPECT_EQ(ok.body, R"({"ok":true,"imported":true,"source":"unknown","username":"","has_session_key":true})");
    auto saved = *load_app_config();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lastfm.session_key, "SK");
    // The kept file's name ends in the scenario's time, so the clock must not move between the
    // import and this line.
    const std::string kept = "config.json.unreadable-" + std::to_string(s.now());
    EXPECT_EQ(*fs::read_file(s.app_folder() / kept), half_edited);
    const auto popups = s.desktop().popups_copy();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].subtitle, "Settings file could not be read; it was kept as " + kept);
}

TEST(CredentialImport, FailedSaveAnswers500AndKeepsTheState) {
    Scenario s;
    // A folder where the settings file should be: it cannot be written.
    std::filesystem::create_directories(s.app_folder() / "config.json" / "in the way");
    testing::capture_stderr();
    auto reply = s.post(import_path, R"({"api_key":"k","api_secret":"s","session_key":"SK","username":"u"})");
    const std::string said = testing::captured_stderr();
    EXPECT_NE(said.find("[COMPANION_IMPORT] save_app_config error: "), std::string::npos) << said;
    EXPECT_EQ(reply.status, 500u);
    // has_session_key speaks of the key in the request, so it is true although nothing was saved.
    EXPECT_EQ(reply.body, R"({"ok":false,"imported":false,"source":"unknown","username":"u","has_session_key":true})");
    // The running program must not take up credentials it failed to save: with neither a session
    // key nor a login, the export still answers 404.
    EXPECT_EQ(s.get(export_path).status, 404u);
}

// A session key alone is enough; without one, both username and password are needed. The 404 body
// is blank throughout, even in the row where a username is set.
TEST(CredentialExport, NeedsASessionOrALogin) {
    const struct {
        const char* username;
        const char* password;
        const char* session_key;
        unsigned status;
    } cases[] = {
        {"", "", "", 404},
        {"u", "", "", 404},
        {"u", "p", "", 200},
        {"", "", "SK", 200},
    };
    for (const auto& c : cases) {
        LastfmConfig config;
        config.username = c.username;
        config.password = c.password;
        config.session_key = c.session_key;
        Scenario s(config);
        auto reply = s.get(export_path);
        EXPECT_EQ(reply.status, c.status) << c.username << c.password << c.session_key;
        // Checked for the 200 rows too: a password can make the export available but is not part
        // of it.
        EXPECT_EQ(reply.body.find("\"password\""), std::string::npos);
        if (c.status == 404) {
            EXPECT_EQ(reply.body, R"({"ok":false,"source":"winapp","api_key":"","api_secret":"","username":"","session_key":"","synced_from_extension":false})");
        }
    }
}

TEST(CredentialRoutes, WebPagesAreRefused) {
    LastfmConfig config;
    config.session_key = "SK";
    Scenario s(config);
    // An origin on this same machine, the literal "null" and an upper-case scheme are refused like
    // any other web page.
    for (const char* origin : {"https://evil.example", "http://127.0.0.1:5000", "null", "HTTPS://x"}) {
        auto exported = s.get(export_path, {{"Origin", origin}});
        EXPECT_EQ(exported.status, 403u) << origin;
        EXPECT_EQ(exported.body, "forbidden origin");
        auto imported = s.post(import_path, R"({"api_key":"k","api_secret":"s","session_key":"X"})", {{"Origin", origin}});
        EXPECT_EQ(imported.status, 403u) << origin;
    }
    // The same route answers once the header is gone, so the refusals above came from the origin
    // alone.
    EXPECT_EQ(s.get(export_path).status, 200u);
    // The health check does not look at the origin.
    EXPECT_EQ(s.get("/health", {{"Origin", "https://evil.example"}}).status, 200u);
}

// Requests that carry an Origin reach the extension's routes only from the store's extension and
// those config.json lists; another extension changes nothing and reads nothing.
TEST(CredentialRoutes, OnlyOurExtensionsAreServed) {
    // The session key makes the export answer 200 to accepted callers, so a 403 can only be about
    // the origin.
    LastfmConfig config;
    config.api_key = "k";
    config.api_secret = "s";
    config.session_key = "SK";
    ServerOptions options;
    options.store_extension_id = std::string(32, 'a');
    options.extension_ids = {std::string(32, 'p')};
    testing::TestServer server(config, std::move(options));
    struct Case {
        std::optional<std::string> origin;
        unsigned status;
    };
    // The refused rows each miss in one way: a well-formed but unlisted id, an id that is too
    // short, and the store's id under another browser's scheme.
    const std::vector<Case> cases{
        {"chrome-extension://" + std::string(32, 'a'), 200},  // the store's
        {"chrome-extension://" + std::string(32, 'p'), 200},  // listed by the user
        {std::nullopt, 200},                                  // a program of this account
        {"chrome-extension://" + std::string(32, 'b'), 403},
        {"chrome-extension://abcdef", 403},
        {"moz-extension://" + std::string(32, 'a'), 403},
    };
    testing::capture_stderr();
    for (const auto& c : cases) {
        testing::Headers headers;
        // Without an origin the header is left out entirely, not sent empty.
        if (c.origin) headers["Origin"] = *c.origin;
        const std::string shown = c.origin.value_or("none");
        const auto exported = testing::http_request(server.port(), "GET", export_path, "", headers);
        EXPECT_EQ(exported.status, c.status) << shown;
        if (c.status == 403) {
            // Dereferencing the origin relies on the table: the one row without an origin expects
            // 200 and does not get here.
            EXPECT_EQ(exported.body, "this browser extension is not the one this program works with: " + *c.origin);
            EXPECT_EQ(exported.body.find("SK"), std::string::npos);
            headers["Content-Type"] = "application/json";
            const auto imported = testing::http_request(
                server.port(), "POST", import_path, R"({"api_key":"x","api_secret":"y","session_key":"THEIRS"})", headers);
            EXPECT_EQ(imported.status, 403u) << shown;
            const auto track = testing::http_request(server.port(), "POST", "/track", R"({"artist":"A","track":"T"})", headers);
            EXPECT_EQ(track.status, 403u) << shown;
        }
    }
    const std::string said = testing::captured_stderr();
    EXPECT_NE(said.find("[SERVER] refused a request from a browser extension this program does not work with: "
                        "chrome-extension://bbbb"),
              std::string::npos)
        << said;
    // Read without an origin after all the refused imports: had one of them been applied, its key
    // would show up here.
    EXPECT_EQ(testing::http_request(server.port(), "GET", export_path).body.find("THEIRS"), std::string::npos);
}

}  // namespace
}  // namespace wrenlet
