#include "config/app_config.hpp"

#include <atomic>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "config/proxy_setting.hpp"
#include "config/secrets.hpp"
#include "util/clock.hpp"
#include "util/file_ops.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr std::string_view app_folder = "wrenlet_popup";
// A real config.json is well under a kilobyte; a huge file at its place is refused unread.
constexpr std::uint64_t max_config_bytes = 1u << 20;

std::optional<std::filesystem::path> env_path(const char* name) { return fs::environment_path(name); }

// The fields that hold credentials; they are protected at rest.
struct SecretField {
    // Passed to both protect and unprotect, and quoted in errors; a renamed entry would no longer
    // match values stored under the old name.
    std::string_view name;
    // A pointer to member lets one loop reach the same field in different objects, as
    // save_app_config does with the new and the stored settings.
    std::string LastfmConfig::*member;
};
// Reading and saving both loop over this table, so a credential added here is handled on both
// sides.
constexpr std::array<SecretField, 4> secret_fields = {{
    {"api_secret", &LastfmConfig::api_secret},
    {"password", &LastfmConfig::password},
    {"session_key", &LastfmConfig::session_key},
    {"auth_token", &LastfmConfig::auth_token},
}};

constexpr std::array<std::string_view, 11> app_fields = {
    "lastfm",         "launch_on_startup", "proxy",              "do_not_disturb",         "listenbrainz",
    "scrobble_point", "language",          "show_status_popups", "quiet_over_full_screen", "scrobble_to_lastfm",
    "extension_ids"};
constexpr std::array<std::string_view, 1> listenbrainz_fields = {"token"};
// The name the token is protected under: bound to it, so it cannot be swapped with another.
constexpr std::string_view token_secret = "listenbrainz_token";
// Same order as f[0] to f[7] in lastfm_from; moving a name here without moving its index there
// would mix up fields.
constexpr std::array<std::string_view, 8> lastfm_fields = {
    "api_key",    "api_secret",           "username",   "password",
    "session_key", "synced_from_extension", "auth_token", "auth_token_requested_at"};

// The first four fields are required and the other four fall back to defaults, so a file without a
// username is refused whole while one without a session key still loads.
Result<LastfmConfig> lastfm_from(const json::Value& value) {
    auto slots = json::record_fields(value, "LastfmConfig", lastfm_fields);
    if (!slots) return fail(slots.error());
    const auto& f = *slots;
    LastfmConfig c;
    WRENLET_TRY_ASSIGN(c.api_key, json::required_text(f[0], {value, "api_key"}));
    WRENLET_TRY_ASSIGN(c.api_secret, json::required_text(f[1], {value, "api_secret"}));
    WRENLET_TRY_ASSIGN(c.username, json::required_text(f[2], {value, "username"}));
    WRENLET_TRY_ASSIGN(c.password, json::required_text(f[3], {value, "password"}));
    WRENLET_TRY_ASSIGN(c.session_key, json::text_or(f[4], ""));
    WRENLET_TRY_ASSIGN(c.synced_from_extension, json::bool_or(f[5], false));
    WRENLET_TRY_ASSIGN(c.auth_token, json::text_or(f[6], ""));
    WRENLET_TRY_ASSIGN(c.auth_token_requested_at, json::i64_or(f[7], 0));
    return c;
}

}  // namespace

