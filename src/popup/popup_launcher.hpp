#pragma once

#include <cstddef>
#include <functional>

#include "popup/popup_request.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Popups that can be alive at once. They all sit at the same corner, so more are never seen;
// each one costs a thread and a display connection.
inline constexpr std::size_t max_live_popups = 16;

// The launcher the server is given: one detached thread per popup running `show` (the real
// popup window, run_popup, in the program), "popup error: {error}" when it fails, and
// requests over the cap dropped with "popup dropped: {n} already on screen".
PopupLauncher make_popup_launcher(std::size_t cap, std::function<Result<void>(PopupRequest)> show);

}  // namespace wrenlet
