/*
 * Adjusts the descriptor limit through the kernel and the heap through glibc.
 */
#include <malloc.h>
#include <sys/resource.h>

#include "util/process_limits.hpp"

namespace wrenlet {

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // Raising the soft limit to the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace wrenlet