// Picks the folder without creating it; the first usable base wins.
Result<std::filesystem::path> config_dir() {
    for (const char* name : {"APPDATA", "LOCALAPPDATA"}) {
        // Asked on every system, so with APPDATA=/tmp/x even a Linux run uses
        // /tmp/x/wrenlet_popup, ahead of the XDG folder and the home directory.
        if (auto base = env_path(name)) return *base / app_folder;
    }
#if !defined(_WIN32)
    // The XDG base directory for settings, when the desktop defines one or a home exists.
    if (auto xdg = env_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return *xdg / app_folder;
    // A relative path is passed over, since its meaning would change with the working directory.
    if (auto home = env_path("HOME"); home && home->is_absolute()) {
        return *home / ".config" / app_folder;
    }
#endif
    // Last resort: a folder next to the executable.
    auto exe = fs::current_exe();
    if (!exe) return fail("current_exe error: " + exe.error());
    if (!exe->has_parent_path()) return fail("cannot resolve executable directory");
    return exe->parent_path() / app_folder;
}

Result<std::filesystem::path> data_dir() {
#if defined(_WIN32)
    if (auto local = env_path("LOCALAPPDATA")) return *local / app_folder;
#endif
    return config_dir();
}

// Used on reading and on saving alike. Because of the latter, a blank API key or secret is
// replaced by the build's own value before the file is written.
LastfmConfig normalize_lastfm_config(const LastfmConfig& config) {
    LastfmConfig out = config;
    for (std::string* field : {&out.api_key, &out.api_secret, &out.username, &out.password,
                               &out.session_key, &out.auth_token}) {
        *field = text::trim(*field);
    }
    // Tested after the trimming, so a key of spaces alone counts as empty.
    if (out.api_key.empty()) out.api_key = build::lastfm_api_key;
    if (out.api_secret.empty()) out.api_secret = build::lastfm_api_secret;
    return out;
}

std::string_view scrobble_point_name(ScrobblePoint point) {
    return point == ScrobblePoint::half_or_4min ? "half_or_4min" : "30s";
}

bool is_extension_id(std::string_view id) {
    return id.size() == 32 && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

std::string store_extension_id() {
    // The store page's address ends in the id: …/detail/{name}/{id}?…
    std::string_view page = build::extension_store_page;
    page = page.substr(0, page.find_first_of("?#"));
    while (page.ends_with('/')) page.remove_suffix(1);
    const std::string_view last = page.substr(page.rfind('/') + 1);
    return is_extension_id(last) ? std::string(last) : std::string();
}

namespace {

// The settings added after the first version forgive a hand-edited mistake: a value of the
// wrong type is noted with its line and the setting keeps its default, rather than the program
// refusing to start over one switch.
class Forgiving {
  public:
    explicit Forgiving(ParseNotes* notes) : notes_(notes) {}

    bool flag(const json::Value* v, std::string_view key, bool fallback) {
        if (!v) return fallback;
        if (v->kind == json::Value::Kind::Bool) return v->boolean;
        note(*v, fmt::format("`{}` must be true or false", key));
        return fallback;
    }
    std::string text(const json::Value* v, std::string_view key) {
        if (!v) return {};
        if (v->kind == json::Value::Kind::String) return v->text;
        note(*v, fmt::format("`{}` must be text in double quotes", key));
        return {};
    }
    // One of `names`, else the first.
    std::size_t choice(const json::Value* v, std::string_view key, std::span<const std::string_view> names) {
        if (!v) return 0;
        if (v->kind == json::Value::Kind::String) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (v->text == names[i]) return i;
            }
        }
        std::string listed;
        for (std::size_t i = 0; i < names.size(); ++i) {
            listed += fmt::format("{}\"{}\"", i == 0 ? "" : i + 1 == names.size() ? " or " : ", ", names[i]);
        }
        note(*v, fmt::format("`{}` must be {}", key, listed));
        return 0;
    }
    // A list of extension ids; the whole list is dropped (and noted) when any entry is not one.
    std::vector<std::string> extension_ids(const json::Value* v) {
        if (!v || v->is_null()) return {};
        std::vector<std::string> ids;
        const bool list = v->kind == json::Value::Kind::Array && v->items.size() <= 64;
        for (const auto& item : list ? v->items : std::vector<json::Value>{}) {
            if (item.kind != json::Value::Kind::String || !is_extension_id(text::trim(item.text))) {
                ids.clear();
                break;
            }
            ids.push_back(text::trim(item.text));
        }
        if (!list || (ids.empty() && !v->items.empty())) {
            note(*v, "`extension_ids` must be a list of extension ids (32 letters from a to p each)");
            return {};
        }
        return ids;
    }
    void note(const json::Value& v, std::string text) {
        if (notes_) notes_->forgiven.push_back(fmt::format("{} (line {})", text, v.key.line));
    }
    void unknown(const json::Value& object, std::span<const std::string_view> known, std::string_view prefix) {
        if (!notes_ || object.kind != json::Value::Kind::Object) return;
        for (const auto& [key, value] : object.members) {
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                notes_->unknown_keys.push_back(std::string(prefix) + key);
            }
        }
    }

  private:
    ParseNotes* notes_;
};

