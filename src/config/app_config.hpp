#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace wrenlet {

struct LastfmConfig {
    std::string api_key;
    std::string api_secret;
    std::string username;
    std::string password;
    std::string session_key;
    bool synced_from_extension = false;
    std::string auth_token;
    std::int64_t auth_token_requested_at = 0;

    bool operator==(const LastfmConfig&) const = default;
};

// The second target. An empty token leaves it off.
struct ListenbrainzConfig {
    std::string token;  // the user's token from listenbrainz.org settings; protected at rest
    bool operator==(const ListenbrainzConfig&) const = default;
};

// When a play counts: 30 seconds after it started (the default), or Last.fm's own rule, at
// half the track or four minutes, whichever comes first.
enum class ScrobblePoint { after_30s, half_or_4min };

struct AppConfig {
    LastfmConfig lastfm;
    bool launch_on_startup = false;
    // The proxy for Last.fm; empty: the system's settings. Kept protected when it holds a
    // password.
    std::string proxy;
    // Every popup silenced until the user switches it off in the tray menu.
    bool do_not_disturb = false;
    ListenbrainzConfig listenbrainz;
    ScrobblePoint scrobble_point = ScrobblePoint::after_30s;
    // "" follows the system, "en" and "ru" choose.
    std::string language;
    bool show_status_popups = true;      // popups about the extension's and the targets' state
    bool quiet_over_full_screen = true;  // no track popup over a full-screen window
    bool scrobble_to_lastfm = true;      // off: Last.fm gets no request and no play
    // Browser extensions besides the store's that may use the extension's routes (an unpacked or
    // self-built copy): their ids, 32 letters a to p each.
    std::vector<std::string> extension_ids{};

    bool operator==(const AppConfig&) const = default;
};

// The per-user folder "wrenlet_popup" that holds config.json. Not created here.
Result<std::filesystem::path> config_dir();

// The folder "wrenlet_popup" that holds this machine's plays (queues, delivery marks, history):
// on Windows in %LOCALAPPDATA%, which a roaming profile does not carry to other computers, so
// each computer keeps its own exactly-once record; elsewhere config_dir(). Not created here.
Result<std::filesystem::path> data_dir();

// Trims every text and fills a blank API key or secret with the built-in one.
LastfmConfig normalize_lastfm_config(const LastfmConfig& config);

// nullopt means there is no configuration file: the caller uses AppConfig{} and writes nothing.
// A configuration that is present is returned normalised. Protected values that cannot be
// opened are an error, whatever the reason.
Result<std::optional<AppConfig>> load_app_config();

// The configuration as far as it can be read now.
struct ConfigRead {
    std::optional<AppConfig> config;  // nullopt: no file
    // Set while protected values cannot be opened because the keyring is locked or does not
    // answer: those fields are left empty, and this is load_app_config's error text for it.
    std::optional<std::string> secrets_unavailable;
    // Settings of the wrong type, each used at its default meanwhile, in the user's words
    // ("`do_not_disturb` must be true or false (line 10)"); and keys the program does not know.
    std::vector<std::string> forgiven;
    std::vector<std::string> unknown_keys;
    // Protected values that do not open here (sealed for another account or computer: a reset
    // password, a profile copied to a new machine, a new keyring), by key. They read as empty,
    // so the user signs in again instead of the program stopping; keep_unopenable_aside() then
    // takes them out of the file.
    std::vector<std::string> unopenable;
};

// Keeps config.json byte for byte as config.json.unopenable-{now} and writes it again without
// the values that did not open (`read` is what read_app_config() gave). Returns the copy's name.
Result<std::string> keep_unopenable_aside(const ConfigRead& read, std::int64_t now_unix_seconds);

// The settings a writer changes, read under config_write_lock(). When config.json is there but
// its content cannot be read as settings (half-edited, damaged, not UTF-8), it is first kept
// beside itself, byte for byte, as config.json.unreadable-{now} (named in `kept_as`) and the
// change starts from the defaults; the file is never simply replaced. A file that cannot be
// read at all for now (no access, an I/O error) is an error, and nothing may be written.
struct ConfigForChange {
    AppConfig config;
    std::optional<std::string> kept_as;              // the unreadable file's new name
    std::optional<std::string> secrets_unavailable;  // as in ConfigRead
};
// `read` is what read_app_config() gave just before, under the same lock.
Result<ConfigForChange> config_for_change(Result<ConfigRead> read, std::int64_t now_unix_seconds);

// load_app_config that reads past a locked keyring, for the program's start (it runs without
// the stored credentials until the keyring opens) and for whoever must tell that case apart.
// A damaged protected value is still an error.
Result<ConfigRead> read_app_config();

// Writes the normalised configuration atomically, owner-only, secrets protected.
Result<void> save_app_config(const AppConfig& config);
// Moves on with every write of the settings file by this program: an open window reads the
// settings again when it moved (a switch in the tray, a sign-in, an import from the extension).
std::uint64_t settings_revision();

// The one way a setting is changed while the program runs (the window, the tray's switches, the
// extension's credential import): under config_write_lock(), the file is read again, `change`
// alters only what it was asked to (values others wrote meanwhile stay), and the result is
// saved. `change` may refuse with the reason: nothing is saved or moved then. Refused too while
// the keyring is locked, since the stored secrets could not be kept. A file that does not parse
// is read again for about a second (an editor may be halfway through writing it); one whose
// settings still cannot be read is kept aside before the save (its new name in `kept_as`, for
// the caller to tell the user), and the change starts from the settings this process last read
// or wrote, secrets included (the defaults when it has none). Should the file change while the
// change is made (a hand edit), the change is made again on the file as it is then.
struct SettingChanged {
    AppConfig config;  // as saved
    std::optional<std::string> kept_as;
};
struct SettingRefused {
    enum class Why { keyring_locked, change_refused, failed };
    Why why = Why::failed;
    std::string text;
};
std::expected<SettingChanged, SettingRefused> change_app_config(
    const std::function<Result<void>(AppConfig&)>& change, std::int64_t now_unix_seconds);

// Rewrites config.json once when its proxy holds a password, or its ListenBrainz token stands,
// in plain text (as the user wrote them), so that they are kept protected like the other
// credentials from then on. Nothing to do is success.
Result<void> protect_plain_settings();

// Held by anyone who loads, changes and saves the file so that two writers never interleave
// (the tray's autostart toggle and the credential import). save_app_config takes it itself;
// it is recursive so a caller may hold it around a whole load-modify-save.
std::recursive_mutex& config_write_lock();

// The exact text written to config.json for an already normalised configuration whose
// secrets are already in their stored form.
std::string serialize_app_config(const AppConfig& config);

// What parse_app_config could not use but went on without.
struct ParseNotes {
    std::vector<std::string> forgiven;
    std::vector<std::string> unknown_keys;
};

// Reads the file's text into a configuration, secrets left exactly as stored. The keys every
// version had are strict; a later setting of the wrong type takes its default and is noted.
Result<AppConfig> parse_app_config(std::string_view text, ParseNotes* notes = nullptr);

std::string_view scrobble_point_name(ScrobblePoint point);

// Whether `id` is a browser extension's id (32 letters from a to p).
bool is_extension_id(std::string_view id);
// The id of the store's extension, read off this build's store page address ("" if none is there).
std::string store_extension_id();

}  // namespace wrenlet
