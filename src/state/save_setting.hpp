#pragma once

#include <cstdint>
#include <functional>

#include "config/app_config.hpp"
#include "popup/popup_request.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Changes settings through the one writer (change_app_config) and, when a file whose settings
// could not be read had to be kept aside first, says so in one popup. Blocking: off the event
// loops.
Result<void> save_setting(const PopupLauncher& launcher, const std::function<void(AppConfig&)>& change,
                          std::int64_t now_unix_seconds);

}  // namespace wrenlet
