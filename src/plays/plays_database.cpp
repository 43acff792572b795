/*
 * Keeps the delivery queues, delivery marks, refused plays and play history of the targets in one
 * SQLite file. Opening checks the file, sets a damaged one aside, and brings the schema up to date
 * before handing the database over. Later calls share one connection, so each holds mutex_ while
 * it reads or writes, and changes of several rows are committed as one transaction. Plays are
 * matched by identity key, per target in the queue, marks and refused tables and once for all
 * targets in the history. The history helpers history_id, index_play and write_fate take neither
 * lock nor transaction: their callers must already hold both.
 */
#include "plays/plays_database.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "util/file_ops.hpp"
#include "util/log.hpp"

namespace wrenlet {
namespace {

using sql::Statement;
using sql::Transaction;

// Version 1: the first schema. A later version adds a step below and raises schema_version;
// every step runs once, in order, inside the transaction that sets user_version.
constexpr std::string_view schema_v1 = R"sql(
CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE queue(
  target TEXT NOT NULL, key TEXT NOT NULL,
  artist TEXT NOT NULL, track TEXT NOT NULL, album TEXT, timestamp INTEGER NOT NULL,
  duration REAL, queued_at INTEGER NOT NULL, retry_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(target, key)) WITHOUT ROWID;
CREATE INDEX queue_by_time ON queue(target, timestamp);
CREATE TABLE marks(
  target TEXT NOT NULL, key TEXT NOT NULL, mark TEXT NOT NULL CHECK(mark IN ('S', 'D')),
  artist TEXT NOT NULL, track TEXT NOT NULL, timestamp INTEGER NOT NULL, at INTEGER NOT NULL,
  PRIMARY KEY(target, key)) WITHOUT ROWID;
CREATE INDEX marks_by_time ON marks(target, mark, timestamp);
CREATE TABLE refused(
  target TEXT NOT NULL, key TEXT NOT NULL,
  artist TEXT NOT NULL, track TEXT NOT NULL, album TEXT, timestamp INTEGER NOT NULL,
  duration REAL, queued_at INTEGER NOT NULL, retry_count INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL, refused_at INTEGER NOT NULL, context TEXT NOT NULL,
  PRIMARY KEY(target, key)) WITHOUT ROWID;
CREATE INDEX refused_by_time ON refused(target, refused_at);
CREATE TABLE plays(
  id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE,
  artist TEXT NOT NULL, track TEXT NOT NULL, album TEXT, timestamp INTEGER NOT NULL, cover_url TEXT);
CREATE INDEX plays_by_time ON plays(timestamp DESC, id DESC);
CREATE TABLE fates(
  play INTEGER NOT NULL REFERENCES plays(id) ON DELETE CASCADE, target TEXT NOT NULL,
  fate TEXT NOT NULL, at INTEGER NOT NULL, reason TEXT NOT NULL, tries INTEGER NOT NULL,
  key TEXT, artist TEXT, track TEXT, album TEXT,
  PRIMARY KEY(play, target)) WITHOUT ROWID;
CREATE INDEX fates_by_key ON fates(target, key) WHERE key IS NOT NULL;
)sql";

// Version 2: a play the user's edit rules changed keeps its names as the player gave them
// (JSON: artist, track, album, by).
constexpr std::string_view schema_v2 = "ALTER TABLE plays ADD COLUMN edit TEXT;";

// Version 3: the plays' names searchable (FTS5 over artist, track and album, letter case and
// diacritics folded; "ё" is indexed and searched as "е", which the tokenizer leaves). Kept in step by the code that writes a play's names (index_play), not by
// triggers: with trusted_schema off a trigger may not touch a virtual table.
constexpr std::string_view schema_v3 = R"sql(
CREATE VIRTUAL TABLE plays_search USING fts5(artist, track, album, tokenize='unicode61 remove_diacritics 2');
INSERT INTO plays_search(rowid, artist, track, album)
  SELECT id, replace(replace(artist, 'ё', 'е'), 'Ё', 'Е'), replace(replace(track, 'ё', 'е'), 'Ё', 'Е'),
         replace(replace(album, 'ё', 'е'), 'Ё', 'Е') FROM plays;
)sql";

// The order here is a contract with bind_play and read_play, which count positions from it. A
// column added or moved must change in all three places, and in the number of question marks of
// each INSERT that uses the list.
constexpr std::string_view play_columns = "artist, track, album, timestamp, duration, queued_at, retry_count";

// Fills seven parameters starting at `first`. With first = 3, after target and key, it takes 3 to
// 9, so a statement with further columns goes on at 10.
void bind_play(Statement& statement, int first, const PendingScrobble& play) {
    statement.bind(first, std::string_view(play.artist))
        .bind(first + 1, std::string_view(play.track))
        .bind(first + 2, play.album)
        .bind(first + 3, play.timestamp)
        .bind(first + 4, play.duration)
        .bind(first + 5, play.queued_at)
        .bind(first + 6, static_cast<std::int64_t>(play.retry_count));
}

// The mirror of bind_play: `first` is the column where the list begins, 0 when the query selects
// only the play and 1 when the key comes before it.
PendingScrobble read_play(const Statement& row, int first) {
    PendingScrobble play;
    play.artist = row.text(first);
    play.track = row.text(first + 1);
    play.album = row.maybe_text(first + 2);
    play.timestamp = row.integer(first + 3);
    play.duration = row.maybe_real(first + 4);
    play.queued_at = row.integer(first + 5);
    // SQLite integers are signed 64-bit, so the count is brought into range before it is narrowed:
    // -1 reads as 0 and 5000000000 as 4294967295, instead of wrapping around.
    play.retry_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(row.integer(first + 6), 0, 0xffffffff));
    return play;
}

// Whether SQLite's answer means the file is not a database we can trust.
bool damaged(const std::string& error) {
    // The errors arrive here as text only, so SQLite's own wording is what is matched. Any other
    // failure, such as a locked file, is not damage and must not lead to the file being moved
    // away.
    return error.find("file is not a database") != std::string::npos ||
           error.find("database disk image is malformed") != std::string::npos;
}

