// The proxy for Last.fm: named in config.json, or taken from the desktop's network settings.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/proxy_setting.hpp"
#include "lastfm/api_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_sync.hpp"
#include "support/temp_env.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

using testing::FakeHttpServer;
using testing::run_sync;

TEST(ProxySetting, AcceptsWhatLibcurlSpeaksAndSaysWhatIsWrongOtherwise) {
    for (const std::string good : {"", "  ", "http://proxy:3128", "https://10.0.0.1:8443/", "socks5://127.0.0.1:1080",
                                   "socks5h://ann:p%40ss:w@proxy.example:1080", "http://[::1]:3128",
                                   "http://proxy_1.example:8080"}) {
        EXPECT_TRUE(check_proxy_setting(good)) << good;
    }
    for (const std::string bad : {"proxy:3128", "ftp://proxy:21", "http://proxy", "http://proxy:0",
                                  "http://proxy:99999", "http://:3128", "http://pro xy:3128", "socks5://ann:secret@h:x",
                                  "http://[::1", "http://[::1:3128", "http://::1:3128", "http://[]:3128",
                                  "http://pro/xy:3128"}) {
        auto checked = check_proxy_setting(bad);
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().find("secret"), std::string::npos);  // never quotes the value
    }
    EXPECT_EQ(proxy_for_display("socks5://ann:secret@proxy:1080"), "socks5://ann:***@proxy:1080");
    EXPECT_EQ(proxy_for_display("http://proxy:3128"), "http://proxy:3128");
    EXPECT_TRUE(proxy_has_credentials("http://ann:pw@proxy:3128"));
    EXPECT_FALSE(proxy_has_credentials("http://proxy:3128"));
}

TEST(ProxySetting, KeptInConfigJsonAndCheckedWhenRead) {
    testing::TempDir folder;
    testing::ScopedEnv env;
    env.set_app_folders(folder.path());
    AppConfig config;
    config.proxy = " http://proxy:3128 ";
    ASSERT_TRUE(save_app_config(config));
    EXPECT_NE(testing::read_text(folder.path() / "wrenlet_popup" / "config.json").find(R"("proxy": "http://proxy:3128")"),
              std::string::npos);
    EXPECT_EQ(load_app_config().value()->proxy, "http://proxy:3128");

    testing::write_text(folder.path() / "wrenlet_popup" / "config.json",
                        R"({"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""},
                            "proxy": "proxy.example:3128"})");
    auto refused = load_app_config();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("proxy must be empty (the system's settings) or look like http://host:port"),
              std::string::npos)
        << refused.error();
    // A file from before the setting existed reads as "the system's settings".
    testing::write_text(folder.path() / "wrenlet_popup" / "config.json",
                        R"({"lastfm": {"api_key": "", "api_secret": "", "username": "", "password": ""}})");
    EXPECT_EQ(load_app_config().value()->proxy, "");
}

// A stand-in proxy answers as Last.fm would: what arrives there went through the proxy.
FakeHttpServer::Reply answer() {
    FakeHttpServer::Reply reply;
    reply.body = R"({"scrobbles":{}})";
    return reply;
}

// A name that never resolves (".invalid" is reserved): only the proxy can answer for it. Not a
// loopback address either, which Windows sends past any proxy.
const std::string unreachable_root = "http://lastfm.invalid/2.0/";

TEST(Proxy, TheNamedProxyCarriesLastfmsRequests) {
    FakeHttpServer proxy([](const auto&) { return answer(); });
    auto client = make_http_client();
    ASSERT_TRUE(client);
    LastfmConfig config;
    config.api_secret = "s";
    const std::string named = "http://ann:pw@127.0.0.1:" + std::to_string(proxy.port());
    auto through = run_sync(lastfm_call(LastfmApi{*client, unreachable_root, named}, config, {{"method", "m"}}));
    ASSERT_TRUE(through) << through.error().text;
    ASSERT_EQ(proxy.request_count(), 1u);
    // The absolute form a proxy gets (WinHTTP writes the port out).
    const std::string target = proxy.requests()[0].target;
    EXPECT_TRUE(target == unreachable_root || target == "http://lastfm.invalid:80/2.0/") << target;
}

