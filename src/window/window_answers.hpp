/*
 * Builds the JSON answers of the window's API; errors pass through the same function as other
 * bodies and so carry the same headers.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "server/http_answer.hpp"

namespace wrenlet {

// The window's API answers: JSON, never cached.
inline HttpAnswer api_answer(unsigned status, std::string body) {
    HttpAnswer answer{status, "application/json", std::move(body)};
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

inline HttpAnswer api_error(unsigned status, std::string_view text) {
    const nlohmann::json body = {{"ok", false}, {"error", text}};
    // The replace handler turns invalid UTF-8 in the error text into U+FFFD, where the default
    // would throw.
    return api_answer(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace wrenlet
