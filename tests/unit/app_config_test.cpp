#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

using testing::read_text;
using testing::write_text;

// Each test gets its own application-data folder and no Secret Service, so secrets are written
// plain (the keyring tests cover protection).
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("APPDATA", fs::path_to_utf8(temp.path()));
        env.unset("LOCALAPPDATA");
        env.unset("DBUS_SESSION_BUS_ADDRESS");
        env.unset("DISPLAY");
    }
    std::filesystem::path folder() const { return temp.path() / "wrenlet_popup"; }
    std::filesystem::path file() const { return folder() / "config.json"; }
    void write_config(const std::string& text) {
        std::filesystem::create_directories(folder());
        write_text(file(), text);
    }
    std::string load_error() {
        auto loaded = load_app_config();
        EXPECT_FALSE(loaded);
        return loaded ? std::string() : loaded.error();
    }

    testing::TempDir temp;
    testing::ScopedEnv env;
};

TEST_F(ConfigTest, FolderFollowsEnvironmentInOrder) {
    EXPECT_EQ(*config_dir(), temp.path() / "wrenlet_popup");
    env.unset("APPDATA");
    env.set("LOCALAPPDATA", "/local");
    EXPECT_EQ(*config_dir(), std::filesystem::path("/local/wrenlet_popup"));
    env.unset("LOCALAPPDATA");
#if !defined(_WIN32)  // the Linux places for settings; Windows goes straight to the executable's folder
    env.set("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(*config_dir(), std::filesystem::path("/xdg/wrenlet_popup"));
    env.set("XDG_CONFIG_HOME", "relative");  // not absolute: ignored as the XDG rules say
    env.set("HOME", "/home/u");
    EXPECT_EQ(*config_dir(), std::filesystem::path("/home/u/.config/wrenlet_popup"));
    env.unset("XDG_CONFIG_HOME");
    env.unset("HOME");
#endif
    auto beside_exe = config_dir();
    ASSERT_TRUE(beside_exe);
    EXPECT_EQ(beside_exe->filename(), "wrenlet_popup");
}

TEST_F(ConfigTest, NoFileGivesNoFileResultAndCreatesNothing) {
    auto loaded = load_app_config();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_FALSE(std::filesystem::exists(folder()));
    const LastfmConfig defaults = normalize_lastfm_config(AppConfig{}.lastfm);
    EXPECT_EQ(defaults.api_key, build::lastfm_api_key);
    EXPECT_EQ(defaults.api_secret, build::lastfm_api_secret);
    EXPECT_EQ(defaults.username, "");
}

TEST_F(ConfigTest, SavedFileHasTheExactLayout) {
    AppConfig config;
    config.lastfm = {"key", "secret", "user \"q\"", "pa\\ss", "sk", true, "tok", -5};
    config.launch_on_startup = true;
    config.do_not_disturb = true;
    config.scrobble_point = ScrobblePoint::half_or_4min;
    config.language = "ru";
    config.quiet_over_full_screen = false;
    ASSERT_TRUE(save_app_config(config));
    std::string saved = read_text(file());
#if defined(_WIN32)
    // The user's data protection is always there on Windows: every secret is stored sealed.
    // Put the plain values back in their places to compare the layout.
    for (const std::string plain : {"secret", "pa\\\\ss", "sk", "tok"}) {
        const auto start = saved.find("\"wrenlet-protected:dpapi1:");
        ASSERT_NE(start, std::string::npos) << saved;
        const auto end = saved.find('"', start + 1);
        saved.replace(start + 1, end - start - 1, plain);
    }
#endif
    EXPECT_EQ(saved,
              "{\n"
              "  \"lastfm\": {\n"
              "    \"api_key\": \"key\",\n"
              "    \"api_secret\": \"secret\",\n"
              "    \"username\": \"user \\\"q\\\"\",\n"
              "    \"password\": \"pa\\\\ss\",\n"
              "    \"session_key\": \"sk\",\n"
              "    \"synced_from_extension\": true,\n"
              "    \"auth_token\": \"tok\",\n"
              "    \"auth_token_requested_at\": -5\n"
              "  },\n"
              "  \"launch_on_startup\": true,\n"
              "  \"proxy\": \"\",\n"
              "  \"do_not_disturb\": true,\n"
              "  \"listenbrainz\": {\n"
              "    \"token\": \"\"\n"
              "  },\n"
              "  \"scrobble_point\": \"half_or_4min\",\n"
              "  \"language\": \"ru\",\n"
              "  \"show_status_popups\": true,\n"
              "  \"quiet_over_full_screen\": false,\n"
              "  \"scrobble_to_lastfm\": true\n"
              "}");
#if !defined(_WIN32)  // Windows has no such modes: the profile folder admits only its user
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);

    auto loaded = load_app_config();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, config);
}

