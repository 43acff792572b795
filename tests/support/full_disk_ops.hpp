#pragma once

#include "plays/plays_database_access.hpp"

namespace wrenlet::testing {

// The plays database of the current settings folder stops taking writes while `fill` holds,
// as on a full disk: every write fails with SQLite's own error.
struct FullDisk {
    void fill() { set(true); }
    void free() { set(false); }

  private:
    static void set(bool full) {
        if (auto database = program_database()()) (void)(*database)->refuse_writes(full);
    }
};

}  // namespace wrenlet::testing