constexpr std::array<std::string_view, 2> scrobble_point_names = {"30s", "half_or_4min"};
constexpr std::array<std::string_view, 3> language_names = {"", "en", "ru"};

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text, ParseNotes* notes) {
    auto parsed = json::parse(text, json::Quoting::none);
    if (!parsed) return fail(parsed.error());
    auto slots = json::record_fields(*parsed, "AppConfig", app_fields);
    if (!slots) return fail(slots.error());
    const auto& f = *slots;
    Forgiving forgiving(notes);
    forgiving.unknown(*parsed, app_fields, "");
    AppConfig config;
    if (f[0] == nullptr) return fail(json::missing_field({*parsed, "lastfm"}));
    WRENLET_TRY_ASSIGN(config.lastfm, lastfm_from(*f[0]));
    WRENLET_TRY_ASSIGN(config.launch_on_startup, json::bool_or(f[1], false));
    config.proxy = forgiving.text(f[2], "proxy");
    config.do_not_disturb = forgiving.flag(f[3], "do_not_disturb", false);
    if (f[4] != nullptr && !f[4]->is_null()) {
        auto token_slot = json::record_fields(*f[4], "ListenbrainzConfig", listenbrainz_fields);
        if (!token_slot) {
            forgiving.note(*f[4], "`listenbrainz` must be an object such as {\"token\": \"…\"}");
        } else {
            forgiving.unknown(*f[4], listenbrainz_fields, "listenbrainz.");
            config.listenbrainz.token = forgiving.text((*token_slot)[0], "listenbrainz.token");
        }
    }
    config.scrobble_point = static_cast<ScrobblePoint>(forgiving.choice(f[5], "scrobble_point", scrobble_point_names));
    config.language = std::string(language_names[forgiving.choice(f[6], "language", language_names)]);
    config.show_status_popups = forgiving.flag(f[7], "show_status_popups", true);
    config.quiet_over_full_screen = forgiving.flag(f[8], "quiet_over_full_screen", true);
    config.scrobble_to_lastfm = forgiving.flag(f[9], "scrobble_to_lastfm", true);
    config.extension_ids = forgiving.extension_ids(f[10]);
    return config;
}

std::string serialize_app_config(const AppConfig& config) {
    const LastfmConfig& l = config.lastfm;
    nlohmann::ordered_json lastfm = {
        {"api_key", l.api_key},
        {"api_secret", l.api_secret},
        {"username", l.username},
        {"password", l.password},
        {"session_key", l.session_key},
        {"synced_from_extension", l.synced_from_extension},
        {"auth_token", l.auth_token},
        {"auth_token_requested_at", l.auth_token_requested_at},
    };
    nlohmann::ordered_json root = {{"lastfm", std::move(lastfm)},
                                   {"launch_on_startup", config.launch_on_startup},
                                   {"proxy", config.proxy},
                                   {"do_not_disturb", config.do_not_disturb},
                                   {"listenbrainz", {{"token", config.listenbrainz.token}}},
                                   {"scrobble_point", scrobble_point_name(config.scrobble_point)},
                                   {"language", config.language},
                                   {"show_status_popups", config.show_status_popups},
                                   {"quiet_over_full_screen", config.quiet_over_full_screen},
                                   {"scrobble_to_lastfm", config.scrobble_to_lastfm}};
    // Written only when the user listed some: most files never need the key.
    if (!config.extension_ids.empty()) root["extension_ids"] = config.extension_ids;
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Whether a read error is about the file's content (it can be set aside) rather than about
// reaching it. The content's errors are the parse and secret errors, and text that is not UTF-8.
bool content_unreadable(const std::string& error) {
    // Matches the wording of read_app_config's messages, so the two must change together. The
    // UTF-8 error starts with "config read error" like the access errors do, which is why it is
    // recognised by its ending.
    return error.starts_with("config parse error") || error.starts_with("config secret error") ||
           error.ends_with("stream did not contain valid UTF-8");
}

}  // namespace

