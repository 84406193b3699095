// Thin RAII layer over the SQLite C API, private to the replication engine.
//
// Connection owns one sqlite3 handle, Statement one prepared statement, Transaction one open
// transaction (rolled back on destruction unless committed). All are movable, not copyable, and
// their destructors never throw. Failures come back as Status values whose message names the
// operation; nothing here throws.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Status.h"

namespace quorvel::replication::sql {

// Quotes a name as an SQL identifier: "name" with embedded quotes doubled.
std::string Ident(std::string_view name);

// The name to give SQLite so that path names the file it spells. This SQLite reads a name that
// begins with "file:" as a URI whatever the open flags say (and so does ATTACH), and ":memory:"
// or an empty name as no file at all; such a name is given as "./name", the same file.
std::string LiteralPath(const std::string& path);

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens path with the given sqlite3_open_v2 flags. The path is never interpreted as a URI.
    Status Open(const std::string& path, int flags);
    Status Close();

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs one or more statements that return no rows.
    Status Exec(const std::string& sql);
    // The last error of this connection, with its extended code.
    std::string ErrorMessage() const;
    int ExtendedCode() const { return db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Status Prepare(const Connection& db, const std::string& sql);

    // Step() returns true while a row is available; on failure *status is set and it returns
    // false. Done() is true when the last Step() finished without error.
    bool Step(Status* status);
    // Runs the statement to completion, ignoring rows.
    Status Run();
    void Reset();

    void BindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void BindDouble(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void BindText(int i, std::string_view v);
    void BindBlob(int i, std::string_view v);
    void BindNull(int i) { sqlite3_bind_null(stmt_, i); }
    void BindValue(int i, const sqlite3_value* v) { sqlite3_bind_value(stmt_, i, v); }

    int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
    double Double(int i) const { return sqlite3_column_double(stmt_, i); }
    std::string Text(int i) const;
    std::string Blob(int i) const;
    // The value's bytes where SQLite holds them, valid until the next Step, Reset or column read.
    std::string_view BlobView(int i) const;
    int Type(int i) const { return sqlite3_column_type(stmt_, i); }
    sqlite3_value* Value(int i) const { return sqlite3_column_value(stmt_, i); }
    int Columns() const { return sqlite3_column_count(stmt_); }

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs a query that returns one integer (or a default when it returns no row).
Status QueryInt(const Connection& db, const std::string& sql, int64_t* out, int64_t fallback = 0);

// An open transaction. Begin() starts it; Commit() ends it; destruction rolls back otherwise.
class Transaction {
public:
    Transaction() = default;
    explicit Transaction(Connection* db) : db_(db) {}
    ~Transaction() { Rollback(); }
    Transaction(Transaction&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), open_(std::exchange(other.open_, false)) {}
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // mode is "IMMEDIATE" or "DEFERRED".
    Status Begin(const char* mode);
    Status Commit();
    void Rollback() noexcept;
    bool open() const { return open_; }

private:
    Connection* db_ = nullptr;
    bool open_ = false;
};

}  // namespace quorvel::replication::sql
