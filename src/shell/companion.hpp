#pragma once

namespace wrenlet {

// The whole program on the main thread: load the configuration, bring autostart in line, start
// the server thread, show the tray and run the main loop. Returns the exit status (1 after a
// configuration error); "Exit" ends the process with status 0.
int run_companion();

}  // namespace wrenlet