// Gives a caller settings it may change and save. A missing file yields defaults, and unreadable
// content is moved aside and yields defaults plus the new name; an unavailable secret store is
// passed on with the settings that could be read.
Result<ConfigForChange> config_for_change(Result<ConfigRead> read, std::int64_t now_unix_seconds) {
    if (read) return ConfigForChange{read->config.value_or(AppConfig{}), std::nullopt, read->secrets_unavailable};
    // A file that could not be reached may be perfectly good, so it stays where it is and the
    // error is returned.
    if (!content_unreadable(read.error())) return fail(read.error());
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    const auto path = *dir / "config.json";
    const std::string name = fmt::format("config.json.unreadable-{}", now_unix_seconds);
    // If the move fails no defaults are handed out: saving them would overwrite the file that is
    // still in place.
    if (auto moved = fs::replace_file(path, *dir / name); !moved) {
        return fail(fmt::format("{}; keeping it aside failed ({}): {}", read.error(), name, moved.error()));
    }
    log::err(fmt::format("[CONFIG] settings file could not be read, kept as {}: {}", name, read.error()));
    return ConfigForChange{AppConfig{}, name, std::nullopt};
}

namespace {
void remember_good(const AppConfig& config);
}  // namespace

Result<ConfigRead> read_app_config() {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    const std::filesystem::path path = *dir / "config.json";
    // Only "not found" means there is no file: a file we cannot look at now (no access, an I/O
    // error) is not absent, and defaults saved in its place would replace the user's settings.
    auto there = fs::target_exists(path);
    if (!there) return fail(fmt::format("config read error ({}): {}", fs::path_to_utf8(path), there.error()));
    if (!*there) return ConfigRead{};

    auto bytes = fs::read_file(path, max_config_bytes);
    if (!bytes) return fail(fmt::format("config read error ({}): {}", fs::path_to_utf8(path), bytes.error()));
    if (!text::is_valid_utf8(*bytes)) {
        return fail(fmt::format("config read error ({}): stream did not contain valid UTF-8",
                                fs::path_to_utf8(path)));
    }
    ParseNotes notes;
    auto config = parse_app_config(*bytes, &notes);
    if (!config) return fail(fmt::format("config parse error ({}): {}", fs::path_to_utf8(path), config.error()));

    ConfigRead read;
    read.forgiven = std::move(notes.forgiven);
    read.unknown_keys = std::move(notes.unknown_keys);
    // A value that opens is used; one that cannot be opened for now (a locked keyring) is left
    // empty until it can; one that does not open here at all is a sign-in to redo.
    const auto open = [&](std::string_view key, std::string_view shown, std::string& value) {
        auto plain = secrets::unprotect(key, value);
        if (plain) {
            value = std::move(*plain);
            return;
        }
        if (plain.error().unavailable) {
            if (!read.secrets_unavailable) {
                read.secrets_unavailable = fmt::format("config secret error ({}): `{}` cannot be read: {}",
                                                       fs::path_to_utf8(path), shown, plain.error().text);
            }
        } else {
            log::err(fmt::format("[CONFIG] `{}` does not open with this user's key ({}): it has to be given again",
                                 shown, plain.error().text));
            read.unopenable.push_back(std::string(shown));
        }
        value.clear();
    };
    for (const auto& field : secret_fields) open(field.name, field.name, config->lastfm.*field.member);
    open("proxy", "proxy", config->proxy);
    open(token_secret, "listenbrainz.token", config->listenbrainz.token);
    config->listenbrainz.token = text::trim(config->listenbrainz.token);
    auto proxy = check_proxy_setting(config->proxy);
    if (!proxy) return fail(fmt::format("config parse error ({}): {}", fs::path_to_utf8(path), proxy.error()));
    if (auto here = check_proxy_kind_here(*proxy); !here) {
        return fail(fmt::format("config parse error ({}): {}", fs::path_to_utf8(path), here.error()));
    }
    config->proxy = std::move(*proxy);
    config->lastfm = normalize_lastfm_config(config->lastfm);
    read.config = std::move(*config);
    if (!read.secrets_unavailable) remember_good(*read.config);
    return read;
}

