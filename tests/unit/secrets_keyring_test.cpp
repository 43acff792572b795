// Runs under a private session bus with an unlocked Secret Service (see with_keyring.sh).
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/secrets.hpp"
#include "support/temp_env.hpp"

namespace wrenlet {
namespace {

TEST(SecretsAtRest, ConfigRoundTripKeepsNoSecretInPlainForm) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("APPDATA", temp.path().string());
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

TEST(SecretsAtRest, PlainValuesStillReadAndDamagedValuesAreErrors) {
    EXPECT_EQ(*secrets::unprotect("password", "old plain"), "old plain");

    auto sealed = secrets::protect("password", "pw");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(secrets::is_protected(*sealed));
    EXPECT_EQ(*secrets::unprotect("password", *sealed), "pw");
    // Bound to its key: moved to another field it does not open.
    EXPECT_FALSE(secrets::unprotect("session_key", *sealed));

    std::string damaged = *sealed;
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    auto opened = secrets::unprotect("password", damaged);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
}

TEST(SecretsAtRest, DamagedSecretInConfigIsALoadErrorNotAnEmptyCredential) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("APPDATA", temp.path().string());
    std::filesystem::create_directories(temp.path() / "wrenlet_popup");
    testing::write_text(temp.path() / "wrenlet_popup" / "config.json",
                        R"({"lastfm":{"api_key":"","api_secret":"","username":"u",)"
                        R"("password":"wrenlet-protected:v1:AAAA"}})");
    auto loaded = load_app_config();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("`password`"), std::string::npos) << loaded.error();
}

}  // namespace
}  // namespace wrenlet