TEST_F(ConfigTest, LoadFillsDefaultsTrimsAndDropsUnknownKeysOnSave) {
    write_config(R"({"x":[1],"lastfm":{"api_key":"   ","api_secret":"s","username":" Ann\n",)"
                 R"("password":"p","other":{}}})" "\n\t ");
    auto loaded = load_app_config();
    ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error());
    const AppConfig& c = **loaded;
    EXPECT_EQ(c.lastfm.api_key, build::lastfm_api_key);
    EXPECT_EQ(c.lastfm.username, "Ann");
    EXPECT_EQ(c.lastfm.session_key, "");
    EXPECT_FALSE(c.lastfm.synced_from_extension);
    EXPECT_EQ(c.lastfm.auth_token, "");
    EXPECT_EQ(c.lastfm.auth_token_requested_at, 0);
    EXPECT_FALSE(c.launch_on_startup);
    EXPECT_FALSE(c.do_not_disturb);

    ASSERT_TRUE(save_app_config(c));
    const std::string saved = read_text(file());
    EXPECT_EQ(saved.find("\"x\""), std::string::npos);
    EXPECT_EQ(saved.find("other"), std::string::npos);
    EXPECT_NE(saved.find("\"api_key\": \"" + std::string(build::lastfm_api_key) + "\""), std::string::npos);
    EXPECT_NE(saved.find("\"username\": \"Ann\""), std::string::npos);
}

TEST_F(ConfigTest, AMistakeInALaterSettingIsNamedWithItsLineAndTheRestIsUsed) {
    const std::string lastfm = "{\n  \"lastfm\": {\"api_key\": \"k\", \"api_secret\": \"s\", \"username\": \"ann\", "
                               "\"password\": \"p\"},\n  \"launch_on_startup\": true,\n";
    const struct {
        std::string lines;  // after the lastfm object and launch_on_startup, from line 4
        std::string said;
    } cases[] = {
        {"  \"do_not_disturb\": \"yes\"", "`do_not_disturb` must be true or false (line 4)"},
        {"  \"do_not_disturb\": null", "`do_not_disturb` must be true or false (line 4)"},
        {"  \"proxy\": 8080", "`proxy` must be text in double quotes (line 4)"},
        {"  \"listenbrainz\": \"tok\"", "`listenbrainz` must be an object such as {\"token\": \"…\"} (line 4)"},
        {"  \"listenbrainz\": {\"token\": 5}", "`listenbrainz.token` must be text in double quotes (line 4)"},
        {"  \"scrobble_point\": \"half\"", "`scrobble_point` must be \"30s\" or \"half_or_4min\" (line 4)"},
        {"  \"launch\": 1,\n  \"language\": true", "`language` must be \"\", \"en\" or \"ru\" (line 5)"},
        {"  \"extension_ids\": [\"" + std::string(32, 'a') + "\", \"not-an-id\"]",
         "`extension_ids` must be a list of extension ids (32 letters from a to p each) (line 4)"},
        {"  \"extension_ids\": \"" + std::string(32, 'a') + "\"",
         "`extension_ids` must be a list of extension ids (32 letters from a to p each) (line 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        write_config(lastfm + c.lines + "\n}\n");
        auto read = read_app_config();
        ASSERT_TRUE(read && read->config) << (read ? "" : read.error());
        EXPECT_EQ(read->forgiven, std::vector<std::string>{c.said});
        // Everything else as written; the mistaken setting at its default.
        EXPECT_EQ(read->config->lastfm.username, "ann");
        EXPECT_TRUE(read->config->launch_on_startup);
        EXPECT_FALSE(read->config->do_not_disturb);
        EXPECT_EQ(read->config->proxy, "");
        EXPECT_EQ(read->config->scrobble_point, ScrobblePoint::after_30s);
        EXPECT_EQ(read->config->language, "");
        EXPECT_TRUE(read->config->extension_ids.empty());
    }
    // A list of ids is read, kept through a save, and written only when there is one.
    write_config(lastfm + "  \"extension_ids\": [\" " + std::string(32, 'p') + " \"]\n}\n");
    auto listed = read_app_config();
    ASSERT_TRUE(listed && listed->config);
    EXPECT_EQ(listed->config->extension_ids, std::vector<std::string>{std::string(32, 'p')});
    ASSERT_TRUE(save_app_config(*listed->config));
    EXPECT_EQ(load_app_config().value()->extension_ids, std::vector<std::string>{std::string(32, 'p')});
    AppConfig plain;
    EXPECT_EQ(serialize_app_config(plain).find("extension_ids"), std::string::npos);
    // Unknown keys are named, once each, and the file is used as it is.
    write_config(lastfm + "  \"do_not_disturbe\": true,\n  \"listenbrainz\": {\"token\": \"t\", \"tokn\": 1},\n"
                          "  \"scrobble_point\": \"half_or_4min\", \"language\": \"ru\"\n}\n");
    auto read = read_app_config();
    ASSERT_TRUE(read && read->config) << (read ? "" : read.error());
    EXPECT_TRUE(read->forgiven.empty());
    EXPECT_EQ(read->unknown_keys, (std::vector<std::string>{"do_not_disturbe", "listenbrainz.tokn"}));
    EXPECT_EQ(read->config->scrobble_point, ScrobblePoint::half_or_4min);
    EXPECT_EQ(read->config->language, "ru");
    EXPECT_EQ(read->config->listenbrainz.token, "t");
}

