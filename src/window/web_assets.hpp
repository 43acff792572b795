#pragma once

#include <string_view>

namespace wrenlet {

// One file of the window's page, built into the program.
struct WebAsset {
    std::string_view name;          // "app.js"
    std::string_view content_type;  // "text/javascript; charset=utf-8"
    std::string_view body;
    std::string_view etag;          // quoted, from the file's digest: changes with the file
};

// The file served as /app/{name}; nullptr when there is none.
const WebAsset* find_web_asset(std::string_view name);

}  // namespace wrenlet
