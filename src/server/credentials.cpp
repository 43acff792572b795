/*
 * Takes Last.fm credentials in from the browser extension and hands the held ones back out. An
 * import is parsed from JSON, checked for size and control characters, saved through the settings
 * writer, and then copied into the shared config and put to use as the session key. That order
 * matters: memory changes only after the save has succeeded, so a refused import leaves the
 * running credentials as they were. An export reads the shared config alone and gives out values
 * only when they suffice for a session or a sign-in.
 */
#include "server/credentials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "i18n/translate.hpp"
#include "scrobbling/lastfm_link.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

using ordered = nlohmann::ordered_json;

// The order is a contract with import_from, which reads the slots by position: f[3] is api_key and
// f[6] is session_key. A new name belongs at the end, or the indexes must move with it.
constexpr std::array<std::string_view, 7> import_fields = {"schema_version", "source",     "synced_at",  "api_key",
                                                           "api_secret",     "username",   "session_key"};

// Both API values and the session key are required, an absent username becomes an empty string,
// and the remaining fields stay optional. A required key may still be blank here;
// handle_companion_import catches that after trimming.
Result<CompanionImportLastfmRequest> import_from(const json::Value& value) {
    auto slots = json::record_fields(value, "CompanionImportLastfmRequest", import_fields);
    if (!slots) return fail(slots.error());
    const auto& f = *slots;
    CompanionImportLastfmRequest r;
    WRENLET_TRY_ASSIGN(r.schema_version, json::optional_u32(f[0]));
    WRENLET_TRY_ASSIGN(r.source, json::optional_text(f[1]));
    WRENLET_TRY_ASSIGN(r.synced_at, json::optional_i64(f[2]));
    WRENLET_TRY_ASSIGN(r.api_key, json::required_text(f[3], {value, "api_key"}));
    WRENLET_TRY_ASSIGN(r.api_secret, json::required_text(f[4], {value, "api_secret"}));
    WRENLET_TRY_ASSIGN(r.username, json::text_or(f[5], ""));
    WRENLET_TRY_ASSIGN(r.session_key, json::required_text(f[6], {value, "session_key"}));
    return r;
}

// The body carries the outcome twice, as ok and as imported, and the keys keep the order in which
// they are set here.
HttpAnswer import_answer(unsigned status, bool ok, const std::string& source, const std::string& username,
                         bool has_session_key) {
    ordered out = ordered::object();
    out["ok"] = ok;
    out["imported"] = ok;
    out["source"] = source;
    out["username"] = username;
    out["has_session_key"] = has_session_key;
    // Compact output. The replace handler puts a substitute character for invalid UTF-8, where the
    // default handler would throw.
    return {status, "application/json", out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace

BodyResult<CompanionImportLastfmRequest> read_companion_import(std::string_view body) {
    return read_json_body<CompanionImportLastfmRequest>(body, &import_from);
}

// Case and outer white space do not matter, so "HTTPS:" counts as a web page. The colon is part of
// the match: a scheme such as "chrome-extension:" gives false, and so does an empty origin.
bool is_web_page_origin(std::string_view origin) {
    std::string lower(text::trim(origin));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "null" || lower.starts_with("http:") || lower.starts_with("https:");
}

namespace {

// Last.fm's keys and session keys are 32 characters and its user names at most 15: far longer
// is no credential, and would grow config.json past what it reads back.
constexpr std::size_t max_credential_bytes = 256;

// Gives the message for the first unfit field, or nothing when all four fit. Empty values pass, as
// completeness is judged later.
std::optional<std::string> unfit_credential(const CompanionImportLastfmRequest& body) {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"api_key", &body.api_key}, {"api_secret", &body.api_secret}, {"username", &body.username},
        {"session_key", &body.session_key}};
    // The size is taken before trimming and the control characters after it: a 250-byte key with
    // ten spaces around it is 260 bytes and refused, while a short key ending in a line break
    // passes.
    for (const auto& [name, raw] : fields) {
        // White space around a value is trimmed before use (a line break after a key among it).
        const bool fits = raw->size() <= max_credential_bytes && !text::has_control_characters(text::trim(*raw));
        if (!fits) return fmt::format("{} must be at most {} bytes, without control characters", name, max_credential_bytes);
    }
    return std::nullopt;
}

}  // namespace

