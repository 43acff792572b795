#pragma once

namespace wrenlet {

// Lets the process open as many files and sockets as the system allows it (the soft limit is
// often 1,024 while the hard one is far higher). Best effort; nothing to report on failure.
void raise_descriptor_limit();

// Hands free memory back to the system, from the middle of the heap too: after a burst of
// large requests it would otherwise stay with the process for good. Takes a few milliseconds
// after such a burst; meant for the threads for blocking work.
void release_free_memory();

}  // namespace wrenlet
