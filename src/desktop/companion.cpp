#include "desktop/companion.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "config/app_config.hpp"
#include "rules/rules_file.hpp"
#include "config/proxy_setting.hpp"
#include "config/autostart.hpp"
#include "config/build_settings.hpp"
#include "config/secrets.hpp"
#include "i18n/translate.hpp"
#include "plays/plays_database_access.hpp"
#include "server/health_probe.hpp"
#include "server/peer_account.hpp"
#include "server/server.hpp"
#include "desktop/status_channel.hpp"
#include "desktop/desktop.hpp"
#include "popup/cover.hpp"
#include "popup/popup_gate.hpp"
#include "popup/popup_launcher.hpp"
#include "popup/popup_window.hpp"
#include "desktop/tray.hpp"
#include "state/love_offer.hpp"
#include "state/save_setting.hpp"
#include "state/love_requests.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/log_file.hpp"
#include "util/process_limits.hpp"
#include "window/window_routes.hpp"

namespace wrenlet {
namespace {

std::string install_text() {
    return fmt::format(fmt::runtime(i18n::tr("1. Open the Chrome Web Store page.\n"
                                             "2. Click Add to Chrome.\n"
                                             "3. Open {}.\n"
                                             "4. Keep this desktop app running.\n"
                                             "\n"
                                             "After the extension starts sending heartbeat, tray status will change to:\n"
                                             "{}")),
                       build::music_host, i18n::tr(status_connected));
}

void open_store_page() {
    const std::string address = build::extension_store_page;
    auto opened = desktop::open_address(address);
    if (opened) log::out("[WINDOW] opened in the default browser");
    if (!opened) {
        desktop::show_info_box(i18n::tr("Open extension page"),
                               fmt::format(fmt::runtime(i18n::tr("Could not open the Chrome Web Store page automatically.\n\n"
                                                                 "Open this link manually:\n{}\n\nError: {}")),
                                           address, opened.error()));
    }
}

#if defined(_WIN32)
constexpr std::string_view no_tray_host_text = i18n::N_(
    "The Wrenlet Popup icon could not be added to the notification area: the taskbar refused it for a "
    "minute.\n\n"
    "Wrenlet Popup keeps showing popups and scrobbling, and the icon appears as soon as the taskbar "
    "starts again. To end it meanwhile, use Task Manager.");
#else
constexpr std::string_view no_tray_host_text = i18n::N_(
    "The Wrenlet Popup icon cannot be shown: nothing on this desktop shows tray icons (no StatusNotifier "
    "host and no system tray).\n\n"
    "On GNOME, install and turn on the \"AppIndicator and KStatusNotifierItem Support\" extension "
    "(package gnome-shell-extension-appindicator), then start Wrenlet Popup again.\n\n"
    "Meanwhile it keeps showing popups and scrobbling. To end it, run: pkill -x wrenlet_popup");
#endif

#if defined(_WIN32)
constexpr std::string_view autostart_enabled_text =
    i18n::N_("Autostart enabled.\n\nThe app will launch after Windows sign-in.");
#else
constexpr std::string_view autostart_enabled_text = i18n::N_("Autostart enabled.\n\nThe app will launch after sign-in.");
#endif

// What the main thread keeps for the life of the process.
struct Shell {
    bool autostart = false;
    TrayHandles tray;
    PopupLauncher launcher;
    bool autostart_changing = false;  // the tray keeps answering while reg.exe runs
    std::shared_ptr<LoveRequests> love_requests = std::make_shared<LoveRequests>();
    LoveOffer love{};
    std::optional<LoveItemView> love_shown{};  // as the menu shows it now
    std::shared_ptr<WindowKeys> window_keys = std::make_shared<WindowKeys>();
    std::uint16_t port = 5000;
};

// The window is the companion's page in the user's browser, at an address with a fresh
// one-time secret: whoever opens it first gets the session, and the address is spent.
// `asked`: the user asked for it (a box says why it failed); otherwise a failure is only logged.
void open_window(Shell& shell, bool asked = true) {
    auto secret = shell.window_keys->issue_secret();
    if (!secret) {
        if (!asked) {
            log::err("[WINDOW] the window could not be opened: " + secret.error());
            return;
        }
        desktop::show_error_box(i18n::tr("Open Wrenlet Popup"), i18n::tr("The window could not be opened:") + "\n\n" + secret.error());
        return;
    }
    const std::string address = fmt::format("http://127.0.0.1:{}/app/?s={}", shell.port, *secret);
    auto opened = desktop::open_address(address);
    if (opened) log::out("[WINDOW] opened in the default browser");
    if (!opened) {
        if (!asked) {
            log::err("[WINDOW] no browser opened the window: " + opened.error());
            return;
        }
        // The address is not shown: its secret is for the browser alone.
        desktop::show_info_box(i18n::tr("Open Wrenlet Popup"),
                               fmt::format(fmt::runtime(i18n::tr("Could not open the window in the browser automatically.\n\n"
                                                                 "Set a default web browser, then choose Open Wrenlet Popup "
                                                                 "again.\n\nError: {}")),
                                           opened.error()));
    }
}

// The user's rules as rules.json holds them; a file that cannot be used is kept aside (said
// once) and the program runs without rules rather than not at all.
std::shared_ptr<RulesBook> rules_from_file(const PopupLauncher& launcher) {
    auto book = std::make_shared<RulesBook>();
    auto read = read_rules_file(system_clock()->unix_seconds());
    if (!read) {
        log::err("[RULES] the rules could not be read, none apply: " + read.error());
        return book;
    }
    if (read->kept_aside) {
        launcher(status_popup_request(StatusKind::Error, i18n::tr("Rules"),
                                      fmt::format(fmt::runtime(i18n::tr("Rules file could not be used; it was kept as {}")),
                                                  *read->kept_aside)));
    }
    if (auto compiled = CompiledRules::compile(std::move(read->rules))) book->use(std::move(*compiled));
    return book;
}

// Sessions of the window kept in the state folder: a tab left open works again after a restart.
std::shared_ptr<WindowKeys> window_keys_kept_in_state_folder() {
    auto folder = log_dir();
    if (!folder) {
        log::err("[WINDOW] sessions last only as long as this run: " + folder.error());
        return std::make_shared<WindowKeys>();
    }
    auto keys = std::make_shared<WindowKeys>(&std::chrono::steady_clock::now,
                                             WindowKeys::KeptSessions{*folder / "window_sessions.json",
                                                                      [] { return system_clock()->unix_seconds(); }});
    if (auto loaded = keys->load_kept(); !loaded) log::err("[WINDOW] earlier sessions not taken up: " + loaded.error());
    return keys;
}

// Asked for by the window, which shows a failure itself.
Result<void> open_log_folder() {
    auto folder = log_dir();
    return folder ? desktop::open_folder(*folder) : fail(folder.error());
}

// Called on a blocking thread: the main thread, which owns the desktop, opens the folder.
Result<void> open_log_folder_from_window(const std::shared_ptr<StatusChannel>& channel) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    channel->send_open_log_folder({std::move(done)});
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        return fail("the program's main thread did not answer");
    }
    return answer.get();
}