Result<std::string> keep_unopenable_aside(const ConfigRead& read, std::int64_t now_unix_seconds) {
    if (read.unopenable.empty() || !read.config) return fail("nothing to keep aside");
    std::lock_guard guard(config_write_lock());
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    const std::string name = fmt::format("config.json.unopenable-{}", now_unix_seconds);
    auto bytes = fs::read_file(*dir / "config.json", max_config_bytes);
    if (!bytes) return fail(bytes.error());
    if (auto kept = fs::write_file_synced(*dir / name, *bytes, true); !kept) return fail(kept.error());
    if (auto saved = save_app_config(*read.config); !saved) return fail(saved.error());
    return name;
}

// The strict variant: one unavailable secret makes it fail, so a result with settings has no field
// blanked for that reason. An empty result means there is no file.
Result<std::optional<AppConfig>> load_app_config() {
    auto read = read_app_config();
    if (!read) return fail(read.error());
    if (read->secrets_unavailable) return fail(*read->secrets_unavailable);
    return std::move(read->config);
}

// Recursive because protect_plain_settings holds it while calling save_app_config, which locks it
// again; a plain mutex would deadlock there. It orders threads of this process only.
std::recursive_mutex& config_write_lock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace {
std::atomic<std::uint64_t>& settings_revision_counter() {
    static std::atomic<std::uint64_t> revision{0};
    return revision;
}
}  // namespace

Result<void> save_app_config(const AppConfig& config) {
    std::lock_guard guard(config_write_lock());
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    if (auto made = fs::create_private_directories(*dir); !made) {
        return fail(fmt::format("config dir create error ({}): {}", dir->string(), made.error()));
    }
    const std::filesystem::path path = *dir / "config.json";

    // The secrets as the file holds them now: while the keyring cannot be reached they are kept
    // as stored instead of being lost.
    LastfmConfig current;
    std::string current_token;
    if (auto bytes = fs::read_file(path, max_config_bytes); bytes && text::is_valid_utf8(*bytes)) {
        if (auto parsed = parse_app_config(*bytes)) {
            current = parsed->lastfm;
            current_token = parsed->listenbrainz.token;
        }
    }
    AppConfig stored{normalize_lastfm_config(config.lastfm), config.launch_on_startup, text::trim(config.proxy),
                     config.do_not_disturb, ListenbrainzConfig{text::trim(config.listenbrainz.token)},
                     config.scrobble_point, config.language, config.show_status_popups,
                     config.quiet_over_full_screen, config.scrobble_to_lastfm, config.extension_ids};
    if (auto sealed = secrets::protect(token_secret, stored.listenbrainz.token, current_token); !sealed) {
        return fail("config serialize error: " + sealed.error());
    } else {
        stored.listenbrainz.token = std::move(*sealed);
    }
    // A proxy with a password is a credential; one without stays readable as the user wrote it.
    if (proxy_has_credentials(stored.proxy)) {
        std::string current_proxy;
        if (auto bytes = fs::read_file(path, max_config_bytes); bytes && text::is_valid_utf8(*bytes)) {
            if (auto parsed = parse_app_config(*bytes)) current_proxy = parsed->proxy;
        }
        auto sealed = secrets::protect("proxy", stored.proxy, current_proxy);
        if (!sealed) return fail("config serialize error: " + sealed.error());
        stored.proxy = std::move(*sealed);
    }
    for (const auto& field : secret_fields) {
        auto sealed = secrets::protect(field.name, stored.lastfm.*field.member, current.*field.member);
        if (!sealed) return fail("config serialize error: " + sealed.error());
        stored.lastfm.*field.member = std::move(*sealed);
    }
    const std::string text = serialize_app_config(stored);

    const auto write_error = [&](const std::string& error) {
        return fail(fmt::format("config write error ({}): {}", fs::path_to_utf8(path), error));
    };
    const std::filesystem::path temp =
        *dir / fmt::format("config.json.tmp.{}.{}", fs::process_id(), system_clock()->unix_millis());
    if (auto replaced = fs::replace_file_atomically(path, temp, text, true); !replaced) {
        return write_error(replaced.error());
    }
    settings_revision_counter().fetch_add(1);
    return {};
}

std::uint64_t settings_revision() { return settings_revision_counter().load(); }