// Turns the first row of quick_check into a result: a sound database answers with the single row
// "ok", and a damaged one with a description of what is wrong.
Result<void> check(sql::Connection& db) {
    auto checking = Statement::prepare(db, "PRAGMA quick_check");
    if (!checking) return fail(checking.error());
    auto row = checking->step();
    if (!row) return fail(row.error());
    // The message begins with the phrase damaged() looks for, so that damage found by the check is
    // treated like damage SQLite reports itself. Changing the words here would stop open() from
    // setting such a file aside.
    if (*row && checking->text(0) != "ok") return fail("database disk image is malformed: " + checking->text(0));
    return {};
}

// Appends to the whole file name and leaves the extension in place: "plays.db" with "-wal" gives
// "plays.db-wal", which is how SQLite names its side files.
std::filesystem::path with_suffix(const std::filesystem::path& file, std::string_view suffix) {
    auto out = file;
    out += fs::path_from_utf8(suffix);
    return out;
}

}  // namespace

// Goes through the file at most twice: as it was found and, if that one was damaged, as a new file
// at the same path. `now_unix` only serves to name the file set aside.
Result<PlaysDatabase::Opened> PlaysDatabase::open(const std::filesystem::path& file, std::int64_t now_unix) {
    if (auto made = fs::create_private_directories(file.parent_path()); !made) {
        return fail(fmt::format("plays database open error ({}): {}", fs::path_to_utf8(file), made.error()));
    }
    // Declared outside the loop so that the path set aside in the first pass is still reported
    // with the database opened in the second.
    Opened opened;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = sql::Connection::open(file);
        // The check runs before anything else is read or written, so a damaged file is noticed
        // here and not halfway through a schema change.
        Result<void> usable = connection ? check(*connection) : fail(connection.error());
        if (usable) {
            opened.database.reset(new PlaysDatabase(std::move(*connection), file));
            auto reading = Statement::prepare(opened.database->db_, "PRAGMA user_version");
            if (!reading) return fail(reading.error());
            auto row = reading->step();
            if (!row) return fail(row.error());
            const std::int64_t found = *row ? reading->integer(0) : 0;
            // A schema from the future may hold tables and rules this code does not know, so the
            // file is refused and left as it is.
            if (found > schema_version) {
                return fail(fmt::format("plays database open error ({}): written by a newer version of the program "
                                        "(schema {}, this one knows {})",
                                        fs::path_to_utf8(file), found, schema_version));
            }
            // A new file has user_version 0, which also marks it as created. A file at version 1
            // or 2 is upgraded by the same call but counts as an existing one.
            if (found < schema_version) {
                opened.created = found == 0;
                if (auto made_schema = opened.database->create_schema(); !made_schema) return fail(made_schema.error());
            }
            return opened;
        }
        // Gives up on any error that is not damage, with the file still in place, and on any error
        // at all in the second pass, so that a fresh file that fails is not set aside in turn.
        if (attempt > 0 || !damaged(usable.error())) return fail(usable.error());
        // Not a database, or a damaged one: set aside whole (its side files with it) and begun
        // anew, so plays can be kept again; nothing in it is deleted.
        connection = fail("closed");
        // The time in the name keeps files set aside at different moments apart: "plays.db" at
        // 1700000000 becomes "plays.db.corrupt.1700000000".
        const auto aside = with_suffix(file, fmt::format(".corrupt.{}", now_unix));
        // The connection was given up just above, so the file is not moved while this code still
        // uses it. If the move fails, open() stops here, because the second pass would only meet
        // the same damaged file.
        if (auto moved = fs::replace_file(file, aside); !moved) {
            return fail(fmt::format("{}; cannot set it aside ({}): {}", usable.error(), fs::path_to_utf8(aside),
                                    moved.error()));
        }
        // SQLite ties these files to the database by name. Left behind, an old write-ahead log
        // would lie beside the new database that takes over the path; moved along, it stays with
        // the data it belongs to. They often do not exist, so a failed rename is passed over.
        for (std::string_view side : {"-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::rename(with_suffix(file, side), with_suffix(aside, side), ignored);
        }
        log::err(fmt::format("[PLAYS] damaged database set aside: '{}' -> '{}'; {}", fs::path_to_utf8(file),
                             fs::path_to_utf8(aside), usable.error()));
        // Tells the caller that earlier plays are no longer in the open database and where their
        // file now lies.
        opened.set_aside = aside;
    }
    // The second pass returns on success and on failure alike, so this line only satisfies the
    // compiler.
    return fail("plays database open error: unreachable");
}

// Brings a file of any older version up to schema_version. A failing step returns before commit(),
// so the new version number is never committed without the tables that go with it.
Result<void> PlaysDatabase::create_schema() {
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    // Read again although open() has just read it: that was before the transaction began, and the
    // steps must be chosen by the version that holds inside it.
    auto reading = Statement::prepare(db_, "PRAGMA user_version");
    if (!reading) return fail(reading.error());
    auto row = reading->step();
    if (!row) return fail(row.error());
    const std::int64_t found = *row ? reading->integer(0) : 0;
    // Ends the read, so that no query is still open on the connection while tables are created and
    // altered.
    reading->reset();
    // The tests are independent and not an else chain, so a file passes through each step it
    // lacks: version 1 skips the first and runs the other two, while version 0 runs all three.
    if (found < 1) {
        if (auto made = db_.exec(schema_v1); !made) return fail(made.error());
    }
    if (found < 2) {
        if (auto made = db_.exec(schema_v2); !made) return fail(made.error());
    }
    if (found < 3) {
        if (auto made = db_.exec(schema_v3); !made) return fail(made.error());
    }
    if (auto set = db_.exec(fmt::format("PRAGMA user_version={}", schema_version)); !set) return fail(set.error());
    return transaction->commit();
}

// Lets a caller join several changes into one that succeeds or fails as a whole. The lock is held
// for as long as `work` runs, so other threads wait for it; an error from `work` is passed on and
// nothing is committed.
Result<void> PlaysDatabase::in_transaction(const std::function<Result<void>()>& work) {
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    if (auto done = work(); !done) return fail(done.error());
    return transaction->commit();
}

