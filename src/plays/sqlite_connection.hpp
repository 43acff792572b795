#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wrenlet::sql {

// One open database file. Every failure carries SQLite's own words and the file's name.
// Not thread-safe by itself: its owner serialises the calls.
class Connection {
  public:
    // Opens (creating) the file: WAL, every commit on the disk before it returns
    // (synchronous=FULL), foreign keys on, a 5 s wait for another writer.
    static Result<Connection> open(const std::filesystem::path& file);
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)), name_(std::move(other.name_)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<void> exec(std::string_view statements);
    // SQLite's text of the last failure, with the file's name.
    std::string error_text(std::string_view doing) const;
    // Rows the last INSERT, UPDATE or DELETE changed.
    std::int64_t changes() const;
    sqlite3* handle() const { return db_; }

  private:
    explicit Connection(sqlite3* db, std::string name) : db_(db), name_(std::move(name)) {}
    sqlite3* db_ = nullptr;
    std::string name_;
};

// A prepared statement; bind from 1, read columns from 0.
class Statement {
  public:
    static Result<Statement> prepare(const Connection& db, std::string_view text);
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, const std::optional<double>& value);
    Statement& bind_null(int index);

    // true: a row is there to read; false: done.
    Result<bool> step();
    // Runs to the end (an INSERT, UPDATE or DELETE).
    Result<void> run();
    // Ready to run again with new values.
    void reset();

    std::string text(int column) const;
    std::optional<std::string> maybe_text(int column) const;
    std::int64_t integer(int column) const;
    std::optional<double> maybe_real(int column) const;
    bool is_null(int column) const;

  private:
    Statement(sqlite3_stmt* stmt, const Connection* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_ = nullptr;
    const Connection* db_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT, or a savepoint inside a transaction already open; rolled back
// unless committed.
class Transaction {
  public:
    static Result<Transaction> begin(Connection& db);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();

  private:
    Transaction(Connection* db, bool nested) : db_(db), nested_(nested) {}
    Connection* db_ = nullptr;
    bool nested_ = false;
};

}  // namespace wrenlet::sql
