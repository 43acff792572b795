/*
 * Turns request bodies into track and ping records, and answers into JSON text. A body goes
 * through read_json_body to a converter, which picks the fields out by their position in a name
 * table. A track is also cut to the storage limits before it is returned, while a ping is returned
 * as converted. The health answer is built in two places that must agree: by hand for its own
 * request, and through put_health as the first part of the ping answer.
 */
#include "server/records.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace wrenlet {
namespace {

using ordered = nlohmann::ordered_json;

// An indent of -1 keeps the answer on one line. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw.
std::string compact(const ordered& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The ordered object writes its keys in the order they are assigned here. A key, its place or the
// version changed here must be changed in the handwritten health answer too.
void put_health(ordered& out, const HealthResponse& r) {
    out["ok"] = true;
    out["app"] = "wrenlet_popup";
    out["version"] = "0.1.2";
    out["extension_connected"] = r.extension_connected;
    out["extension_last_seen_at"] = r.extension_last_seen_at ? ordered(*r.extension_last_seen_at) : ordered(nullptr);
}

// The order is a contract with incoming_track_from, which reads the slots by index: artist is 11,
// duration 15. A name put in the middle shifts every index after it.
constexpr std::array<std::string_view, 16> track_fields = {
    "schema_version", "client_name", "client_version",  "event_type", "event_id", "sent_at",
    "page_url",       "page_ts",     "reason",          "started_at", "scrobble_due_at",
    "artist",         "track",       "album",           "cover_url",  "duration"};

// Read by index in extension_ping_from, from schema_version at 0 to delivery_owner at 8.
constexpr std::array<std::string_view, 9> ping_fields = {
    "schema_version",  "client_name", "client_version", "sent_at",       "yandex_tab_open",
    "metadata_active", "reload_likely_needed", "popup_only", "delivery_owner"};

}  // namespace

// Asked for several times a minute by the extension, and the cheapest answer to make: written
// directly, with the same keys in the same order as every other answer that carries them.
std::string to_json(const HealthResponse& response) {
    // Only a truth value, a number or null is put between the fixed pieces, so nothing needs
    // escaping.
    std::string out = R"({"ok":true,"app":"wrenlet_popup","version":"0.1.2","extension_connected":)";
    out += response.extension_connected ? "true" : "false";
    out += R"(,"extension_last_seen_at":)";
    out += response.extension_last_seen_at ? std::to_string(*response.extension_last_seen_at) : "null";
    out += '}';
    return out;
}

std::string to_json(const PingResponse& response) {
    ordered out = ordered::object();
    put_health(out, response.health);
    out["popup_only_supported"] = true;
    return compact(out);
}

std::string to_json(const TrackResponse& response) {
    ordered out = ordered::object();
    out["ok"] = true;
    out["accepted"] = true;
    out["new_track"] = response.new_track;
    return compact(out);
}

// Parameters are cut off and case is ignored: "Application/JSON; charset=utf-8" is reduced to
// "application/json" and accepted. Without a semicolon, find gives npos and substr keeps the whole
// text.
bool is_json_content_type(std::string_view content_type) {
    std::string essence(content_type.substr(0, content_type.find(';')));
    essence = text::trim(essence);
    std::transform(essence.begin(), essence.end(), essence.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto slash = essence.find('/');
    if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
    const std::string_view subtype = std::string_view(essence).substr(slash + 1);
    // The size check turns away a bare "+json", which is exactly 5 characters long; "ld+json" has
    // 7 and passes.
    return subtype == "json" || (subtype.ends_with("+json") && subtype.size() > 5);
}

BodyRejection missing_json_content_type() {
    return {415, "Expected request with `Content-Type: application/json`"};
}

BodyRejection body_too_large() {
    return {413, "Failed to buffer the request body: length limit exceeded"};
}

BodyRejection body_read_failed(std::string_view error) {
    return {400, "Failed to buffer the request body: " + std::string(error)};
}

namespace {

// A label that is absent stays absent; one that is present is cleaned and held to max_label_chars.
void fit_label(std::optional<std::string>& label) {
    if (label) label = text::clean_field(*label, max_label_chars);
}

// An address is usable whole or not at all: cut, it would name another resource.
void fit_address(std::optional<std::string>& address) {
    if (!address) return;
    // Five characters are the length of "data:", and substr copes with a shorter address. Case
    // does not matter, so "DATA:image/png" is dropped as well.
    const std::string_view scheme = std::string_view(*address).substr(0, 5);
    if (address->size() > max_address_bytes || text::has_control_characters(*address) ||
        text::equals_ignoring_ascii_case(scheme, "data:")) {
        address.reset();
    }
}

}  // namespace

// Works in place and refuses nothing: names and labels are cleaned to their limits, while an
// unusable address or a duration out of range is removed, leaving the rest of the track intact. A
// duration of exactly 0 or max_duration_seconds is kept.
void fit_for_storage(IncomingTrack& t) {
    t.artist = text::clean_field(t.artist, max_name_chars);
    t.track = text::clean_field(t.track, max_name_chars);
    if (t.album) t.album = text::clean_field(*t.album, max_name_chars);
    fit_label(t.client_name);
    fit_label(t.client_version);
    fit_label(t.event_type);
    fit_label(t.event_id);
    fit_label(t.reason);
    fit_address(t.cover_url);
    fit_address(t.page_url);
    // NaN fails both comparisons.
    if (t.duration && !(*t.duration >= 0 && *t.duration <= max_duration_seconds)) t.duration.reset();
}

// Each index must match the place of its name in track_fields. Artist and track are the only
// required fields. The fitting comes last, once every field has been converted, so callers get a
// track already within the limits.
Result<IncomingTrack> incoming_track_from(const json::Value& value) {
    auto slots = json::record_fields(value, "IncomingTrack", track_fields);
    if (!slots) return fail(slots.error());
    const auto& f = *slots;
    IncomingTrack t;
    WRENLET_TRY_ASSIGN(t.schema_version, json::optional_u32(f[0]));
    WRENLET_TRY_ASSIGN(t.client_name, json::optional_text(f[1]));
    WRENLET_TRY_ASSIGN(t.client_version, json::optional_text(f[2]));
    WRENLET_TRY_ASSIGN(t.event_type, json::optional_text(f[3]));
    WRENLET_TRY_ASSIGN(t.event_id, json::optional_text(f[4]));
    WRENLET_TRY_ASSIGN(t.sent_at, json::optional_i64(f[5]));
    WRENLET_TRY_ASSIGN(t.page_url, json::optional_text(f[6]));
    WRENLET_TRY_ASSIGN(t.page_ts, json::optional_i64(f[7]));
    WRENLET_TRY_ASSIGN(t.reason, json::optional_text(f[8]));
    WRENLET_TRY_ASSIGN(t.started_at, json::optional_i64(f[9]));
    WRENLET_TRY_ASSIGN(t.scrobble_due_at, json::optional_i64(f[10]));
    WRENLET_TRY_ASSIGN(t.artist, json::required_text(f[11], {value, "artist"}));
    WRENLET_TRY_ASSIGN(t.track, json::required_text(f[12], {value, "track"}));
    WRENLET_TRY_ASSIGN(t.album, json::optional_text(f[13]));
    WRENLET_TRY_ASSIGN(t.cover_url, json::optional_text(f[14]));
    WRENLET_TRY_ASSIGN(t.duration, json::optional_f64(f[15]));
    fit_for_storage(t);
    return t;
}

// Every field is optional, and the texts are not held to the label limits that a track's are.
Result<ExtensionPingRequest> extension_ping_from(const json::Value& value) {
    auto slots = json::record_fields(value, "ExtensionPingRequest", ping_fields);
    if (!slots) return fail(slots.error());
    const auto& f = *slots;
    ExtensionPingRequest p;
    WRENLET_TRY_ASSIGN(p.schema_version, json::optional_u32(f[0]));
    WRENLET_TRY_ASSIGN(p.client_name, json::optional_text(f[1]));
    WRENLET_TRY_ASSIGN(p.client_version, json::optional_text(f[2]));
    WRENLET_TRY_ASSIGN(p.sent_at, json::optional_i64(f[3]));
    WRENLET_TRY_ASSIGN(p.yandex_tab_open, json::optional_bool(f[4]));
    WRENLET_TRY_ASSIGN(p.metadata_active, json::optional_bool(f[5]));
    WRENLET_TRY_ASSIGN(p.reload_likely_needed, json::optional_bool(f[6]));
    WRENLET_TRY_ASSIGN(p.popup_only, json::optional_bool(f[7]));
    WRENLET_TRY_ASSIGN(p.delivery_owner, json::optional_text(f[8]));
    return p;
}

BodyResult<IncomingTrack> read_incoming_track(std::string_view body) {
    return read_json_body<IncomingTrack>(body, &incoming_track_from);
}

BodyResult<ExtensionPingRequest> read_extension_ping(std::string_view body) {
    return read_json_body<ExtensionPingRequest>(body, &extension_ping_from);
}

}  // namespace wrenlet
