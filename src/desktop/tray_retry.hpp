#pragma once

#include <chrono>
#include <optional>

namespace wrenlet {

// When to try again to add a tray icon the notification area refused (at sign-in the taskbar
// may not be up yet): after 1, 2, 4, 8 and 16 s, then once more at the end of the first minute.
// Nothing after that: the user is told, and the icon comes when the taskbar says it started.
inline std::optional<std::chrono::milliseconds> tray_retry_delay(int refusals) {
    constexpr std::chrono::milliseconds delays[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(4), std::chrono::seconds(8),
                                                    std::chrono::seconds(16), std::chrono::seconds(29)};
    if (refusals < 1 || refusals > static_cast<int>(std::size(delays))) return std::nullopt;
    return delays[refusals - 1];
}

}  // namespace wrenlet