namespace {

// The file's bytes as they are now (empty when it cannot be read), to notice an edit made by
// hand between our read and our write.
std::string config_bytes_now() {
    auto dir = config_dir();
    if (!dir) return {};
    return fs::read_file(*dir / "config.json", max_config_bytes).value_or(std::string());
}

// The settings this process last read whole from the file or wrote to it, secrets included:
// what a file that must start over begins from, so the user's sign-in is not lost with it.
// Kept with the folder it came from, which tests (and only tests) change while running.
std::mutex last_good_mutex;
std::optional<std::pair<std::filesystem::path, AppConfig>> last_good_config;

void remember_good(const AppConfig& config) {
    auto dir = config_dir();
    if (!dir) return;
    std::lock_guard lock(last_good_mutex);
    last_good_config.emplace(*dir, config);
}

std::optional<AppConfig> last_good() {
    auto dir = config_dir();
    std::lock_guard lock(last_good_mutex);
    if (!dir || !last_good_config || last_good_config->first != *dir) return std::nullopt;
    return last_good_config->second;
}

// An editor that truncates the file and then writes it leaves a moment in which it is empty or
// half there: a file that does not parse is read again for about a second before it counts as
// damaged.
Result<ConfigRead> read_app_config_settled() {
    auto read = read_app_config();
    for (int again = 0; again < 5 && !read && content_unreadable(read.error()); ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        read = read_app_config();
    }
    return read;
}

}  // namespace

std::expected<SettingChanged, SettingRefused> change_app_config(
    const std::function<Result<void>(AppConfig&)>& change, std::int64_t now_unix_seconds) {
    using Why = SettingRefused::Why;
    std::lock_guard writing(config_write_lock());
    // A hand edit landing between the read and the write would be overwritten: the file is
    // looked at again just before the write, and the change made anew on what it says now.
    for (int attempt = 0;; ++attempt) {
        const std::string before = config_bytes_now();
        auto read = read_app_config_settled();
        if (read && read->secrets_unavailable) {
            return std::unexpected(SettingRefused{Why::keyring_locked, *read->secrets_unavailable});
        }
        if (!read && !content_unreadable(read.error())) return std::unexpected(SettingRefused{Why::failed, read.error()});
        // A file that must start over keeps the settings in use, secrets first, not defaults.
        AppConfig config = read ? read->config.value_or(AppConfig{}) : last_good().value_or(AppConfig{});
        // The change is tried first: a refused change moves nothing aside and writes nothing.
        if (auto changed = change(config); !changed) {
            return std::unexpected(SettingRefused{Why::change_refused, changed.error()});
        }
        if (attempt < 3 && config_bytes_now() != before) continue;
        std::optional<std::string> kept_as;
        if (!read) {
            auto kept = config_for_change(std::move(read), now_unix_seconds);
            if (!kept) return std::unexpected(SettingRefused{Why::failed, kept.error()});
            kept_as = kept->kept_as;
        }
        if (auto saved = save_app_config(config); !saved) {
            return std::unexpected(SettingRefused{Why::failed, saved.error()});
        }
        remember_good(config);
        return SettingChanged{std::move(config), std::move(kept_as)};
    }
}

// Rewrites the file when it holds a proxy password or a ListenBrainz token in plain form. A file
// that is missing or cannot be parsed counts as nothing to do and is left to the normal read to
// report.
Result<void> protect_plain_settings() {
    std::lock_guard guard(config_write_lock());
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    auto bytes = fs::read_file(*dir / "config.json", max_config_bytes);
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    // Parsed raw on purpose: read_app_config would return plain values either way and hide which
    // ones are stored unprotected.
    auto raw = parse_app_config(*bytes);
    if (!raw) return {};
    // A proxy without credentials does not count, since save_app_config stores it in plain form
    // anyway; counting it would cause a rewrite on every call.
    const bool plain_proxy =
        !raw->proxy.empty() && !secrets::is_protected(raw->proxy) && proxy_has_credentials(raw->proxy);
    const bool plain_token =
        !text::is_blank(raw->listenbrainz.token) && !secrets::is_protected(raw->listenbrainz.token);
    if (!plain_proxy && !plain_token) return {};
    // The strict load matters here: with the secret store out of reach it fails, so blanked
    // secrets are not saved over the stored ones.
    auto loaded = load_app_config();
    if (!loaded) return fail(loaded.error());
    // The file is read a second time by the load, and may have gone since the first.
    if (!*loaded) return {};
    return save_app_config(**loaded);
}

}  // namespace wrenlet