// Changes one setting in config.json through the one writer: Last.fm values imported since
// start-up and whatever the window saved are never written over, and a file whose settings
// cannot be read is kept aside (one popup names it) rather than overwritten.
Result<void> save_setting(const PopupLauncher& launcher, const std::function<void(AppConfig&)>& change) {
    return wrenlet::save_setting(launcher, change, system_clock()->unix_seconds());
}

void toggle_autostart(Shell& shell) {
    // A second click while the first change is still being made would apply the same change
    // twice (both read the same old state).
    if (shell.autostart_changing) return;
    shell.autostart_changing = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{shell.autostart_changing};
    const bool wanted = !shell.autostart;
    if (auto applied = set_autostart(wanted); !applied) {
        desktop::show_error_box(i18n::tr("Autostart"), i18n::tr("Failed to change autostart:") + "\n\n" + applied.error());
        return;
    }
    const auto saved = save_setting(shell.launcher, [wanted](AppConfig& config) { config.launch_on_startup = wanted; });
    shell.autostart = wanted;
    set_autostart_label(shell.tray, wanted);
    if (!saved) {
        desktop::show_error_box(i18n::tr("Autostart"),
                                i18n::tr("Autostart changed, but config save failed:") + "\n\n" + saved.error());
    } else if (wanted) {
        desktop::show_info_box(i18n::tr("Autostart"), i18n::tr(autostart_enabled_text));
    } else {
        desktop::show_info_box(i18n::tr("Autostart"), i18n::tr("Autostart disabled."));
    }
}