TEST_F(ConfigTest, TheOneWriterChangesOnlyWhatItIsAskedAndARefusalMovesNothing) {
    write_config(R"({"lastfm":{"api_key":"k","api_secret":"s","username":"ann","password":"p"},"proxy":"",)"
                 R"("do_not_disturb":true})");
    auto changed = change_app_config([](AppConfig& c) -> Result<void> {
        c.scrobble_point = ScrobblePoint::half_or_4min;
        return {};
    }, 1000);
    ASSERT_TRUE(changed) << changed.error().text;
    auto read = load_app_config();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->scrobble_point, ScrobblePoint::half_or_4min);
    EXPECT_TRUE((*read)->do_not_disturb);
    EXPECT_EQ((*read)->lastfm.username, "ann");

    // A half-edited file: a refused change leaves it where it is, a change that goes keeps it aside.
    write_config("{\"lastfm\": ");
    auto refused = change_app_config([](AppConfig&) -> Result<void> { return fail("not this"); }, 1001);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, SettingRefused::Why::change_refused);
    EXPECT_EQ(read_text(file()), "{\"lastfm\": ");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
    auto kept = change_app_config([](AppConfig& c) -> Result<void> {
        c.do_not_disturb = true;
        return {};
    }, 1002);
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->kept_as, "config.json.unreadable-1002");
    EXPECT_EQ(read_text(folder() / "config.json.unreadable-1002"), "{\"lastfm\": ");
    EXPECT_TRUE((*load_app_config())->do_not_disturb);
}

// An editor truncating config.json and writing it a moment later: the writer waits for the
// whole file and keeps the edit. A file that stays damaged is set aside, and the settings in use
// (the session key among them) carry over into the new one.
TEST_F(ConfigTest, AHandEditInProgressIsWaitedForAndADamagedFileKeepsTheSignIn) {
    const std::string edited = R"({"lastfm":{"api_key":"k","api_secret":"s","username":"ann","password":"",)"
                               R"("session_key":"SK"},"do_not_disturb":true})";
    write_config(R"({"lastfm":{"api_key":"k","api_secret":"s","username":"ann","password":"","session_key":"SK"}})");
    ASSERT_TRUE(load_app_config());
    write_config("");
    std::thread editor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_config(edited);
    });
    auto changed = change_app_config([](AppConfig& c) -> Result<void> {
        c.scrobble_point = ScrobblePoint::half_or_4min;
        return {};
    }, 1000);
    editor.join();
    ASSERT_TRUE(changed) << changed.error().text;
    EXPECT_FALSE(changed->kept_as);
    auto read = *load_app_config();
    EXPECT_TRUE(read->do_not_disturb);
    EXPECT_EQ(read->scrobble_point, ScrobblePoint::half_or_4min);
    EXPECT_EQ(read->lastfm.session_key, "SK");

    write_config(R"({"lastfm": {"session_key": )");
    auto kept = change_app_config([](AppConfig& c) -> Result<void> {
        c.language = "ru";
        return {};
    }, 1001);
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->kept_as, "config.json.unreadable-1001");
    read = *load_app_config();
    EXPECT_EQ(read->lastfm.session_key, "SK");
    EXPECT_TRUE(read->do_not_disturb);
    EXPECT_EQ(read->language, "ru");
}

