#pragma once

namespace wrenlet {

// The whole program on the main thread: load the configuration, bring autostart in line, start
// the server thread, show the tray and run the main loop. Never returns: the process ends with
// status 1 after a configuration error and with status 0 when "Exit" is chosen.
[[noreturn]] void run_companion();

}  // namespace wrenlet
