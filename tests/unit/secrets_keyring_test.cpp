// Runs under a private session bus with an unlocked Secret Service (see with_keyring.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "config/app_config.hpp"
#include "config/secrets.hpp"
#include "scrobbling/lastfm_sign_in.hpp"
#include "scrobbling/session_watchdog.hpp"
#include "support/captured_output.hpp"
#include "support/run_sync.hpp"
#include "support/scenario.hpp"
#include "support/scrobble_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

TEST(SecretsAtRest, ConfigRoundTripKeepsNoSecretInPlainForm) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set_app_folders(temp.path());
    AppConfig config;
    config.lastfm = {"", "shared-secret-value", "ann", "hunter2-password", "session-key-value",
                     true, "auth-token-value", 42};
    ASSERT_TRUE(save_app_config(config));

    const std::string text = testing::read_text(temp.path() / "wrenlet_popup" / "config.json");
    for (const char* secret : {"shared-secret-value", "hunter2-password", "session-key-value", "auth-token-value"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " stored in plain form:\n" << text;
    }
    EXPECT_NE(text.find("\"username\": \"ann\""), std::string::npos);
    EXPECT_NE(text.find("wrenlet-protected:v1:"), std::string::npos);

    auto loaded = load_app_config();
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error());
    EXPECT_EQ((*loaded)->lastfm.password, "hunter2-password");
    EXPECT_EQ((*loaded)->lastfm.session_key, "session-key-value");
    EXPECT_EQ((*loaded)->lastfm.auth_token, "auth-token-value");
    EXPECT_EQ((*loaded)->lastfm.api_secret, "shared-secret-value");
}

TEST(SecretsAtRest, ASessionFromTheWebSignInIsStoredProtected) {
    testing::ScrobbleFixture f([](const testing::FakeHttpServer::Request& request) {
        testing::FakeHttpServer::Reply reply;
        reply.body = request.target.find("method=auth.getToken") != std::string::npos
                         ? R"({"token":"pending-token-value"})"
                         : R"({"session":{"name":"ann","key":"web-session-value","subscriber":0}})";
        return reply;
    }, std::nullopt);
    f.state.timings.sign_in_poll = std::chrono::milliseconds(1);
    auto begun = testing::run_sync(begin_lastfm_sign_in(f.state));
    ASSERT_TRUE(begun) << begun.error();
    const std::string text = testing::read_text(f.folder.path() / "wrenlet_popup" / "config.json");
    EXPECT_EQ(text.find("web-session-value"), std::string::npos) << text;
    EXPECT_EQ(text.find("pending-token-value"), std::string::npos) << text;
    auto loaded = load_app_config();
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error());
    EXPECT_EQ((*loaded)->lastfm.session_key, "web-session-value");
}

TEST(SecretsAtRest, AListenbrainzTokenWrittenByHandIsProtectedOnce) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set_app_folders(temp.path());
    const auto path = temp.path() / "wrenlet_popup" / "config.json";
    ASSERT_TRUE(fs::create_private_directories(path.parent_path()));
    ASSERT_TRUE(fs::write_file_synced(path,
                                      R"({"lastfm": {"api_key": "", "api_secret": "", "username": "ann",
                                          "password": ""}, "listenbrainz": {"token": " lb-token-value "}})",
                                      true));
    ASSERT_TRUE(protect_plain_settings());
    const std::string text = testing::read_text(path);
    EXPECT_EQ(text.find("lb-token-value"), std::string::npos) << text;
    auto loaded = load_app_config();
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error());
    EXPECT_EQ((*loaded)->listenbrainz.token, "lb-token-value");
    EXPECT_EQ((*loaded)->lastfm.username, "ann");
    // Nothing left to do: the file stays as it is.
    ASSERT_TRUE(protect_plain_settings());
    EXPECT_EQ(testing::read_text(path), text);
}

TEST(SecretsAtRest, PlainValuesStillReadAndDamagedValuesAreErrors) {
    // A value without the protected prefix is returned unchanged, which keeps configs with plain
    // values loading.
    EXPECT_EQ(*secrets::unprotect("password", "old plain"), "old plain");

    auto sealed = secrets::protect("password", "pw");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(secrets::is_protected(*sealed));
    // The name given to protect() has to be given again here, because it is part of what the value
    // is sealed with.
    EXPECT_EQ(*secrets::unprotect("password", *sealed), "pw");
    // Bound to its key: moved to another field it does not open.
    EXPECT_FALSE(secrets::unprotect("session_key", *sealed));

    std::string damaged = *sealed;
    // Picks a letter that differs from the one in place, so the value is changed whatever the
    // sealed text happened to be.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    auto opened = secrets::unprotect("password", damaged);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().text.empty());
}

