#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "plays/plays_database.hpp"
#include "plays/store_notice.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Where a store finds the plays database.
using DatabaseSource = std::function<Result<std::shared_ptr<PlaysDatabase>>()>;
// The program's: plays.sqlite3 in data_dir(), the files of earlier versions taken in from
// config_dir() (see plays_database_in).
DatabaseSource program_database(std::shared_ptr<const Clock> clock = system_clock());

// The program's plays database: plays.sqlite3 in `folder`, opened at its first use with the
// files an earlier version kept in `earlier_folder` (beside config.json) taken in, and kept open. A folder other than the
// last one (tests) or a file that went away opens anew. When it cannot be opened (a read-only
// folder, a locked or full disk), the error comes back and the next call tries again.
Result<std::shared_ptr<PlaysDatabase>> plays_database_in(const std::filesystem::path& folder,
                                                         const std::filesystem::path& earlier_folder,
                                                         std::int64_t now_unix);
// The same with the earlier files in `folder` itself.
inline Result<std::shared_ptr<PlaysDatabase>> plays_database_in(const std::filesystem::path& folder,
                                                                std::int64_t now_unix) {
    return plays_database_in(folder, folder, now_unix);
}

// Closes the database; the next use opens it again. Windows keeps an open file from being moved
// or removed: tests that take the folder away close it first.
void close_plays_database();

// What the user is told once: a damaged database was set aside, or files of an earlier version
// could not be read. Empty when nothing is to be said.
std::optional<StoreNotice> take_plays_database_notice();

}  // namespace wrenlet