// Autostart as the window asks for it: on the main thread like the tray's item, without its
// boxes (the window shows the outcome).
Result<void> set_autostart_from_window(Shell& shell, bool wanted) {
    if (shell.autostart_changing) return fail("autostart is being changed from the tray; try again in a moment");
    if (wanted == shell.autostart) return {};
    if (auto applied = set_autostart(wanted); !applied) return fail("Failed to change autostart: " + applied.error());
    shell.autostart = wanted;
    set_autostart_label(shell.tray, wanted);
    return save_setting(shell.launcher, [wanted](AppConfig& config) { config.launch_on_startup = wanted; });
}

// "Do not disturb": set by the main thread, read by each popup's thread before it shows.
std::atomic<bool>& do_not_disturb_switch() {
    static std::atomic<bool> on{false};
    return on;
}

// "Show status popups" and "Quiet over full-screen windows", read by each popup's thread.
std::atomic<bool>& status_popups_switch() {
    static std::atomic<bool> on{true};
    return on;
}
std::atomic<bool>& full_screen_quiet_switch() {
    static std::atomic<bool> on{true};
    return on;
}

// What status popups report on, as the server last told: set from the server's threads, read by
// the popups' threads.
struct LinkFlags {
    std::atomic<bool> extension_connected{false};
    std::atomic<bool> lastfm_connected{false};
};

LinkFlags& link_flags() {
    static LinkFlags flags;
    return flags;
}

// Popups as the user wants them: none while "Do not disturb" is on, no track popup over a
// full-screen window, and status popups held until it ends (looked at every two seconds),
// unless what they say stopped being true meanwhile.
PopupLauncher make_quiet_launcher() {
    return make_popup_launcher(max_live_popups, [](PopupRequest request) -> Result<void> {
        if (request.kind == PopupKind::status && !status_popups_switch().load()) {
            log::out("[POPUP] status popups are off: not shown => " + request.subtitle);
            return {};
        }
        PopupQuiet quiet{&do_not_disturb_switch(),
                         [] { return full_screen_quiet_switch().load() && active_window_is_full_screen(); },
                         &run_popup,
                         [] { std::this_thread::sleep_for(std::chrono::seconds(2)); },
                         [](const PopupRequest& held) {
                             return status_popup_still_true(held, LinkFacts{link_flags().extension_connected.load(),
                                                                            link_flags().lastfm_connected.load()});
                         }};
        return show_unless_quiet(std::move(request), quiet);
    });
}

void toggle_do_not_disturb(Shell& shell) {
    const bool wanted = !do_not_disturb_switch().load();
    do_not_disturb_switch().store(wanted);
    set_do_not_disturb_check(shell.tray, wanted);
    log::out(wanted ? "[POPUP] do not disturb: on" : "[POPUP] do not disturb: off");
    const auto saved = save_setting(shell.launcher, [wanted](AppConfig& config) { config.do_not_disturb = wanted; });
    if (!saved) {
        desktop::show_error_box(i18n::tr("Do not disturb"),
                                i18n::tr("Do not disturb changed, but config save failed:") + "\n\n" + saved.error());
    }
}

void show_love_item(Shell& shell) {
    auto view = shell.love.view();
    if (view == shell.love_shown) return;
    set_love_item(shell.tray, view);
    shell.love_shown = std::move(view);
}

// Loves the playing track in the background; the outcome comes back through the channel.
void love_playing_track(Shell& shell) {
    auto track = shell.love.choose();
    if (!track) return;
    if (!shell.love_requests->request(*track)) {
        log::err(fmt::format("[LOVE] error => artist='{}' track='{}' err=the server is not running", track->artist,
                             track->track));
        shell.love.outcome(*track, false);
    }
    show_love_item(shell);
}

void carry_out(Shell& shell, MenuId id) {
    const TrayHandles& t = shell.tray;
    if (id == t.open_window_id) {
        open_window(shell);
    } else if (id == t.install_id) {
        desktop::show_info_box(i18n::tr("Install Browser Extension"), install_text());
    } else if (id == t.open_page_id) {
        open_store_page();
    } else if (id == t.autostart_id) {
        toggle_autostart(shell);
    } else if (id == t.love_id) {
        love_playing_track(shell);
    } else if (id == t.do_not_disturb_id) {
        toggle_do_not_disturb(shell);
    } else if (id == t.test_popup_id) {
        shell.launcher(track_popup_request("Wrenlet Popup", i18n::tr("Test popup"), std::nullopt, std::nullopt));
    } else if (id == t.exit_id) {
        desktop::request_quit();  // the events queued behind it are still carried out
    } else if (id == t.no_tray_host_id) {
        // Without the icon the window is the only way to the settings: opened once, at once. A
        // desktop without a browser hears of the missing icon only.
        open_window(shell, false);
        desktop::show_info_box(i18n::tr("Tray icon"), i18n::tr(no_tray_host_text));
    }
}

