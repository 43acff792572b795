#include <malloc.h>

#include "util/process_limits.hpp"

namespace wrenlet {

// Sockets are not counted against a per-process descriptor limit on Windows.
void raise_descriptor_limit() {}

void release_free_memory() { (void)::_heapmin(); }

}  // namespace wrenlet