TEST_F(ConfigTest, MalformedFilesGiveParseErrorsNamingTheFault) {
    const std::string lastfm =
        R"("lastfm":{"api_key":"k","api_secret":"s","username":"u","password":"p")";
    const struct {
        std::string text;
        const char* mentions;
    } cases[] = {
        {R"({"launch_on_startup":true})", "missing field `lastfm`"},
        {R"({"lastfm":{"api_key":"k","api_secret":"s","username":"u"}})", "missing field `password`"},
        {"{" + lastfm + "}} x", "line 1"},
        {"{" + lastfm + "},\"launch_on_startup\":false,\"launch_on_startup\":true}",
         "duplicate field `launch_on_startup`"},
        {R"({"lastfm":{"api_key":null,"api_secret":"s","username":"u","password":"p"}})", "invalid type: null"},
        {"{" + lastfm + ",\"auth_token_requested_at\":1.0}}", "floating point"},
        {"{" + lastfm + ",\"auth_token_requested_at\":9223372036854775808}}", "i64"},
        {"{" + lastfm + ",\"session_key\":null}}", "invalid type: null"},
        {"{" + lastfm + "},\"launch_on_startup\":null}", "expected a boolean"},
    };
    for (const auto& c : cases) {
        write_config(c.text);
        const std::string error = load_error();
        EXPECT_TRUE(error.starts_with("config parse error (" + fs::path_to_utf8(file()) + "): ")) << error;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << " -> " << error;
    }
    write_config("{" + lastfm + ",\"auth_token_requested_at\":-9223372036854775808}}");
    auto extreme = load_app_config();
    ASSERT_TRUE(extreme && extreme->has_value());
    EXPECT_EQ((*extreme)->lastfm.auth_token_requested_at, INT64_MIN);
}

TEST_F(ConfigTest, ParseErrorsNeverQuoteTheTextOfAValue) {
    const std::string password = "hunter2-Secret";
    const std::string head = R"({"lastfm":{"api_key":"k","api_secret":"s","username":"u","password":")";
    const struct {
        std::string text;
        const char* mentions;
    } cases[] = {
        {head + password + "\\q\"}}", "line 1"},                       // an escape JSON does not know
        {head + password + "\x01rest\"}}", "control character"},        // a raw control character
        {head + password + "}}", "line 1"},                              // no closing quote
        {R"({"lastfm":{"api_key":"k","api_secret":"s","username":"u","password":"p"},"launch_on_startup":")" +
             password + "\"}",
         "invalid type: string, expected a boolean"},                    // a text where a flag belongs
    };
    for (const auto& c : cases) {
        write_config(c.text);
        const std::string error = load_error();
        EXPECT_TRUE(error.starts_with("config parse error (" + fs::path_to_utf8(file()) + "): ")) << error;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
}

TEST_F(ConfigTest, ParseErrorsNeverQuoteANumberWhereASecretBelongs) {
    const std::string head = R"({"lastfm":{"api_key":"k","api_secret":"s","username":"u",)";
    for (const std::string& text : {head + R"("password":98765432123}})", head + R"("password":"p","session_key":-98765432123.5}})",
                                    head + R"("password":"p"},"launch_on_startup":98765432123})"}) {
        write_config(text);
        const std::string error = load_error();
        EXPECT_TRUE(error.starts_with("config parse error (")) << error;
        EXPECT_NE(error.find("invalid type: "), std::string::npos) << error;
        EXPECT_EQ(error.find("98765432123"), std::string::npos) << error;
    }
}

#if !defined(_WIN32)  // symbolic links need a privilege on Windows
TEST_F(ConfigTest, AFileThatCannotBeLookedAtIsAnErrorNotAMissingFile) {
    // A link that leads to itself: its status cannot be read, but something is there, and the
    // defaults must not be saved over it.
    std::filesystem::create_directories(folder());
    std::filesystem::create_symlink("config.json", file());
    const std::string error = load_error();
    EXPECT_TRUE(error.starts_with("config read error (" + fs::path_to_utf8(file()) + "): ")) << error;
    EXPECT_TRUE(error.ends_with("(os error 40)")) << error;  // ELOOP
}
#endif

TEST_F(ConfigTest, UnreadableFilesAndFoldersGiveTheirErrorTexts) {
    write_config("{\"lastfm\":\xFF}");
    EXPECT_EQ(load_error(), "config read error (" + fs::path_to_utf8(file()) + "): stream did not contain valid UTF-8");

    // A folder where the file should be is a read error, not an exception.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
#if defined(_WIN32)
    EXPECT_TRUE(load_error().ends_with("(os error 267)")) << load_error();  // ERROR_DIRECTORY
#else
    EXPECT_EQ(load_error(), "config read error (" + fs::path_to_utf8(file()) + "): Is a directory (os error 21)");
#endif
    std::filesystem::remove(file());

    // A plain file where the folder should be cannot be created as a folder.
    std::filesystem::remove_all(folder());
    write_text(folder(), "not a folder");
    auto saved = save_app_config(AppConfig{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("config dir create error (" + fs::path_to_utf8(folder()) + "): "))
        << saved.error();
}

TEST_F(ConfigTest, FailedReplacementReportsWriteErrorAndLeavesNoTemporaryFile) {
    // A non-empty folder named config.json cannot be replaced by a rename.
    std::filesystem::create_directories(file() / "keep");
    auto saved = save_app_config(AppConfig{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("config write error (" + fs::path_to_utf8(file()) + "): "))
        << saved.error();
    EXPECT_TRUE(std::filesystem::exists(file() / "keep"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);
}

}  // namespace
}  // namespace wrenlet
