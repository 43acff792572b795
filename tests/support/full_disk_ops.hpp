#pragma once

#include "config/app_config.hpp"
#include "plays/plays_database_access.hpp"

namespace wrenlet::testing {

// The plays database of the current settings folder stops taking writes while `fill` holds,
// as on a full disk: every write fails with SQLite's own error.
struct FullDisk {
    void fill() { set(true); }
    void free() { set(false); }

  private:
    static void set(bool full) {
        auto folder = config_dir();
        if (!folder) return;
        if (auto database = plays_database_in(*folder, 1'700'000'000)) (void)(*database)->refuse_writes(full);
    }
};

}  // namespace wrenlet::testing