// The settings the window changes that belong to the desktop, on a blocking thread: the switches
// popups read, and autostart, which the main thread carries out.
std::function<Result<void>(std::string_view, bool)> desktop_settings(const PopupLauncher& launcher,
                                                                     std::shared_ptr<StatusChannel> channel) {
    return [launcher, channel](std::string_view name, bool on) -> Result<void> {
        if (name == "do_not_disturb") {
            do_not_disturb_switch().store(on);
            channel->send_do_not_disturb(on);
            log::out(on ? "[POPUP] do not disturb: on" : "[POPUP] do not disturb: off");
            return save_setting(launcher, [on](AppConfig& config) { config.do_not_disturb = on; });
        }
        if (name == "show_status_popups") {
            status_popups_switch().store(on);
            return save_setting(launcher, [on](AppConfig& config) { config.show_status_popups = on; });
        }
        if (name == "quiet_over_full_screen") {
            full_screen_quiet_switch().store(on);
            return save_setting(launcher, [on](AppConfig& config) { config.quiet_over_full_screen = on; });
        }
        if (name == "launch_on_startup") {
            auto done = std::make_shared<std::promise<Result<void>>>();
            auto answer = done->get_future();
            channel->send_autostart_request({on, std::move(done)});
            // reg.exe is ended after 30 s; the main thread answers before this runs out.
            if (answer.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
                return fail("the program's main thread did not answer");
            }
            return answer.get();
        }
        return fail("unknown setting");
    };
}

// The window's "Language": saved, used for every text from now on, and the tray's rows said again.
std::function<Result<void>(std::string_view)> language_setting(const PopupLauncher& launcher,
                                                               std::shared_ptr<StatusChannel> channel) {
    return [launcher, channel](std::string_view language) -> Result<void> {
        if (language != "" && language != "en" && language != "ru") return fail("the language is \"\", \"en\" or \"ru\"");
        const std::string chosen(language);
        if (auto saved = save_setting(launcher, [&chosen](AppConfig& config) { config.language = chosen; }); !saved) {
            return saved;
        }
        i18n::use_language(chosen);
        channel->send_relabel();
        return {};
    };
}

constexpr std::chrono::milliseconds probe_limit{2000};
// How long start-up waits to learn whether the server got its port (it binds at once; the
// probe of a copy already serving takes at most probe_limit).
constexpr std::chrono::milliseconds server_start_limit{5000};

