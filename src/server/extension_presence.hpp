#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "server/http_answer.hpp"
#include "server/records.hpp"

namespace wrenlet {

// The extension counts as gone after this many seconds without contact.
inline constexpr std::int64_t heartbeat_timeout_seconds = 31;

// What happened between two heartbeat checks, from how far each clock moved: nothing, a sleep
// of the machine (the boot clock ran ahead of the steady one), or a stop of the program (a gap
// of at least `pause_gap_ms` on either clock). After either the extension gets a grace period.
enum class CheckGap { none, slept, stopped };
CheckGap classify_check_gap(std::int64_t steady_gap_ms, std::int64_t boot_gap_ms, std::int64_t pause_gap_ms);

// POST /extension/ping: the extension's heartbeat and its view of the player tab.
boost::asio::awaitable<HttpAnswer> handle_extension_ping(SharedState state, ExtensionPingRequest body);

// Declares a silent extension gone (popup, tray status), checking every heartbeat period.
boost::asio::awaitable<void> heartbeat_watchdog(SharedState state);

// Once, a while after start: tells the user when no extension has shown up.
boost::asio::awaitable<void> startup_popup_check(SharedState state);

}  // namespace wrenlet