boost::asio::awaitable<HttpAnswer> handle_companion_import(SharedState state, CompanionImportLastfmRequest body) {
    if (auto unfit = unfit_credential(body)) co_return text_answer(400, *unfit);
    // Cleaned with a limit of 64 because it goes into both the log line and the answer.
    const std::string source = text::clean_field(body.source.value_or("unknown"), 64);
    const std::string api_key = text::trim(body.api_key);
    const std::string api_secret = text::trim(body.api_secret);
    const std::string session_key = text::trim(body.session_key);
    // Not const, unlike its neighbours: the save below may fill it from the stored settings, and
    // the shared config, the log and the answer then use that name.
    std::string username = text::trim(body.username);

    // Changed through the one writer, on the threads for blocking work (the keyring and the file
    // sync may take their time): only the Last.fm fields are touched, whatever else changed.
    const bool complete = !api_key.empty() && !api_secret.empty() && !session_key.empty();
    const std::int64_t now = state.clock->unix_seconds();
    // Captures the locals by reference, which holds because this coroutine awaits the offloaded
    // work and so keeps them alive until it is done.
    auto saving = [&]() {
        return change_app_config(
            [&](AppConfig& config) -> Result<void> {
                // An import without a username keeps the stored one. It runs before the
                // completeness check, so a refusal answer can carry that name too.
                if (username.empty()) username = text::trim(config.lastfm.username);
                // Refusing inside the change means an incomplete set is not applied; it comes back
                // as change_refused and is answered with 400.
                if (!complete) return fail("the credentials are incomplete");
                config.lastfm.api_key = api_key;
                config.lastfm.api_secret = api_secret;
                config.lastfm.username = username;
                config.lastfm.session_key = session_key;
                config.lastfm.synced_from_extension = true;
                return {};
            },
            now);
    };
    // The result has two layers: the outer error is a failure of the call itself, the inner one a
    // refusal with its reason. They are checked in that order below.
    auto caught = [&saving]() -> Result<std::expected<SettingChanged, SettingRefused>> { return saving(); };
    const auto outcome = co_await offload(std::move(caught));
    if (!outcome) {
        log::err("[COMPANION_IMPORT] save_app_config error: " + outcome.error());
        co_return import_answer(500, false, source, username, true);
    }
    const auto& saved = *outcome;
    if (!saved) {
        using Why = SettingRefused::Why;
        switch (saved.error().why) {
            // While the keyring is locked the stored secrets cannot be read: a save now would
            // write the new key beside secrets it could neither keep in step nor replace.
            case Why::keyring_locked:
                log::err("[COMPANION_IMPORT] refused while the keyring is locked: " + saved.error().text);
                co_return text_answer(503, "stored settings cannot be read while the keyring is locked; unlock it and "
                                           "send the credentials again (" + saved.error().text + ")");
            case Why::change_refused:
                co_return import_answer(400, false, source, username, false);
            case Why::failed:
                log::err("[COMPANION_IMPORT] save_app_config error: " + saved.error().text);
                co_return import_answer(500, false, source, username, true);
        }
    }
    // The save itself worked, so the import goes on; the user is only told where the unreadable
    // old file went.
    if (saved->kept_as) {
        state.popup_launcher(status_popup_request(
            StatusKind::Error, i18n::tr("Settings"),
            fmt::format(fmt::runtime(i18n::tr("Settings file could not be read; it was kept as {}")), *saved->kept_as)));
    }
    {
        // Set field by field so that the rest of the held config, such as the password, survives
        // the import.
        auto held = co_await state.lastfm_config->lock();
        held->api_key = api_key;
        held->api_secret = api_secret;
        held->username = username;
        held->session_key = session_key;
        held->synced_from_extension = true;
        report_lastfm_account(state, *held);
    }
    // Called after the config lock is released, so the two are not held together.
    co_await adopt_session_key(state, session_key);
    log::out(fmt::format("[COMPANION_IMPORT] source='{}' username='{}' session_key_imported=true", source, username));
    co_return import_answer(200, true, source, username, true);
}

boost::asio::awaitable<HttpAnswer> handle_companion_export(SharedState state) {
    const LastfmConfig held = *co_await state.lastfm_config->lock();
    const auto filled = [](const std::string& s) { return !text::is_blank(s); };
    // A key and secret with a session key are enough, and so are a key and secret with username
    // and password. A key, secret and username alone are not.
    const bool usable = filled(held.api_key) && filled(held.api_secret) &&
                        (filled(held.session_key) || (filled(held.username) && filled(held.password)));
    ordered out = ordered::object();
    out["ok"] = usable;
    out["source"] = "winapp";
    // An unusable set goes out as empty strings with status 404, so a half-filled config is not
    // passed on; synced_from_extension is reported either way.
    out["api_key"] = usable ? held.api_key : "";
    out["api_secret"] = usable ? held.api_secret : "";
    out["username"] = usable ? held.username : "";
    out["session_key"] = usable ? held.session_key : "";
    out["synced_from_extension"] = held.synced_from_extension;
    co_return HttpAnswer{usable ? 200u : 404u, "application/json",
                         out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace wrenlet