// Settled once the server listens, or once it has failed and said why.
class ServerStart {
public:
    void settle() {
        {
            std::lock_guard lock(mutex_);
            settled_ = true;
        }
        changed_.notify_all();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [this] { return settled_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
};

// Connections of an earlier run (a quit and a start at once, an upgrade's restart) keep the
// port in TIME_WAIT for up to two minutes after it closed, and Windows refuses our exclusive
// bind meanwhile. While nothing answers on the port, the server tries again for a few minutes
// with the tray up; a program that does listen there is not waited for.
constexpr std::chrono::minutes port_wait_limit{4};

// Who was found on the port when it was last looked at, for the end to tell without asking again.
using SeenHolder = std::atomic<int>;  // a PortHolder, or -1 before anyone looked
constexpr int nobody_looked = -1;

// What the server does when its port cannot be bound: waits with the tray up, saying why, for
// as long as there is a reason to believe the port will free (see ServerOptions::port_may_free).
std::function<std::optional<std::chrono::milliseconds>(ServerOptions::PortTrouble)> port_wait(
    const ServerOptions& options, std::shared_ptr<StatusChannel> channel, std::shared_ptr<ServerStart> started,
    std::shared_ptr<SeenHolder> seen) {
    const auto began = std::chrono::steady_clock::now();
    auto told = std::make_shared<PortWait>(PortWait::none);
    return [began, told, channel, started, seen, host = options.host, port = options.port,
            timings = options.timings](ServerOptions::PortTrouble why) -> std::optional<std::chrono::milliseconds> {
        const auto tell = [&](PortWait now, const std::string& line) {
            if (*told == now) return;
            *told = now;
            log::out(line);
            channel->send_port_wait(now);
            started->settle();  // the tray comes up meanwhile
        };
        if (why == ServerOptions::PortTrouble::reserved) {
            tell(PortWait::reserved, fmt::format("[SERVER] {}:{} is refused to this program (access denied: reserved by "
                                                 "the system); trying again every {} s",
                                                 host, port, timings.port_long_retry.count() / 1000));
            return timings.port_long_retry;
        }
        const PortHolder holder = who_holds_port(host, port, probe_limit);
        seen->store(static_cast<int>(holder));
        if (holder == PortHolder::nobody) {
            if (std::chrono::steady_clock::now() - began >= port_wait_limit) return std::nullopt;
            tell(PortWait::earlier_run, fmt::format("[SERVER] {}:{} is still held by connections of an earlier run; "
                                                    "trying again for up to 4 minutes",
                                                    host, port));
            return timings.port_retry;
        }
        // Another user's copy holds it until that user signs out or quits it (fast user
        // switching): this one waits in the tray and takes the port once it frees.
        if (holder == PortHolder::cut_off && listener_account(port).owner == PeerAccount::Owner::other) {
            tell(PortWait::other_user, fmt::format("[SERVER] {}:{} is held by another user's Wrenlet Popup; waiting, "
                                                   "trying again every {} s",
                                                   host, port, timings.port_long_retry.count() / 1000));
            return timings.port_long_retry;
        }
        return std::nullopt;
    };
}

[[noreturn]] void exit_now(int status) {
    // Detached server and popup threads may be running: end without running destructors under
    // them. Everything they keep is already on disk.
    std::fflush(nullptr);
    std::_Exit(status);
}

// The end the user asked for ("Exit", a logout, the installer): no new request to a target
// starts, and those on their way get a moment to finish and have their answers written down.
// Whatever is still on its way after that is in doubt, and the next start asks about it.
constexpr std::chrono::milliseconds quiet_end_limit{2000};

[[noreturn]] void end_quietly(SendGate& gate) {
    if (!gate.close_and_wait(quiet_end_limit)) log::err("[EXIT] requests still on their way are left in doubt");
    exit_now(0);
}

// A copy that cannot serve the extension must not sit in the tray as if it worked: it says why
// and ends.
[[noreturn]] void end_without_server(Shell& shell, const ServerEnd& ended, const ServerOptions& options) {
    shell.tray.icon.reset();
    if (ended.another_companion) {
        // Started again to reach the program: the running copy opens its window instead.
        if (ask_to_open_window(options.host, options.port, std::chrono::milliseconds(2000))) {
            log::out("[SERVER] already running: its window was asked for");
            exit_now(0);
        }
        desktop::show_info_box(i18n::tr("Already running"), i18n::tr("Wrenlet Popup is already running."));
        exit_now(0);
    }
    if (ended.another_account && ended.another_program) {
        desktop::show_error_box("Wrenlet Popup",
                                fmt::format(fmt::runtime(i18n::tr("Port {} on this computer is held by a program of "
                                                                  "another account, so the browser extension cannot "
                                                                  "reach Wrenlet Popup.")),
                                            options.port));
        exit_now(1);
    }
    if (ended.another_account) {
        desktop::show_info_box(i18n::tr("Already running"),
                               i18n::tr("Wrenlet Popup is already running for another user of this computer. Only one "
                                        "user at a time can receive the browser extension."));
        exit_now(0);
    }
    desktop::show_error_box("Wrenlet Popup",
                            fmt::format(fmt::runtime(i18n::tr("Wrenlet Popup cannot serve on {}:{}, so the browser "
                                                              "extension cannot reach this copy.\n\n{}")),
                                        options.host, options.port, ended.error));
    exit_now(1);
}

}  // namespace

void run_companion() {
    const std::int64_t started_at_ms = system_clock()->unix_millis();
    raise_descriptor_limit();
    // The system's language until the settings are read (a box about them is in it too).
    i18n::use_language("");
    // Without a desktop there is no tray, no popup and no way to open the window: said first,
    // before anything is served or changed.
    if (!desktop::init()) {
#if defined(_WIN32)
        desktop::fatal("no desktop: Wrenlet Popup runs in a desktop session, and its window could not be made here");
#else
        desktop::fatal("no display: Wrenlet Popup runs in a desktop session, and none could be opened here "
                       "(DISPLAY or WAYLAND_DISPLAY is not set, or the display refused the connection)");
#endif
    }

    auto loaded = read_app_config();
    if (!loaded) {
        desktop::show_error_box(i18n::tr("Companion settings"), loaded.error());
        exit_now(1);
    }
    // A keyring still locked after an automatic sign-in does not stop the companion: it serves,
    // shows popups and keeps plays (as without a session key) until the keyring opens.
    ServerOptions server_options;
    if (loaded->secrets_unavailable) {
        log::err("[CONFIG] " + *loaded->secrets_unavailable +
                 "; running without the stored Last.fm credentials until the keyring opens");
        secrets::request_unlock();
        server_options.credentials_pending = true;
    }
    const AppConfig config = loaded->config.value_or(AppConfig{});
    i18n::use_language(config.language);
    // Sealed for another account or computer: the program goes on without those values, the file
    // as it was is kept aside, and the user is told what to give again.
    std::optional<std::string> unopenable_box;
    if (!loaded->unopenable.empty()) {
        auto kept = keep_unopenable_aside(*loaded, system_clock()->unix_seconds());
        if (kept) {
            log::err("[CONFIG] the settings as they were are kept as " + *kept);
        } else {
            log::err("[CONFIG] the settings with values that do not open could not be kept aside: " + kept.error());
        }
        std::string text =
#if defined(_WIN32)
            i18n::tr("Saved sign-ins that belong to another Windows account or computer cannot be used here. Give "
                     "them again:");
#else
            i18n::tr("Saved sign-ins that belong to another account or computer cannot be used here. Give them "
                     "again:");
#endif
        bool lastfm = false, listenbrainz = false, proxy = false;
        for (const auto& key : loaded->unopenable) {
            (key == "listenbrainz.token" ? listenbrainz : key == "proxy" ? proxy : lastfm) = true;
        }
        if (lastfm) text += "\n\u2022 " + i18n::tr("Sign in to Last.fm again");
        if (listenbrainz) text += "\n\u2022 " + i18n::tr("Enter the ListenBrainz token again");
        if (proxy) text += "\n\u2022 " + i18n::tr("Enter the proxy's password again");
        unopenable_box = std::move(text);
    }
    for (const auto& key : loaded->unknown_keys) log::err("[CONFIG] unknown setting `" + key + "` ignored");
    server_options.lastfm_proxy = config.proxy;
    server_options.scrobble_point = config.scrobble_point;
    server_options.scrobble_to_lastfm = config.scrobble_to_lastfm;
    server_options.extension_ids = config.extension_ids;

    auto channel = std::make_shared<StatusChannel>(&desktop::wake_main_thread);
    auto send_gate = std::make_shared<SendGate>();
    server_options.send_gate = send_gate;
    desktop::on_session_end([send_gate] { end_quietly(*send_gate); });
    do_not_disturb_switch().store(config.do_not_disturb);
    status_popups_switch().store(config.show_status_popups);
    full_screen_quiet_switch().store(config.quiet_over_full_screen);
    Shell shell{config.launch_on_startup, {}, make_quiet_launcher()};
    ExtensionStatusNotifier notifier = [channel](bool connected) {
        link_flags().extension_connected.store(connected);
        channel->send(connected);
    };
    server_options.lastfm_row_notifier = [channel](const LastfmRow& row) {
        link_flags().lastfm_connected.store(row.link == LastfmRow::Link::connected);
        channel->send_lastfm_row(row);
    };
    server_options.listenbrainz_token = config.listenbrainz.token;
    server_options.listenbrainz_row_notifier = [channel](const ListenbrainzRow& row) {
        channel->send_listenbrainz_row(row);
    };
    server_options.live_track_notifier = [channel](const std::optional<LiveTrack>& track) {
        channel->send_live_track(track);
    };
    server_options.love_outcome_notifier = [channel](const LiveTrack& track, bool loved) {
        channel->send_love_outcome(track, loved);
    };
    server_options.love_requests = shell.love_requests;
    shell.port = server_options.port;
    server_options.play_history = std::make_shared<PlayHistory>(program_database());
    server_options.open_window_requested = [channel] { channel->send_open_window(); };
    shell.window_keys = window_keys_kept_in_state_folder();
    server_options.rules = rules_from_file(shell.launcher);
    server_options.pages = window_pages(WindowContext{shell.window_keys, [channel] { return open_log_folder_from_window(channel); },
                                                      desktop_settings(shell.launcher, channel),
                                                      language_setting(shell.launcher, channel)});

    // Whether this copy got the port is known before it changes anything: a second copy (an old
    // one in Downloads, a build tree) must leave the autostart entry and the settings to the
    // copy that serves.
    auto started = std::make_shared<ServerStart>();
    server_options.on_listening = [started, channel](std::uint16_t) {
        // Only the copy that serves keeps the log file: a second copy would write into it too.
        if (auto folder = log_dir()) {
            log::start_file(*folder);
        } else {
            log::err("[LOG] no log file: " + folder.error());
        }
        channel->send_port_wait(PortWait::none);
        started->settle();
    };
    auto seen = std::make_shared<SeenHolder>(nobody_looked);
    server_options.port_may_free = port_wait(server_options, channel, started, seen);
    server_options.port_may_have_freed = std::make_shared<WakeSignal>();
    desktop::on_session_change([signal = server_options.port_may_have_freed] { signal->poke(); });
    try {
        std::thread([lastfm = config.lastfm, launcher = shell.launcher, notifier, server_options, channel, started,
                     seen] {
            auto served = run_server_on_runtime(lastfm, launcher, notifier, server_options);
            if (served) return;
            log::err("server error: " + served.error());
            // Most often a second start beside a running copy: that one answers on the port.
            const int looked = seen->load();
            const bool another = looked == nobody_looked
                                     ? companion_answers(server_options.host, server_options.port, probe_limit)
                                     : looked == static_cast<int>(PortHolder::companion);
            // A companion of another account turns our probe away unanswered; the port's owner
            // says whose it is.
            const bool other_account =
                !another && listener_account(server_options.port).owner == PeerAccount::Owner::other;
            // What holds it says so: a companion turns us away unanswered, another program answers.
            const bool other_program =
                other_account &&
                (looked == nobody_looked ? who_holds_port(server_options.host, server_options.port, probe_limit)
                                         : static_cast<PortHolder>(looked)) == PortHolder::other_program;
            channel->send_server_end(ServerEnd{another, served.error(), other_account, other_program});
            started->settle();
        }).detach();
    } catch (const std::system_error&) {
        desktop::fatal("failed to spawn thread");
    }
    started->wait(server_start_limit);
    if (auto ended = channel->take_server_end()) end_without_server(shell, *ended, server_options);
    // This copy serves: covers left by an earlier run are nobody's now. Those of this run (the
    // server already answers) are named after a later moment and stay.
    if (const auto removed = remove_leftover_covers(started_at_ms); removed > 0) {
        log::out(fmt::format("[POPUP] removed {} covers left by an earlier run", removed));
    }

    if (!config.proxy.empty()) log::out("[CONFIG] Last.fm goes through the proxy " + proxy_for_display(config.proxy));
    // A proxy password or a ListenBrainz token written by hand is protected from now on.
    if (auto sealed = protect_plain_settings(); !sealed) log::err("[CONFIG] settings not protected: " + sealed.error());

    // Turned off in Windows' own startup settings: off here too, and the program does not turn
    // it on behind the user's back ("Enable autostart" does, on request).
    const bool turned_off_by_system = config.launch_on_startup && autostart_turned_off_by_system();
    if (turned_off_by_system) {
        log::out("[AUTOSTART] turned off in the system's startup settings: shown as off");
        shell.autostart = false;
    }
    shell.tray = build_tray();
    set_autostart_label(shell.tray, shell.autostart);
    set_do_not_disturb_check(shell.tray, do_not_disturb_switch().load());
    // After the icon, which does not wait for it.
    if (auto applied = turned_off_by_system ? Result<void>{} : set_autostart(config.launch_on_startup); !applied) {
        desktop::show_error_box(i18n::tr("Autostart"),
                                i18n::tr("Failed to apply autostart setting:") + "\n\n" + applied.error());
    }
    if (unopenable_box) desktop::show_info_box(i18n::tr("Companion settings"), *unopenable_box);
#if defined(_WIN32)
    // Windows 11 puts a new icon in the overflow, out of sight: said once on each computer (the
    // mark is kept with this computer's plays) where it is and how to keep it in view.
    if (auto database = program_database()()) {
        auto told = (*database)->setting("icon_note_told");
        if (told && !*told &&
            show_icon_note(shell.tray, "Wrenlet Popup",
                           i18n::tr("Wrenlet Popup runs here, in the notification area. If its icon is hidden, "
                                    "open the arrow next to the clock and drag the icon onto the taskbar."))) {
            (void)(*database)->set_setting("icon_note_told", "1");
        }
    }
#endif
    // A hand-edited mistake in a later setting does not stop the program: it is said once, and
    // the setting keeps its default until the file is corrected.
    if (!loaded->forgiven.empty()) {
        std::string text = i18n::tr("Some settings in config.json cannot be used as written; Wrenlet Popup uses "
                                    "their defaults until they are corrected:") +
                           "\n";
        for (const auto& note : loaded->forgiven) text += "\n\u2022 " + note;
        desktop::show_info_box(i18n::tr("Companion settings"), text);
    }
    // A Wayland session without XWayland has no X display for the popups: say so once rather
    // than failing at every track. Serving and scrobbling go on.
    if (auto popups = check_popup_display(); !popups) {
        desktop::show_error_box(i18n::tr("Popups"),
                                fmt::format(fmt::runtime(i18n::tr("Wrenlet Popup cannot show popups in this session: "
                                                                  "{}.\n\nIt keeps answering the browser extension and "
                                                                  "scrobbling.")),
                                            popups.error()));
    }

    PortWait starting_shown = PortWait::none;
    // What the lines say now, to say it again in another language.
    bool connected_shown = false;
    std::optional<LastfmRow> lastfm_shown;
    std::optional<ListenbrainzRow> listenbrainz_shown;
    const auto show_status = [&] {
        switch (starting_shown) {
            case PortWait::earlier_run: set_status_line(shell.tray, i18n::tr(status_starting)); return;
            case PortWait::reserved:
                set_status_line(shell.tray, fmt::format(fmt::runtime(i18n::tr(status_port_reserved)), server_options.port));
                return;
            case PortWait::other_user: set_status_line(shell.tray, i18n::tr(status_other_user)); return;
            case PortWait::none: break;
        }
        set_status_line(shell.tray, i18n::tr(connected_shown ? status_connected : status_not_detected));
    };
    const auto show_lastfm = [&] {
        if (lastfm_shown) {
            set_lastfm_line(shell.tray, lastfm_shown->shown ? std::optional(lastfm_row_text(*lastfm_shown)) : std::nullopt);
        }
    };
    const auto show_listenbrainz = [&] {
        if (listenbrainz_shown) set_listenbrainz_line(shell.tray, listenbrainz_row_text(*listenbrainz_shown));
    };
    for (;;) {
        if (auto ended = channel->take_server_end()) end_without_server(shell, *ended, server_options);
        if (auto waiting = channel->take_port_wait(); waiting && *waiting != starting_shown) {
            starting_shown = *waiting;
            connected_shown = false;
            show_status();
#if defined(_WIN32)
            // Said once: only an administrator can keep the port out of the reserved ranges.
            static bool reserved_told = false;
            if (*waiting == PortWait::reserved && !std::exchange(reserved_told, true)) {
                desktop::show_info_box(
                    "Wrenlet Popup",
                    fmt::format(fmt::runtime(i18n::tr(status_port_reserved)), server_options.port) + ".\n\n" +
                        fmt::format(fmt::runtime(i18n::tr("It tries again every 30 seconds. To keep the port for it, "
                                                          "stop the services that reserved it (Hyper-V, WSL, Docker), "
                                                          "then run as administrator:\n\n{}")),
                                    fmt::format("netsh int ipv4 add excludedportrange protocol=tcp startport={} "
                                                "numberofports=1",
                                                server_options.port)));
            }
#endif
        }
        const auto statuses = channel->take_all();
        if (!statuses.empty()) {
            starting_shown = PortWait::none;
            connected_shown = statuses.back();
            show_status();
        }
        if (auto row = channel->take_lastfm_row()) {
            lastfm_shown = *row;
            show_lastfm();
            // Switched off, Last.fm gets no request: no love either.
            shell.love.set_session_key(row->session_key && row->shown);
        }
        if (auto row = channel->take_listenbrainz_row()) {
            listenbrainz_shown = *row;
            show_listenbrainz();
        }
        if (channel->take_relabel()) {
            relabel_menu(shell.tray);
            show_status();
            show_lastfm();
            show_listenbrainz();
            set_autostart_label(shell.tray, shell.autostart);
            shell.love_shown.reset();  // said again below, in the new language
        }
        if (auto live = channel->take_live_track()) shell.love.set_live_track(std::move(*live));
        for (const auto& answer : channel->take_love_outcomes()) shell.love.outcome(answer.track, answer.loved);
        show_love_item(shell);
        for (const MenuId id : take_menu_events(shell.tray)) carry_out(shell, id);
        for (auto& request : channel->take_open_log_folder()) request.done->set_value(open_log_folder());
        if (channel->take_open_window()) open_window(shell);
        if (auto on = channel->take_do_not_disturb()) set_do_not_disturb_check(shell.tray, *on);
        for (auto& request : channel->take_autostart_requests()) {
            request.done->set_value(set_autostart_from_window(shell, request.on));
        }
        if (!desktop::wait_for_events()) {
            shell.tray.icon.reset();  // the icon goes with us, not when the shell next looks
            end_quietly(*send_gate);
        }
    }
}

}  // namespace wrenlet