// Has three outcomes: the value, an empty optional for a setting never stored, and an error when
// reading the row fails. A stored empty string is a value and not the same as absent.
Result<std::optional<std::string>> PlaysDatabase::setting(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto reading = Statement::prepare(db_, "SELECT value FROM settings WHERE name = ?");
    if (!reading) {
        // Before the schema exists there are no settings.
        return std::optional<std::string>{};
    }
    reading->bind(1, name);
    auto row = reading->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(reading->text(0));
}

// The name is the primary key, so a second write replaces the first. A single statement is atomic
// in SQLite by itself and needs no transaction around it.
Result<void> PlaysDatabase::set_setting(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    auto writing = Statement::prepare(db_, "INSERT OR REPLACE INTO settings(name, value) VALUES(?, ?)");
    if (!writing) return fail(writing.error());
    return writing->bind(1, name).bind(2, value).run();
}

Result<void> PlaysDatabase::refuse_writes(bool refuse) {
    std::lock_guard lock(mutex_);
    return db_.exec(refuse ? "PRAGMA query_only=ON" : "PRAGMA query_only=OFF");
}

// --- queue

Result<std::vector<PendingScrobble>> PlaysDatabase::queued(std::string_view target) {
    std::lock_guard lock(mutex_);
    // Oldest play first. The key settles the order of plays with the same timestamp, so repeated
    // reads give the same sequence.
    auto reading =
        Statement::prepare(db_, fmt::format("SELECT {} FROM queue WHERE target = ? ORDER BY timestamp, key", play_columns));
    if (!reading) return fail(reading.error());
    reading->bind(1, target);
    std::vector<PendingScrobble> plays;
    for (;;) {
        auto row = reading->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        plays.push_back(read_play(*reading, 0));
    }
    return plays;
}

Result<std::size_t> PlaysDatabase::queued_count(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto counting = Statement::prepare(db_, "SELECT count(*) FROM queue WHERE target = ?");
    if (!counting) return fail(counting.error());
    counting->bind(1, target);
    auto row = counting->step();
    if (!row) return fail(row.error());
    // An aggregate without GROUP BY gives one row even for an empty queue, so the count is read
    // without asking whether a row came.
    return static_cast<std::size_t>(counting->integer(0));
}

Result<bool> PlaysDatabase::add_queued(std::string_view target, const PendingScrobble& play) {
    std::lock_guard lock(mutex_);
    // A play already queued for this target keeps its stored row, retry count included; the new
    // copy is dropped without an error.
    auto adding = Statement::prepare(
        db_, fmt::format("INSERT OR IGNORE INTO queue(target, key, {}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)", play_columns));
    if (!adding) return fail(adding.error());
    adding->bind(1, target).bind(2, std::string_view(identity_key(play)));
    bind_play(*adding, 3, play);
    if (auto done = adding->run(); !done) return fail(done.error());
    // Tells whether the play was new: 1 changed row when inserted, 0 when ignored. It must be read
    // under the same lock as the insert, since any other write on the connection would change the
    // number.
    return db_.changes() > 0;
}

// Makes the target's queue equal to `plays` by writing only the differences. With A, B and C
// stored, and a changed B, C and D given, it writes B and D, leaves C alone and deletes A. An
// empty span empties the queue.
Result<void> PlaysDatabase::replace_queued(std::string_view target, std::span<const PendingScrobble> plays) {
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    // What the table held before any change, by key. Both the comparison and the removal below
    // work from this copy, so the table is not read while it is being written.
    std::unordered_map<std::string, PendingScrobble> stored;
    {
        auto reading = Statement::prepare(db_, fmt::format("SELECT key, {} FROM queue WHERE target = ?", play_columns));
        if (!reading) return fail(reading.error());
        reading->bind(1, target);
        for (;;) {
            auto row = reading->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            stored.emplace(reading->text(0), read_play(*reading, 1));
        }
    }
    auto writing = Statement::prepare(
        db_, fmt::format("INSERT OR REPLACE INTO queue(target, key, {}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)", play_columns));
    if (!writing) return fail(writing.error());
    std::unordered_set<std::string> wanted;
    for (const auto& play : plays) {
        std::string key = identity_key(play);
        const auto found = stored.find(key);
        // Rows that are already equal are skipped, so saving a long queue after a small change
        // costs a small write.
        if (found == stored.end() || !(found->second == play)) {
            writing->bind(1, target).bind(2, std::string_view(key));
            bind_play(*writing, 3, play);
            if (auto done = writing->run(); !done) return fail(done.error());
        }
        wanted.insert(std::move(key));
    }
    auto removing = Statement::prepare(db_, "DELETE FROM queue WHERE target = ? AND key = ?");
    if (!removing) return fail(removing.error());
    // Runs over the old rows and not the new ones: whatever was stored and is not among the wanted
    // keys has left the queue.
    for (const auto& [key, play] : stored) {
        if (wanted.contains(key)) continue;
        if (auto done = removing->bind(1, target).bind(2, std::string_view(key)).run(); !done) return fail(done.error());
    }
    return transaction->commit();
}

// One transaction taking the plays out of `table` (a table keyed by target and identity key).
Result<void> PlaysDatabase::remove_keys(std::string_view table, std::string_view target,
                                        std::span<const PendingScrobble> plays) {
    // Nothing to remove means no lock and no transaction, so an empty call does not touch the
    // disk.
    if (plays.empty()) return {};
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    // A table name cannot be a bound parameter, so it goes into the text. It must be a fixed name
    // from the code, as the two callers pass, and never something taken from input.
    auto removing = Statement::prepare(db_, fmt::format("DELETE FROM {} WHERE target = ? AND key = ?", table));
    if (!removing) return fail(removing.error());
    for (const auto& play : plays) {
        // A play that is not in the table deletes no row and is no error, so removing the same
        // plays twice gives the same result.
        if (auto done = removing->bind(1, target).bind(2, std::string_view(identity_key(play))).run(); !done) {
            return fail(done.error());
        }
    }
    return transaction->commit();
}

Result<void> PlaysDatabase::remove_queued(std::string_view target, std::span<const PendingScrobble> plays) {
    return remove_keys("queue", target, plays);
}

