/*
 * Wraps SQLite's C handles in types that cannot be copied, free what they own and turn result
 * codes into Result values. Connection::open prepares the file; Statement::prepare compiles one
 * statement on it, which is then bound, stepped or run, read and reset; Transaction brackets
 * several such steps. Statement and Transaction keep a plain pointer to their Connection, so it
 * must outlive them and stay where it is. Error texts describe the latest failure on the
 * connection, so they are built before another call can replace them.
 */
#include "plays/sqlite_connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "util/file_ops.hpp"

namespace wrenlet::sql {

Result<Connection> Connection::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    const std::string name = fs::path_to_utf8(file);
    const int opened = sqlite3_open_v2(name.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before the result is checked: SQLite usually gives a handle even when opening fails.
    // It holds the error text and still has to be closed, which the destructor does.
    Connection connection(db, name);
    if (opened != SQLITE_OK) return fail(connection.error_text("open"));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // journal_mode answers with a row: run through exec, which skips rows. A folder that cannot
    // hold the WAL's side files fails here, and the caller keeps the plays in memory.
    if (auto set = connection.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"
                                   "PRAGMA trusted_schema=OFF;");
        !set) {
        return fail(set.error());
    }
    return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

Connection::~Connection() {
    // With statements still unfinalized, sqlite3_close_v2 puts off freeing the connection until
    // the last of them is finalized.
    if (db_) sqlite3_close_v2(db_);
}

std::string Connection::error_text(std::string_view doing) const {
    // SQLite leaves the handle null when it cannot allocate it, and then there is no connection to
    // ask for a message.
    if (!db_) return fmt::format("plays database {} error ({}): out of memory", doing, name_);
    return fmt::format("plays database {} error ({}): {}", doing, name_, sqlite3_errmsg(db_));
}

Result<void> Connection::exec(std::string_view statements) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise. It stops at the
    // first statement that fails; outside a transaction the earlier ones stay done.
    const std::string text(statements);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error_text("write"));
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<Statement> Statement::prepare(const Connection& db, std::string_view text) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled; whatever follows it is ignored.
    if (sqlite3_prepare_v2(db.handle(), text.data(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
        return fail(db.error_text("read"));
    }
    return Statement(stmt, &db);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
    // statement runs.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}
Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    // The string_view is spelled out because a plain std::string would fit the optional overload
    // as well. No value is stored as NULL, an empty string as empty text.
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Statement& Statement::bind(int index, const std::optional<double>& value) {
    return value ? bind(index, *value) : bind_null(index);
}
Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Result<bool> Statement::step() {
    const int stepped = sqlite3_step(stmt_);
    if (stepped == SQLITE_ROW) return true;
    if (stepped == SQLITE_DONE) return false;
    return fail(db_->error_text(sqlite3_stmt_readonly(stmt_) ? "read" : "write"));
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            // Resetting on both ways out ends the execution, so a finished or failed statement
            // does not keep its locks. The bound values stay.
            sqlite3_reset(stmt_);
            return fail(row.error());
        }
        if (!*row) break;
    }
    sqlite3_reset(stmt_);
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bindings; without this a parameter not bound again would carry its
    // old value into the next run.
    sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
    // The text is fetched before its length: the fetch may convert the value, and the byte count
    // must be that of the converted text. NULL becomes an empty string; maybe_text tells the two
    // apart.
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
}
std::optional<std::string> Statement::maybe_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
std::optional<double> Statement::maybe_real(int column) const {
    if (is_null(column)) return std::nullopt;
    return sqlite3_column_double(stmt_, column);
}
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<Transaction> Transaction::begin(Connection& db) {
    // Autocommit is off exactly while a transaction is open. SQLite refuses a BEGIN inside
    // another, hence the savepoint. IMMEDIATE takes the write lock now, so waiting for another
    // writer happens here and not halfway through the work.
    const bool nested = sqlite3_get_autocommit(db.handle()) == 0;
    if (auto begun = db.exec(nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE"); !begun) return fail(begun.error());
    return Transaction(&db, nested);
}

Transaction::~Transaction() {
    // Null after a successful commit or a move: nothing is left to undo. Otherwise ROLLBACK TO
    // undoes the nested work but keeps the savepoint, so RELEASE removes it. The outer case checks
    // autocommit because SQLite may already have rolled back by itself after some errors, such as
    // a full disk.
    if (!db_) return;
    if (nested_) {
        (void)db_->exec("ROLLBACK TO nested; RELEASE nested");
    } else if (sqlite3_get_autocommit(db_->handle()) == 0) {
        (void)db_->exec("ROLLBACK");
    }
}

Result<void> Transaction::commit() {
    if (auto done = db_->exec(nested_ ? "RELEASE nested" : "COMMIT"); !done) return fail(done.error());
    // Cleared only on success, so after a failed COMMIT the destructor still rolls back.
    db_ = nullptr;
    return {};
}

}  // namespace wrenlet::sql
