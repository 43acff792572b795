/*
 * Keeps one plays database open for the process and hands it out as a shared pointer. The callable
 * from program_database finds the two folders and reads the clock, then calls plays_database_in,
 * which returns the open database or opens the file, takes in the earlier files and only then
 * stores the result. All state sits in one static Open guarded by its mutex, so opening, closing
 * and taking the notice exclude one another. A notice raised while opening waits there until
 * take_plays_database_notice moves it out.
 */
#include "plays/plays_database_access.hpp"

#include <fmt/format.h>

#include <mutex>

#include "config/app_config.hpp"
#include "i18n/translate.hpp"
#include "plays/earlier_files_import.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"

namespace wrenlet {
namespace {

struct Open {
    std::mutex mutex;
    std::filesystem::path file;
    std::shared_ptr<PlaysDatabase> database;
    std::optional<StoreNotice> notice;
    // A file another program keeps locked costs each try the whole busy timeout: tried again
    // only after a while, the error said meanwhile.
    std::filesystem::path locked_file;
    std::int64_t locked_at = 0;
    std::string locked_error;
};

constexpr std::int64_t locked_retry_seconds = 10;

Open& open_database() {
    static Open open;
    return open;
}

}  // namespace

DatabaseSource program_database(std::shared_ptr<const Clock> clock) {
    return [clock = std::move(clock)]() -> Result<std::shared_ptr<PlaysDatabase>> {
        auto folder = data_dir();
        if (!folder) return fail(folder.error());
        auto earlier = config_dir();
        if (!earlier) return fail(earlier.error());
        return plays_database_in(*folder, *earlier, clock->unix_seconds());
    };
}

Result<std::shared_ptr<PlaysDatabase>> plays_database_in(const std::filesystem::path& folder,
                                                         const std::filesystem::path& earlier_folder,
                                                         std::int64_t now_unix) {
    Open& open = open_database();
    const auto file = folder / fs::path_from_utf8(PlaysDatabase::file_name);
    std::lock_guard lock(open.mutex);
    if (open.database && open.file == file) {
        // Moved or deleted under us: writing on would keep the plays in a file nobody reads.
        if (auto there = fs::entry_exists(file); there && *there) return open.database;
    }
    // Only our own reference goes: a caller still holding the old pointer keeps that object alive.
    open.database.reset();
    // A lock met at second 100 is answered with the saved error up to 109 and tried again at 110.
    // A clock set back before 100 also leads to a new try.
    if (open.locked_file == file && now_unix >= open.locked_at && now_unix - open.locked_at < locked_retry_seconds) {
        return fail(open.locked_error);
    }
    auto opened = PlaysDatabase::open(file, now_unix);
    if (!opened) {
        // The lock is recognised by its words in the error text. Other failures are not
        // remembered, so the next call tries at once.
        if (opened.error().find("database is locked") != std::string::npos) {
            open.locked_file = file;
            open.locked_at = now_unix;
            open.locked_error = opened.error();
        }
        return fail(opened.error());
    }
    open.locked_file.clear();
    std::shared_ptr<PlaysDatabase> database(std::move(opened->database));
    if (opened->set_aside) {
        const std::string where = fs::path_to_utf8(*opened->set_aside);
        open.notice = StoreNotice{
            fmt::format("the plays database was damaged: set aside as '{}', a new one started", where),
            fmt::format(fmt::runtime(i18n::tr("The plays database was damaged. It was set aside as {} and a new one "
                                              "was started.")),
                        where)};
    }
    // The import runs before the database is stored in `open`: if it fails, the local pointer is
    // dropped and the next call opens and imports again.
    auto imported = import_earlier_files(*database, earlier_folder, now_unix);
    if (!imported) {
        log::err("[PLAYS] " + imported.error());
        return fail(imported.error());
    }
    // There is room for one notice, and one already waiting wins. Only the first file set aside is
    // named.
    if (!imported->set_aside.empty() && !open.notice) {
        open.notice = StoreNotice{
            fmt::format("files of an earlier version could not be read and were set aside: {}", imported->set_aside.front()),
            fmt::format(fmt::runtime(i18n::tr("Plays kept by an earlier version could not be read and were set aside: "
                                              "{}")),
                        imported->set_aside.front())};
    }
    open.file = file;
    open.database = database;
    return database;
}

void close_plays_database() {
    Open& open = open_database();
    std::lock_guard lock(open.mutex);
    // The file itself closes when the last pointer handed out is gone.
    open.database.reset();
    open.file.clear();
}

std::optional<StoreNotice> take_plays_database_notice() {
    Open& open = open_database();
    std::lock_guard lock(open.mutex);
    return std::exchange(open.notice, std::nullopt);
}

}  // namespace wrenlet
