#pragma once

#include "plays/queue_names.hpp"

namespace wrenlet::testing {

// Last.fm's queue without its age limit: the tests' plays start at times of the test clock or
// small fixed ones, far from the system clock; the limit itself is tested on a store of its own.
inline QueueNames lastfm_any_age() {
    QueueNames names = QueueNames::lastfm();
    names.max_age_seconds = 0;
    return names;
}

}  // namespace wrenlet::testing
