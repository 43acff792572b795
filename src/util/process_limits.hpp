#pragma once

namespace wrenlet {

// Lets the process open as many files and sockets as the system allows it (the soft limit is
// often 1,024 while the hard one is far higher). Best effort; nothing to report on failure.
void raise_descriptor_limit();

}  // namespace wrenlet