// A value sealed for another account or computer (or damaged) does not stop the program: it reads
// as empty, is named as one to give again, and the file as it was is kept aside before the
// value leaves it. The rest of the settings stay.
TEST(SecretsAtRest, ASecretThatDoesNotOpenIsASignInToRedoNotAStop) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set_app_folders(temp.path());
    std::filesystem::create_directories(temp.path() / "wrenlet_popup");
    const std::string before = R"({"lastfm":{"api_key":"","api_secret":"","username":"u",)"
                               R"("password":"wrenlet-protected:v1:AAAA"},"do_not_disturb":true})";
    testing::write_text(temp.path() / "wrenlet_popup" / "config.json", before);
    testing::capture_stderr();
    auto read = read_app_config();
    EXPECT_NE(testing::captured_stderr().find("`password` does not open with this user's key"), std::string::npos);
    ASSERT_TRUE(read && read->config) << (read ? "" : read.error());
    EXPECT_EQ(read->unopenable, std::vector<std::string>{"password"});
    EXPECT_EQ(read->config->lastfm.password, "");
    EXPECT_EQ(read->config->lastfm.username, "u");
    auto kept = keep_unopenable_aside(*read, 1234);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, "config.json.unopenable-1234");
    EXPECT_EQ(testing::read_text(temp.path() / "wrenlet_popup" / *kept), before);
    auto again = read_app_config();
    ASSERT_TRUE(again && again->config);
    EXPECT_TRUE(again->unopenable.empty());
    EXPECT_TRUE(again->config->do_not_disturb);
}

// Items holding our key, locked ones included.
std::size_t stored_keys() {
    // The attribute list ends at the entry with a null name. With SECRET_SCHEMA_NONE the schema
    // name takes part in the match, so items of other programs with the same attribute are not
    // counted.
    static const SecretSchema schema = {
        "org.wrenlet.Popup.ConfigKey", SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // Without SECRET_SEARCH_ALL at most one item would come back, and a second key made by mistake
    // would go unnoticed. The search does not ask to unlock, so it raises no prompt.
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, nullptr, "purpose",
                                               "config.json", nullptr);
    // An empty GLib list is a null pointer, for which the length is 0.
    const std::size_t n = g_list_length(items);
    // Drops the reference held on each item together with the list nodes.
    g_list_free_full(items, g_object_unref);
    return n;
}

// Returns void because the ASSERT macros leave the enclosing function with a plain return. Such a
// return ends this helper and not the test that called it.
void lock_default_keyring() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << error->message;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << error->message;
    // A one-node list on the stack, enough for the lock call. It borrows the collection, which is
    // released once, further down.
    GList objects{collection, nullptr, nullptr};
    secret_service_lock_sync(service, &objects, nullptr, nullptr, &error);
    ASSERT_FALSE(error) << error->message;
    // The call can return without an error and still have locked nothing, so the state of the
    // collection itself is checked.
    ASSERT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
    g_object_unref(service);
}