// Raises the stored number of tries to the one each play carries. A play that has left the queue
// in the meantime matches no row and is not brought back.
Result<void> PlaysDatabase::count_tries(std::string_view target, std::span<const PendingScrobble> plays) {
    if (plays.empty()) return {};
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    // max() keeps the count from going down: with 5 stored, a late call carrying 3 leaves 5, and
    // repeating a call changes nothing.
    auto counting =
        Statement::prepare(db_, "UPDATE queue SET retry_count = max(retry_count, ?) WHERE target = ? AND key = ?");
    if (!counting) return fail(counting.error());
    for (const auto& play : plays) {
        counting->bind(1, static_cast<std::int64_t>(play.retry_count)).bind(2, target).bind(3, std::string_view(identity_key(play)));
        if (auto done = counting->run(); !done) return fail(done.error());
    }
    return transaction->commit();
}

// --- delivery marks

Result<void> PlaysDatabase::mark(std::string_view target, std::span<const PendingScrobble> plays, Mark mark,
                                 std::int64_t at) {
    if (plays.empty()) return {};
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    // "Not delivered" is stored as the absence of a row; the table's CHECK accepts only S and D.
    // The other marks replace an earlier one under the same key, so a play goes from sending to
    // delivered in a single row.
    auto writing =
        mark == Mark::not_delivered
            ? Statement::prepare(db_, "DELETE FROM marks WHERE target = ? AND key = ?")
            : Statement::prepare(db_, "INSERT OR REPLACE INTO marks(target, key, mark, artist, track, timestamp, at) "
                                      "VALUES(?, ?, ?, ?, ?, ?, ?)");
    if (!writing) return fail(writing.error());
    // The enum's values are themselves the letters stored, so changing one would break both the
    // CHECK and the marks already in the file. The string lives outside the loop because every
    // bind in it refers to the same text.
    const std::string letter(1, static_cast<char>(mark));
    for (const auto& play : plays) {
        writing->bind(1, target).bind(2, std::string_view(identity_key(play)));
        // The DELETE has only two parameters, so these positions exist only in the INSERT.
        if (mark != Mark::not_delivered) {
            writing->bind(3, std::string_view(letter))
                .bind(4, std::string_view(play.artist))
                .bind(5, std::string_view(play.track))
                .bind(6, play.timestamp)
                .bind(7, at);
        }
        if (auto done = writing->run(); !done) return fail(done.error());
    }
    return transaction->commit();
}

Result<std::vector<PlaysDatabase::MarkedPlay>> PlaysDatabase::marks(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto reading = Statement::prepare(
        db_, "SELECT mark, artist, track, timestamp, at FROM marks WHERE target = ? ORDER BY timestamp, key");
    if (!reading) return fail(reading.error());
    reading->bind(1, target);
    std::vector<MarkedPlay> out;
    for (;;) {
        auto row = reading->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // The table keeps only what names the play, so album, duration, queue time and retry count
        // stay at their defaults in the plays returned.
        MarkedPlay marked;
        // Only D reads as delivered; the CHECK leaves S as the one other letter.
        marked.mark = reading->text(0) == "D" ? Mark::delivered : Mark::sending;
        marked.play.artist = reading->text(1);
        marked.play.track = reading->text(2);
        marked.play.timestamp = reading->integer(3);
        marked.at = reading->integer(4);
        out.push_back(std::move(marked));
    }
    return out;
}

// Trims delivered marks first by age and then by number; marks for plays still being sent are left
// alone. With plays at 100, 200, 300 and 400, before_unix = 150 and keep = 2, the first step
// removes 100 and the second 200.
Result<void> PlaysDatabase::forget_delivered(std::string_view target, std::int64_t before_unix, std::size_t keep) {
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    // Age is that of the play and not of the mark (`at`). A play exactly at before_unix stays.
    auto old = Statement::prepare(db_, "DELETE FROM marks WHERE target = ? AND mark = 'D' AND timestamp < ?");
    if (!old) return fail(old.error());
    if (auto done = old->bind(1, target).bind(2, before_unix).run(); !done) return fail(done.error());
    // Skips the newest `keep` marks and deletes the rest. SQLite accepts OFFSET only after a
    // LIMIT, and -1 means no limit. The numbered ?1 lets the target be bound once for both places.
    auto beyond = Statement::prepare(db_, "DELETE FROM marks WHERE target = ?1 AND mark = 'D' AND key IN (SELECT key FROM "
                                          "marks WHERE target = ?1 AND mark = 'D' ORDER BY timestamp DESC LIMIT -1 OFFSET ?2)");
    if (!beyond) return fail(beyond.error());
    if (auto done = beyond->bind(1, target).bind(2, static_cast<std::int64_t>(keep)).run(); !done) return fail(done.error());
    return transaction->commit();
}

// --- refused plays

Result<std::vector<RefusedPlay>> PlaysDatabase::refused(std::string_view target) {
    std::lock_guard lock(mutex_);
    // Oldest refusal first, with timestamp and key to settle ties. add_refused uses the exact
    // reverse of this order to choose what to drop, so the two must change together.
    auto reading = Statement::prepare(db_, fmt::format("SELECT {}, error, refused_at, context FROM refused WHERE target = ? "
                                                       "ORDER BY refused_at, timestamp, key",
                                                       play_columns));
    if (!reading) return fail(reading.error());
    reading->bind(1, target);
    std::vector<RefusedPlay> out;
    for (;;) {
        auto row = reading->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // The play takes columns 0 to 6, so the three refusal columns follow at 7, 8 and 9.
        out.push_back(RefusedPlay{read_play(*reading, 0), reading->text(7), reading->integer(8), reading->text(9)});
    }
    return out;
}

Result<std::size_t> PlaysDatabase::refused_count(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto counting = Statement::prepare(db_, "SELECT count(*) FROM refused WHERE target = ?");
    if (!counting) return fail(counting.error());
    counting->bind(1, target);
    auto row = counting->step();
    if (!row) return fail(row.error());
    return static_cast<std::size_t>(counting->integer(0));
}

