#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "popup/popup_request.hpp"
#include "render/image.hpp"
#include "util/clock.hpp"

namespace wrenlet {

// The bytes behind a cover address, whatever the status code, or nothing when the address is
// not http(s), the exchange fails or it does not finish within `limit`. `proxy`: the user's
// proxy, empty for the system's settings.
boost::asio::awaitable<std::optional<std::string>> fetch_cover(HttpClient& client, std::string url,
                                                               std::chrono::milliseconds limit, std::string proxy = {});

// The mean colour of the colourful pixels on a grid of about 24 × 24 samples, or nothing for
// pictures that do not decode or have no colourful sample.
std::optional<Rgb> cover_accent(std::string_view bytes);
std::optional<Rgb> cover_accent(const RgbaImage& image);

// Writes the bytes to "wrenlet_cover_{millis}.img" in the private temporary folder and returns
// its path.
Result<std::string> save_cover_temp(std::string_view bytes, const Clock& clock);

// Removes the covers saved before `before_unix_millis` (by an earlier run that ended in the
// middle of a popup, or a version that kept every cover); the number removed.
std::size_t remove_leftover_covers(std::int64_t before_unix_millis);

}  // namespace wrenlet
