#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plays/play_limits.hpp"
#include "util/json_reader.hpp"

// The wire records the browser extension sends and receives, and how a request body becomes
// one of them.
namespace wrenlet {

struct IncomingTrack {
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> client_name;
    std::optional<std::string> client_version;
    std::optional<std::string> event_type;
    std::optional<std::string> event_id;
    std::optional<std::int64_t> sent_at;
    std::optional<std::string> page_url;
    std::optional<std::int64_t> page_ts;
    std::optional<std::string> reason;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> scrobble_due_at;
    std::string artist;
    std::string track;
    std::optional<std::string> album;
    std::optional<std::string> cover_url;
    std::optional<double> duration;
};

// The extension's own labels are logged, never stored; names and addresses are cut to what a
// play keeps (plays/play_limits.hpp), and a data: cover address is not kept at all.
inline constexpr std::size_t max_label_chars = 256;      // client name and version, event id, reason
inline constexpr double max_duration_seconds = 86400;    // a day; beyond it no track, taken as unknown

struct ExtensionPingRequest {
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> client_name;
    std::optional<std::string> client_version;
    std::optional<std::int64_t> sent_at;
    std::optional<bool> yandex_tab_open;
    std::optional<bool> metadata_active;
    std::optional<bool> reload_likely_needed;
    std::optional<bool> popup_only;
    std::optional<std::string> delivery_owner;
};

struct HealthResponse {
    bool extension_connected = false;
    std::optional<std::int64_t> extension_last_seen_at;
};

struct PingResponse {
    HealthResponse health;  // the health keys come first, then popup_only_supported
};

struct TrackResponse {
    bool new_track = false;
};

// Cuts and cleans what a track report carries to what a play keeps (see max_name_chars):
// control characters in texts become spaces.
void fit_for_storage(IncomingTrack& track);

// Compact JSON answers, keys in the order the extension expects.
std::string to_json(const HealthResponse& response);
std::string to_json(const PingResponse& response);
std::string to_json(const TrackResponse& response);

// A request body that could not be turned into a record: the status and plain-text body to
// answer with.
struct BodyRejection {
    unsigned status;
    std::string body;
};

template <class T>
using BodyResult = std::expected<T, BodyRejection>;

inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

// True for "application/json" and any application type with a "+json" suffix, parameters
// allowed, compared without regard to case.
bool is_json_content_type(std::string_view content_type);

BodyRejection missing_json_content_type();
BodyRejection body_too_large();
BodyRejection body_read_failed(std::string_view error);

// Parses a body whose media type was already accepted and maps it with `map`: syntax errors
// answer 400, values that do not fit the record 422.
template <class T>
BodyResult<T> read_json_body(std::string_view body, Result<T> (*map)(const json::Value&)) {
    auto parsed = json::parse(body);
    if (!parsed) {
        return std::unexpected(BodyRejection{400, "Failed to parse the request body as JSON: " + parsed.error()});
    }
    auto record = map(*parsed);
    if (!record) {
        return std::unexpected(
            BodyRejection{422, "Failed to deserialize the JSON body into the target type: " + record.error()});
    }
    return std::move(*record);
}

// The two records of the extension's events.
BodyResult<IncomingTrack> read_incoming_track(std::string_view body);
BodyResult<ExtensionPingRequest> read_extension_ping(std::string_view body);

// Plain mapping from a parsed value, for callers that parse themselves.
Result<IncomingTrack> incoming_track_from(const json::Value& value);
Result<ExtensionPingRequest> extension_ping_from(const json::Value& value);

}  // namespace wrenlet