// Adds plays, cuts the target's list back to the newest `capacity`, and returns what was cut,
// oldest first. With capacity 2 and refusals at 10, 20, 30 and 40, it keeps 30 and 40 and returns
// 10 and 20. A play just added can be among those cut if its refusal is old enough.
Result<std::vector<RefusedPlay>> PlaysDatabase::add_refused(std::string_view target, std::span<const RefusedPlay> plays,
                                                            std::size_t capacity) {
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    // A play already kept aside holds on to its first error, time and context; the newer refusal
    // is ignored.
    auto adding = Statement::prepare(
        db_, fmt::format("INSERT OR IGNORE INTO refused(target, key, {}, error, refused_at, context) "
                         "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         play_columns));
    if (!adding) return fail(adding.error());
    for (const auto& refused : plays) {
        adding->bind(1, target).bind(2, std::string_view(identity_key(refused.play)));
        bind_play(*adding, 3, refused.play);
        adding->bind(10, std::string_view(refused.error)).bind(11, refused.refused_at).bind(12, std::string_view(refused.context));
        if (auto done = adding->run(); !done) return fail(done.error());
    }
    std::vector<RefusedPlay> dropped;
    auto beyond = Statement::prepare(db_, fmt::format("SELECT key, {}, error, refused_at, context FROM refused WHERE target = ? "
                                                      "ORDER BY refused_at DESC, timestamp DESC, key DESC LIMIT -1 OFFSET ?",
                                                      play_columns));
    if (!beyond) return fail(beyond.error());
    // The cap comes before the cast: a larger size_t would turn negative, and SQLite takes a
    // negative OFFSET as 0, which would select every refused play for removal.
    beyond->bind(1, target).bind(2, static_cast<std::int64_t>(std::min<std::size_t>(capacity, INT64_MAX)));
    // The keys are gathered first and deleted afterwards, so rows are not taken out of the table
    // while the query is still walking it.
    std::vector<std::string> keys;
    for (;;) {
        auto row = beyond->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        keys.push_back(beyond->text(0));
        dropped.push_back(RefusedPlay{read_play(*beyond, 1), beyond->text(8), beyond->integer(9), beyond->text(10)});
    }
    beyond->reset();
    auto removing = Statement::prepare(db_, "DELETE FROM refused WHERE target = ? AND key = ?");
    if (!removing) return fail(removing.error());
    for (const auto& key : keys) {
        if (auto done = removing->bind(1, target).bind(2, std::string_view(key)).run(); !done) return fail(done.error());
    }
    // The dropped plays are returned only once their removal is committed, so the caller never
    // hears of plays as dropped that are still in the table.
    if (auto committed = transaction->commit(); !committed) return fail(committed.error());
    // They were read newest first; turning them round gives the order refused() uses.
    std::ranges::reverse(dropped);
    return dropped;
}

Result<void> PlaysDatabase::remove_refused(std::string_view target, std::span<const PendingScrobble> plays) {
    return remove_keys("refused", target, plays);
}

// --- history

Result<std::optional<std::int64_t>> PlaysDatabase::history_id(std::string_view target, const std::string& key) {
    // The target's own copy first: after a correction of that copy alone, the target names the
    // play by its corrected names.
    auto own = Statement::prepare(db_, "SELECT play FROM fates WHERE target = ? AND key = ?");
    // fates.key is filled only where a target has names of its own, so this finds corrected copies
    // and nothing else.
    if (!own) return fail(own.error());
    own->bind(1, target).bind(2, std::string_view(key));
    auto row = own->step();
    if (!row) return fail(row.error());
    if (*row) return std::optional<std::int64_t>(own->integer(0));
    // For a target without names of its own, the record's key is also the target's. No row here
    // means the play is not in the history, which is an empty answer and not an error.
    auto shared = Statement::prepare(db_, "SELECT id FROM plays WHERE key = ?");
    if (!shared) return fail(shared.error());
    shared->bind(1, std::string_view(key));
    row = shared->step();
    if (!row) return fail(row.error());
    if (*row) return std::optional<std::int64_t>(shared->integer(0));
    return std::optional<std::int64_t>{};
}

// Rebuilds the search entry from the stored row, so it must run after the names are written and
// inside the same transaction. For a play that has just been deleted, the SELECT finds nothing and
// only the removal takes effect, which is how history_corrected clears a merged record.
Result<void> PlaysDatabase::index_play(std::int64_t id) {
    auto dropping = Statement::prepare(db_, "DELETE FROM plays_search WHERE rowid = ?");
    if (!dropping) return fail(dropping.error());
    if (auto done = dropping->bind(1, id).run(); !done) return fail(done.error());
    // The rowid is the play's id, which is what history_page joins on. The letter replacements
    // must stay the same as in schema_v3 and search_query, or a word would be stored in one form
    // and looked for in another. A missing album stays NULL.
    auto adding = Statement::prepare(
        db_, "INSERT INTO plays_search(rowid, artist, track, album) SELECT id, replace(replace(artist, 'ё', 'е'), 'Ё', 'Е'), "
             "replace(replace(track, 'ё', 'е'), 'Ё', 'Е'), replace(replace(album, 'ё', 'е'), 'Ё', 'Е') FROM plays WHERE id = ?");
    if (!adding) return fail(adding.error());
    return adding->bind(1, id).run();
}

Result<void> PlaysDatabase::history_started(const PendingScrobble& play, const std::optional<std::string>& cover_url,
                                            const std::optional<PlayEdit>& edit) {
    std::lock_guard lock(mutex_);
    // The record may already exist, added by an earlier fate. The update keeps its id, so its
    // fates stay attached; INSERT OR REPLACE would give it a new one. A stored album wins over a
    // new one, while a new cover or edit wins over the stored one, and a value not given erases
    // nothing.
    auto writing = Statement::prepare(
        db_, "INSERT INTO plays(key, artist, track, album, timestamp, cover_url, edit) VALUES(?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(key) DO UPDATE SET album = coalesce(plays.album, excluded.album), "
             "cover_url = coalesce(excluded.cover_url, plays.cover_url), edit = coalesce(excluded.edit, plays.edit)");
    if (!writing) return fail(writing.error());
    // Without an edit this stays empty and is bound as NULL, so the coalesce above keeps an edit
    // stored earlier.
    std::optional<std::string> edit_text;
    if (edit) {
        // The replace handler turns bytes that are not valid UTF-8 into the replacement character;
        // by default dump() would throw on them.
        edit_text = nlohmann::json{{"artist", edit->original.artist}, {"track", edit->original.track},
                                   {"album", edit->original.album ? nlohmann::json(*edit->original.album) : nullptr},
                                   {"by", edit->by}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    writing->bind(1, std::string_view(identity_key(play)))
        .bind(2, std::string_view(play.artist))
        .bind(3, std::string_view(play.track))
        .bind(4, play.album)
        .bind(5, play.timestamp)
        .bind(6, cover_url)
        .bind(7, edit_text);
    // Covers the play and its search entry together, so a play is not committed without being
    // searchable.
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    if (auto done = writing->run(); !done) return fail(done.error());
    // The id is looked up by key because SQLite's last insert id does not change when the conflict
    // turned the insert into an update.
    auto finding = Statement::prepare(db_, "SELECT id FROM plays WHERE key = ?");
    if (!finding) return fail(finding.error());
    finding->bind(1, std::string_view(identity_key(play)));
    auto row = finding->step();
    if (!row) return fail(row.error());
    if (*row) {
        if (auto indexed = index_play(finding->integer(0)); !indexed) return fail(indexed.error());
    }
    return transaction->commit();
}

// Needs the play's row to exist. Names of the target's own are not touched, neither from
// fate.names nor by clearing them, so a corrected copy keeps its names through later fates. A fate
// held back by the WHERE clause still counts as success: "waiting" after "sent" leaves "sent",
// while "removed" replaces it.
Result<void> PlaysDatabase::write_fate(std::int64_t id, std::string_view target, const TargetFate& fate) {
    // Once the target has the play, a late word about an earlier attempt does not undo that.
    auto writing = Statement::prepare(
        db_, "INSERT INTO fates(play, target, fate, at, reason, tries) VALUES(?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(play, target) DO UPDATE SET fate = excluded.fate, at = excluded.at, "
             "reason = excluded.reason, tries = excluded.tries "
             "WHERE NOT (fates.fate = 'sent' AND excluded.fate IN ('waiting', 'not_counted'))");
    if (!writing) return fail(writing.error());
    writing->bind(1, id)
        .bind(2, target)
        .bind(3, fate_name(fate.fate))
        .bind(4, fate.at)
        .bind(5, std::string_view(fate.reason))
        .bind(6, static_cast<std::int64_t>(fate.tries));
    return writing->run();
}

Result<void> PlaysDatabase::history_fate(std::string_view target, const PendingScrobble& play, const TargetFate& fate) {
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    const std::string key = identity_key(play);
    // Searches by the names this target uses, so a fate reported under corrected names lands on
    // the original record instead of creating a second one.
    auto id = history_id(target, key);
    if (!id) return fail(id.error());
    if (!*id) {
        // A fate can be the first word of a play. It is added without cover or edit, which
        // history_started can still fill in later because the key is the same.
        auto adding = Statement::prepare(db_, "INSERT INTO plays(key, artist, track, album, timestamp) VALUES(?, ?, ?, ?, ?)");
        if (!adding) return fail(adding.error());
        adding->bind(1, std::string_view(key))
            .bind(2, std::string_view(play.artist))
            .bind(3, std::string_view(play.track))
            .bind(4, play.album)
            .bind(5, play.timestamp);
        if (auto done = adding->run(); !done) return fail(done.error());
        *id = sqlite3_last_insert_rowid(db_.handle());
        if (auto indexed = index_play(**id); !indexed) return fail(indexed.error());
    } else if (play.album) {
        // Fills a gap only: an album already stored is never overwritten by the one that comes
        // with a fate. The album is part of the search entry, so that is renewed too.
        auto filling = Statement::prepare(db_, "UPDATE plays SET album = ? WHERE id = ? AND album IS NULL");
        if (!filling) return fail(filling.error());
        if (auto done = filling->bind(1, play.album).bind(2, **id).run(); !done) return fail(done.error());
        if (auto indexed = index_play(**id); !indexed) return fail(indexed.error());
    }
    // Comes last because fates.play refers to the play's row, which may have been inserted just
    // above.
    if (auto written = write_fate(**id, target, fate); !written) return fail(written.error());
    return transaction->commit();
}

// Gives the target's copy new names in up to two steps: a separate record already under the new
// names is merged in, and then either the whole record is renamed or only this target's copy. All
// of it is one transaction, so the history never shows a half-moved fate.
Result<void> PlaysDatabase::history_corrected(std::string_view target, const PendingScrobble& before,
                                              const PendingScrobble& after) {
    std::lock_guard lock(mutex_);
    auto transaction = Transaction::begin(db_);
    if (!transaction) return fail(transaction.error());
    auto id = history_id(target, identity_key(before));
    if (!id) return fail(id.error());
    // A play the history does not know leaves nothing to correct, and that is a success.
    if (!*id) return transaction->commit();
    const std::string new_key = identity_key(after);
    // The queue may have told of the corrected play already, as a record of its own: its fate at
    // this target joins the play's record.
    auto twin = Statement::prepare(db_, "SELECT id FROM plays WHERE key = ? AND id <> ?");
    if (!twin) return fail(twin.error());
    twin->bind(1, std::string_view(new_key)).bind(2, **id);
    auto row = twin->step();
    if (!row) return fail(row.error());
    // Suppose record 1 has the old names and record 2 appeared under the new ones with a fate at
    // this target. That fate moves to record 1, and record 2 goes if no other target uses it.
    if (*row) {
        const std::int64_t other = twin->integer(0);
        twin->reset();
        // REPLACE lets the moved fate take the place of the one the record had here. The name
        // columns are left out and so become NULL; the last step below sets them if they are
        // needed.
        auto moving = Statement::prepare(db_, "INSERT OR REPLACE INTO fates(play, target, fate, at, reason, tries) "
                                              "SELECT ?1, target, fate, at, reason, tries FROM fates WHERE play = ?2 AND target = ?3");
        if (!moving) return fail(moving.error());
        if (auto done = moving->bind(1, **id).bind(2, other).bind(3, target).run(); !done) return fail(done.error());
        auto clearing = Statement::prepare(db_, "DELETE FROM fates WHERE play = ? AND target = ?");
        if (!clearing) return fail(clearing.error());
        if (auto done = clearing->bind(1, other).bind(2, target).run(); !done) return fail(done.error());
        // A twin with fates at other targets is their record and stays. Its key then remains in
        // use, which the later test for a taken key picks up.
        auto dropping = Statement::prepare(db_, "DELETE FROM plays WHERE id = ? AND NOT EXISTS (SELECT 1 FROM fates WHERE play = ?)");
        if (!dropping) return fail(dropping.error());
        if (auto done = dropping->bind(1, other).bind(2, other).run(); !done) return fail(done.error());
        // Removes the search entry if the twin was deleted; if it stayed, the entry is simply
        // written again.
        if (auto indexed = index_play(other); !indexed) return fail(indexed.error());
    } else {
        twin->reset();
    }
    // Other targets with a fate here still know the play by its old names, so renaming the record
    // would misname it for them.
    auto others = Statement::prepare(db_, "SELECT count(*) FROM fates WHERE play = ? AND target <> ?");
    if (!others) return fail(others.error());
    others->bind(1, **id).bind(2, target);
    row = others->step();
    if (!row) return fail(row.error());
    const bool shared = others->integer(0) > 0;
    others->reset();
    // Asked again after the merge because the answer may have changed: plays.key is unique, and
    // renaming to a key that a remaining twin holds would fail.
    auto taken = Statement::prepare(db_, "SELECT 1 FROM plays WHERE key = ? AND id <> ?");
    if (!taken) return fail(taken.error());
    taken->bind(1, std::string_view(new_key)).bind(2, **id);
    row = taken->step();
    if (!row) return fail(row.error());
    const bool key_taken = *row;
    taken->reset();
    // With no other target and a free key, the record itself takes the new names. If either
    // condition fails, the record keeps its names and only this target's fate carries the new
    // ones.
    if (!shared && !key_taken) {
        auto renaming = Statement::prepare(db_, "UPDATE plays SET key = ?, artist = ?, track = ?, album = ? WHERE id = ?");
        if (!renaming) return fail(renaming.error());
        renaming->bind(1, std::string_view(new_key))
            .bind(2, std::string_view(after.artist))
            .bind(3, std::string_view(after.track))
            .bind(4, after.album)
            .bind(5, **id);
        if (auto done = renaming->run(); !done) return fail(done.error());
        if (auto indexed = index_play(**id); !indexed) return fail(indexed.error());
        // NULL names mean that the target uses the record's own. After the rename any names from
        // an earlier correction are out of date, and history_id would still find the play under
        // them.
        auto plain = Statement::prepare(db_, "UPDATE fates SET key = NULL, artist = NULL, track = NULL, album = NULL "
                                             "WHERE play = ? AND target = ?");
        if (!plain) return fail(plain.error());
        if (auto done = plain->bind(1, **id).bind(2, target).run(); !done) return fail(done.error());
    } else {
        // The key stored here is what history_id tries first, so the next fate reported under the
        // corrected names finds this record.
        auto own = Statement::prepare(db_, "UPDATE fates SET key = ?, artist = ?, track = ?, album = ? WHERE play = ? AND target = ?");
        if (!own) return fail(own.error());
        own->bind(1, std::string_view(new_key))
            .bind(2, std::string_view(after.artist))
            .bind(3, std::string_view(after.track))
            .bind(4, after.album)
            .bind(5, **id)
            .bind(6, target);
        if (auto done = own->run(); !done) return fail(done.error());
    }
    return transaction->commit();
}

namespace {

// The edit column as history_started wrote it; anything else reads as no edit.
std::optional<PlayEdit> edit_from(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // With exceptions off, text that is not JSON gives a discarded value, which is not an object
    // and so ends as no edit on the next line.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto string_at = [&](const char* key) -> std::optional<std::string> {
        const auto found = parsed.find(key);
        // A missing field and one of another type read alike as absent, which covers the null
        // written for a play without an album.
        return found != parsed.end() && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
    };
    const auto artist = string_at("artist");
    const auto track = string_at("track");
    // Artist and track are needed to show what the play was called. The album may be absent, and
    // missing rule names become an empty text.
    if (!artist || !track) return std::nullopt;
    return PlayEdit{PlayNames{*artist, *track, string_at("album")}, string_at("by").value_or("")};
}

}  // namespace

// Turns what the user typed into an FTS5 query in which every word must occur, each as the
// beginning of a word. Typing The "B gives "The"* """B"*. Text of blanks only gives an empty
// query, which history_page takes as no search.
std::string search_query(std::string_view text) {
    std::string query;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && static_cast<unsigned char>(text[at]) <= ' ') ++at;
        // The bytes are compared as unsigned: bytes of letters outside ASCII are 128 and above,
        // and as signed chars they would be negative and count as blanks.
        std::size_t end = at;
        while (end < text.size() && static_cast<unsigned char>(text[end]) > ' ') ++end;
        // Reached when only blanks were left at the end of the text; without it an empty quoted
        // word would join the query.
        if (end == at) break;
        std::string word = "\"";
        std::string given(text.substr(at, end - at));
        // The index holds these letters in their replaced form, so the typed word has to be
        // changed in the same way to match.
        for (const auto& [from, to] : {std::pair{"ё", "е"}, std::pair{"Ё", "Е"}}) {
            for (std::size_t found = given.find(from); found != std::string::npos; found = given.find(from, found)) {
                given.replace(found, std::string_view(from).size(), to);
            }
        }
        // Inside a quoted FTS5 string a quote is written twice. The quoting also keeps words such
        // as OR and signs such as - or * from being read as query syntax.
        for (const char c : given) word += c == '"' ? std::string("\"\"") : std::string(1, c);
        // The star after the closing quote asks for a prefix match; inside the quotes it would be
        // plain text. Words set side by side with a space must all match.
        query += (query.empty() ? "" : " ") + word + "\"*";
        at = end;
    }
    return query;
}

Result<PlaysDatabase::HistoryPage> PlaysDatabase::history_page(std::optional<std::int64_t> before, std::size_t limit,
                                                               const HistoryFilter& filter) {
    std::lock_guard lock(mutex_);
    // ?1 before, ?2 limit, ?3 search, ?4 fate, ?5 target, ?6 from, ?7 to; a part left out
    // when its filter is not given.
    std::string where = "p.timestamp < ?1";
    const std::string query = search_query(filter.search);
    // Only fixed pieces are joined into the SQL; the values themselves are bound later. An empty
    // query must leave this part out, since FTS5 does not accept one as a search.
    if (!query.empty()) where += " AND p.id IN (SELECT rowid FROM plays_search WHERE plays_search MATCH ?3)";
    // Both conditions sit in one EXISTS so that they apply to the same fate. A play sent to
    // Last.fm and refused by ListenBrainz is not found when asking for plays refused by Last.fm.
    if (filter.fate || filter.target) {
        where += " AND EXISTS (SELECT 1 FROM fates f WHERE f.play = p.id";
        if (filter.fate) where += " AND f.fate = ?4";
        if (filter.target) where += " AND f.target = ?5";
        where += ")";
    }
    // The range includes from_unix and excludes to_unix, so ranges that meet at a boundary do not
    // both show the same play.
    if (filter.from_unix) where += " AND p.timestamp >= ?6";
    if (filter.to_unix) where += " AND p.timestamp < ?7";
    // Shared by the page query and the count. Its conditions must mirror those that built `where`,
    // because a number that does not occur in the text may have no parameter to bind. ?2 is left
    // to the page query, as the count has no limit.
    const auto bind_filter = [&](Statement& statement) {
        // Without a bound the largest integer stands in, so the same comparison lets the plays
        // through.
        statement.bind(1, before.value_or(INT64_MAX));
        if (!query.empty()) statement.bind(3, std::string_view(query));
        if (filter.fate) statement.bind(4, fate_name(*filter.fate));
        if (filter.target) statement.bind(5, std::string_view(*filter.target));
        if (filter.from_unix) statement.bind(6, *filter.from_unix);
        if (filter.to_unix) statement.bind(7, *filter.to_unix);
    };
    auto reading = Statement::prepare(
        db_, fmt::format("SELECT p.id, p.artist, p.track, p.album, p.timestamp, p.cover_url, p.edit FROM plays p WHERE {} "
                         "ORDER BY p.timestamp DESC, p.id DESC LIMIT ?2",
                         where));
    if (!reading) return fail(reading.error());
    bind_filter(*reading);
    // Asks for one row more than the page holds: with a limit of 50, a 51st row shows that there
    // is more without a separate query.
    reading->bind(2, static_cast<std::int64_t>(limit + 1));
    HistoryPage page;
    // Counting has to visit every matching play, so it is done only when a filter is set;
    // otherwise the total stays absent.
    if (filter.any()) {
        auto counting = Statement::prepare(db_, fmt::format("SELECT count(*) FROM plays p WHERE {}", where));
        if (!counting) return fail(counting.error());
        bind_filter(*counting);
        auto counted = counting->step();
        if (!counted) return fail(counted.error());
        page.total = *counted ? counting->integer(0) : 0;
    }
    std::vector<std::int64_t> ids;
    for (;;) {
        auto row = reading->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // The extra row only sets the flag and is not returned. With a limit of 0 the page is
        // empty and `more` tells whether there is any play at all.
        if (page.plays.size() == limit) {
            page.more = true;
            break;
        }
        // Kept in step with page.plays: the id at position i belongs to the play at position i,
        // which is how the fates below find their record.
        ids.push_back(reading->integer(0));
        page.plays.push_back(PlayRecord{reading->text(1), reading->text(2), reading->maybe_text(3), reading->integer(4),
                                        reading->maybe_text(5), {}, edit_from(reading->maybe_text(6))});
    }
    // The fates are read separately because a join would give a row per fate, and the limit would
    // then count fates and not plays.
    auto fates = Statement::prepare(db_, "SELECT target, fate, at, reason, tries, artist, track, album FROM fates WHERE play = ?");
    if (!fates) return fail(fates.error());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        fates->bind(1, ids[i]);
        for (;;) {
            auto row = fates->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            TargetFate fate;
            // A name this code does not know reads as waiting, so one odd row does not make the
            // whole page fail.
            fate.fate = fate_from_name(fates->text(1)).value_or(PlayFate::waiting);
            fate.at = fates->integer(2);
            fate.reason = fates->text(3);
            fate.tries = static_cast<std::uint32_t>(std::clamp<std::int64_t>(fates->integer(4), 0, 0xffffffff));
            // A NULL artist means the target uses the record's names, and then `names` stays
            // empty. The album may be NULL even in a corrected copy.
            if (!fates->is_null(5)) fate.names = PlayNames{fates->text(5), fates->text(6), fates->maybe_text(7)};
            page.plays[i].fates[fates->text(0)] = std::move(fate);
        }
        // The statement is used again for the next play, and SQLite takes new bindings only after
        // a reset.
        fates->reset();
    }
    return page;
}

