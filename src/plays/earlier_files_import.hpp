#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plays/plays_database.hpp"
#include "util/result.hpp"

namespace wrenlet {

// Earlier versions kept the plays in files beside config.json: each target's queue
// ({stem}.json), its delivery journal ({stem}.journal) and delivered note ({stem}.delivered),
// its refused plays, and play_history.json. They are taken into the database once, in one
// transaction (a play in doubt stays in doubt), then renamed {name}.imported-{unix seconds},
// never deleted. A file that cannot be understood is renamed {name}.corrupt.{unix seconds} and
// said once in the log; one that cannot be read now (no access) stops the import, which is
// tried again at the next start with nothing half taken.
struct ImportReport {
    std::size_t files = 0;  // files taken in
    std::size_t plays = 0;  // plays queued, refused or in the history
    std::vector<std::string> set_aside;  // files that could not be understood, as logged
};
Result<ImportReport> import_earlier_files(PlaysDatabase& database, const std::filesystem::path& folder,
                                          std::int64_t now_unix);

// One line of an earlier delivery journal: its mark ('S', 'D', 'N') and play; nullopt for a
// damaged line (the half a power cut left).
std::optional<std::pair<PendingScrobble, char>> parse_journal_line(std::string_view line);

}  // namespace wrenlet