// Runs last: it leaves the keyring locked. A locked keyring is not a missing key; the program
// starts and serves, nothing writes beside secrets it cannot read, and the credentials are taken
// up once they can be read.
TEST(SecretsAtRest, ALockedKeyringStopsNothingAndMixesNothing) {
    // Goes through one locked period in order: a config is saved while the keyring is open, the
    // keyring is locked, then loading, importing, saving and the watchdog are each tried. The
    // sealed file text and a key count of 1 are the fixed points that later steps are compared
    // with.
    testing::Scenario s;
    AppConfig stored;
    stored.lastfm = {"", "shared-secret-value", "ann", "hunter2-password", "session-key-value", true, "", 0};
    // A setting that is not secret, used further down to show that such values are still read
    // while the keyring is locked.
    stored.launch_on_startup = true;
    ASSERT_TRUE(save_app_config(stored));
    const auto file = s.app_folder() / "config.json";
    const std::string sealed = testing::read_text(file);
    ASSERT_EQ(stored_keys(), 1u);
    lock_default_keyring();
    secrets::forget_cached_key();  // as a process started while the keyring is locked

    auto loaded = load_app_config();
    // load_app_config gives either the whole config or an error. read_app_config, used next,
    // returns the readable part and puts the reason for the rest beside it.
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("cannot be read: secret service unavailable: the keyring is locked"),
              std::string::npos)
        << loaded.error();

    // What the program starts with: everything but the protected values.
    auto read = read_app_config();
    ASSERT_TRUE(read && read->config) << (read ? "" : read.error());
    ASSERT_TRUE(read->secrets_unavailable);
    EXPECT_NE(read->secrets_unavailable->find("the keyring is locked"), std::string::npos) << *read->secrets_unavailable;
    EXPECT_EQ(read->config->lastfm.username, "ann");
    // The fields are empty here because they could not be read, not because nothing is stored.
    // secrets_unavailable is what tells the two cases apart.
    EXPECT_TRUE(read->config->lastfm.password.empty());
    EXPECT_TRUE(read->config->lastfm.session_key.empty());
    EXPECT_TRUE(read->config->launch_on_startup);
    EXPECT_EQ(stored_keys(), 1u);  // reading made no key

    testing::capture_stderr();
    // The import carries a new session key, but storing it would mean writing beside values that
    // cannot be read. It is refused with 503 before the file or the keyring is touched, as the two
    // checks after the message show.
    auto reply = s.post("/companion/import-lastfm", R"({"api_key":"k","api_secret":"s","session_key":"NEW"})",
                        {{"Content-Type", "application/json"}});
    const std::string err = testing::captured_stderr();
    EXPECT_EQ(reply.status, 503u);
    EXPECT_TRUE(reply.body.starts_with("stored settings cannot be read while the keyring is locked")) << reply.body;
    EXPECT_NE(err.find("[COMPANION_IMPORT] refused while the keyring is locked: config secret error"), std::string::npos)
        << err;
    EXPECT_EQ(testing::read_text(file), sealed);
    EXPECT_EQ(stored_keys(), 1u);

    // A save meanwhile keeps the protected values as they are: no new key, no plain copy.
    AppConfig changed;
    // This config has empty credentials, as a program started under a locked keyring would have.
    // Saving it must not be taken as a wish to erase the stored ones.
    changed.lastfm.username = "ann";
    ASSERT_TRUE(save_app_config(changed));
    const std::string after = testing::read_text(file);
    EXPECT_EQ(stored_keys(), 1u);
    for (const char* field : {"\"api_secret\": ", "\"password\": ", "\"session_key\": "}) {
        // Cuts from the field name to the end of its line, so the sealed value is compared
        // exactly. A field missing from the text makes substr throw, which fails the test.
        const auto line = [&](const std::string& text) {
            const auto at = text.find(field);
            return text.substr(at, text.find('\n', at) - at);
        };
        EXPECT_EQ(line(after), line(sealed)) << field;
    }

    // The watchdog reads the file again at each cycle while the credentials are pending.
    testing::ScrobbleFixture f([](const auto&) { return testing::ScrobbleFixture::ok_reply(); }, std::nullopt);
    // Set by hand to the state the program is in after a start with unreadable credentials.
    f.state.credentials_pending->store(true);
    std::filesystem::create_directories(f.folder.path() / "wrenlet_popup");
    testing::write_text(f.folder.path() / "wrenlet_popup" / "config.json", sealed);
    testing::capture_stdout();
    // The file still holds sealed values, so this cycle changes nothing: the credentials stay
    // pending and there is no session key.
    testing::run_sync(lastfm_watchdog_cycle(f.state));
    EXPECT_TRUE(f.state.credentials_pending->load());
    EXPECT_FALSE(f.session_key());
    // Readable now (as once the keyring opens): taken up at the next cycle.
    AppConfig opened;
    // The keyring remains locked in this test. The change is in the file, whose new text can be
    // read without it, and that is enough for the next cycle.
    opened.lastfm = {"k2", "", "ann", "", "session-key-value", true, "", 0};
    testing::write_text(f.folder.path() / "wrenlet_popup" / "config.json", serialize_app_config(opened));
    testing::run_sync(lastfm_watchdog_cycle(f.state));
    const std::string out = testing::captured_stdout();
    // Clearing the flag belongs to taking up the key: left set, the watchdog would go on reading
    // the file at each cycle.
    EXPECT_FALSE(f.state.credentials_pending->load());
    EXPECT_EQ(f.session_key(), "session-key-value");
    EXPECT_NE(out.find("[CONFIG] keyring open: stored Last.fm credentials in use\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace wrenlet
