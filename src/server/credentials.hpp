#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "server/http_answer.hpp"
#include "server/records.hpp"

namespace wrenlet {

// Credentials the extension pushes to the companion.
struct CompanionImportLastfmRequest {
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> source;
    std::optional<std::int64_t> synced_at;
    std::string api_key;
    std::string api_secret;
    std::string username;  // empty when absent
    std::string session_key;
};

BodyResult<CompanionImportLastfmRequest> read_companion_import(std::string_view body);

// POST /companion/import-lastfm: stores the credentials in config.json and uses them at once.
boost::asio::awaitable<HttpAnswer> handle_companion_import(SharedState state, CompanionImportLastfmRequest body);

// GET /companion/export-lastfm: the credentials the companion holds, when usable.
boost::asio::awaitable<HttpAnswer> handle_companion_export(SharedState state);

// True for the Origin of a web page (http, https or an opaque "null" origin); such pages must
// never reach the credential routes. Browser-extension origins are not web pages.
bool is_web_page_origin(std::string_view origin);

}  // namespace wrenlet