// Returns pairs of day number and play count, in order of day. Days without plays are absent, so a
// caller drawing a calendar has to fill them in.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> PlaysDatabase::history_days(std::int64_t since_unix,
                                                                                      std::int64_t offset_seconds) {
    std::lock_guard lock(mutex_);
    // The offset moves the day boundary to local midnight: a play at 860400 is on day 9 in UTC,
    // but with an offset of 7200 it is 867600 / 86400 = day 10. EXISTS counts a play once however
    // many targets it has, as soon as one fate is not in the list. A play with no fate yet is not
    // counted.
    auto reading = Statement::prepare(
        db_, "SELECT (p.timestamp + ?2) / 86400 AS day, count(*) FROM plays p WHERE p.timestamp >= ?1 AND EXISTS "
             "(SELECT 1 FROM fates f WHERE f.play = p.id AND f.fate NOT IN ('not_counted', 'removed', 'too_old', 'blocked')) "
             "GROUP BY day ORDER BY day");
    if (!reading) return fail(reading.error());
    reading->bind(1, since_unix).bind(2, offset_seconds);
    std::vector<std::pair<std::int64_t, std::int64_t>> days;
    for (;;) {
        auto row = reading->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        days.emplace_back(reading->integer(0), reading->integer(1));
    }
    return days;
}

}  // namespace wrenlet