// A proxy that asks for a login (407) gets the user name and password of the setting, and the
// request goes through; a login it refuses is its answer, with nothing sent further.
TEST(Proxy, AProxyThatAsksForALoginGetsTheNamedOne) {
    FakeHttpServer proxy([](const FakeHttpServer::Request& request) {
        const auto login = request.headers.find("proxy-authorization");
        if (login != request.headers.end() && login->second == "Basic YW5uOnB3") return answer();  // ann:pw
        FakeHttpServer::Reply ask;
        ask.status = 407;
        ask.body = "login needed";
        ask.content_type = "text/plain";
        ask.headers = {{"Proxy-Authenticate", R"(Basic realm="test")"}};
        return ask;
    });
    auto client = make_http_client();
    ASSERT_TRUE(client);
    LastfmConfig config;
    config.api_secret = "s";
    const std::string port = std::to_string(proxy.port());
    auto through =
        run_sync(lastfm_call(LastfmApi{*client, unreachable_root, "http://ann:pw@127.0.0.1:" + port}, config, {{"method", "m"}}));
    ASSERT_TRUE(through) << through.error().text;
    // The login is given once the proxy asks; never a loop of tries. (Wine's WinHTTP answers the
    // challenge in an exchange of its own after ours, hence up to three requests.)
    EXPECT_LE(proxy.request_count(), 3u);
    EXPECT_EQ(proxy.requests().back().headers["proxy-authorization"], "Basic YW5uOnB3");

    const std::size_t before = proxy.request_count();
    auto refused =
        run_sync(lastfm_call(LastfmApi{*client, unreachable_root, "http://ann:wrong@127.0.0.1:" + port}, config, {{"method", "m"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 407u) << refused.error().text;
    EXPECT_LE(proxy.request_count() - before, 3u);
}

// What each system's client can reach through is refused at start, not at every request.
TEST(ProxySetting, WindowsNamesOnlyAnHttpProxy) {
    for (const std::string value : {"", "http://proxy:3128", "http://ann:pw@proxy:3128"}) {
        EXPECT_TRUE(check_proxy_kind_here(value)) << value;
    }
    for (const std::string value : {"https://proxy:8443", "socks5://proxy:1080", "socks5h://ann:pw@proxy:1080"}) {
#if defined(_WIN32)
        auto refused = check_proxy_kind_here(value);
        ASSERT_FALSE(refused) << value;
        EXPECT_NE(refused.error().find("Windows reaches only an http:// proxy"), std::string::npos) << refused.error();
#else
        EXPECT_TRUE(check_proxy_kind_here(value)) << value;  // libcurl speaks them all
#endif
    }
}

#if !defined(_WIN32)
// GIO picks its resolver once per process, at the first lookup: ctest runs this test in a
// process of its own, with the desktop set up here before anything asks.
TEST(Proxy, TheDesktopsSettingsAreFollowed) {
    FakeHttpServer proxy([](const auto&) { return answer(); });
    testing::TempDir home;
    testing::ScopedEnv env;
    // GNOME's settings through GIO, kept in a key file instead of dconf.
    env.set("GSETTINGS_BACKEND", "keyfile");
    env.set("XDG_CURRENT_DESKTOP", "GNOME");
    env.set("XDG_CONFIG_HOME", fs::path_to_utf8(home.path()));
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        env.unset(name);
    }
    std::filesystem::create_directories(home.path() / "glib-2.0" / "settings");
    testing::write_text(home.path() / "glib-2.0" / "settings" / "keyfile",
                        "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n[system/proxy/http]\nhost='127.0.0.1'\n"
                        "port=" + std::to_string(proxy.port()) + "\n");
    auto client = make_http_client();
    ASSERT_TRUE(client);
    LastfmConfig config;
    config.api_secret = "s";
    auto through = run_sync(lastfm_call(LastfmApi{*client, unreachable_root, ""}, config, {{"method", "m"}}));
    ASSERT_TRUE(through) << through.error().text;
    ASSERT_EQ(proxy.request_count(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, unreachable_root);
}
#endif

}  // namespace
}  // namespace wrenlet
