/*
 * Wraps the SQLite C API and turns its result codes into Status values. Work starts with
 * Connection::Open; a Statement is then prepared against that connection, bound, stepped and read
 * by column, and reset before new parameters are bound. Transaction holds only a pointer to a
 * Connection, so that object must outlive it and stay in place. A Connection may be destroyed
 * before its statements, because sqlite3_close_v2 delays the real close until the last one is
 * finalized.
 */
#include "replication/sqlite/Sqlite.h"

namespace quorvel::replication::sql {

std::string Ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string LiteralPath(const std::string& path) {
    // The size check keeps path[4] in range. "FILE:x" becomes "./FILE:x", while "files.db" stays
    // as it is because its fifth character is not a colon.
    bool uriLike = path.size() >= 5 && path[4] == ':';
    for (size_t i = 0; uriLike && i < 4; ++i)
        uriLike = (path[i] | 0x20) == "file"[i];  // any letter case, to be safe
    if (uriLike || path.empty() || path == ":memory:") return "./" + path;
    return path;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Status Connection::Open(const std::string& path, int flags) {
    Close();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(LiteralPath(path).c_str(), &db, flags & ~SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed; the text is copied first because it belongs to that handle.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return Status::Error(msg);
    }
    sqlite3_extended_result_codes(db, 1);
    db_ = db;
    return Status::Ok();
}

Status Connection::Close() {
    if (!db_) return Status::Ok();
    // sqlite3_close refuses while statements remain unfinalized. The handle is given up in either
    // case, so after an error this object is closed too.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        // Statements are still open somewhere; let SQLite close once they are finalized.
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
    return rc == SQLITE_OK ? Status::Ok() : Status::Error(sqlite3_errstr(rc));
}

Status Connection::Exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return Status::Ok();
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Status::Error(msg);
}

std::string Connection::ErrorMessage() const {
    return db_ ? sqlite3_errmsg(db_) : "no database connection";
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Status Statement::Prepare(const Connection& db, const std::string& sql) {
    // The old statement goes first, so a failed Prepare leaves stmt_ null rather than pointing at
    // the previous query.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    int rc =
        sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) return Status::Error(db.ErrorMessage());
    return Status::Ok();
}

bool Statement::Step(Status* status) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // *status is written only on failure, so the caller passes in one that is already ok.
    if (rc != SQLITE_DONE) *status = Status::Error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    return false;
}

Status Statement::Run() {
    Status st;
    while (Step(&st)) {
    }
    // Also clears the bindings, so parameters must be bound again before the next Run. st already
    // holds its own copy of any error text.
    Reset();
    return st;
}

void Statement::Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

void Statement::BindText(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call.
    sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindBlob(int i, std::string_view v) {
    sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT);
}

std::string Statement::Text(int i) const {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    // Asked after sqlite3_column_text, which may convert the value and so change its byte count.
    // Using the count keeps embedded NULs.
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Statement::Blob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

std::string_view Statement::BlobView(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

Status QueryInt(const Connection& db, const std::string& sql, int64_t* out, int64_t fallback) {
    Statement s;
    Status st = s.Prepare(db, sql);
    // With no row, or when the step fails, *out keeps the fallback; a row holding NULL gives 0
    // instead.
    if (!st) return st;
    *out = fallback;
    if (s.Step(&st)) *out = s.Int(0);
    return st;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        Rollback();
        db_ = std::exchange(other.db_, nullptr);
        open_ = std::exchange(other.open_, false);
    }
    return *this;
}

Status Transaction::Begin(const char* mode) {
    Status st = db_->Exec(std::string("BEGIN ") + mode);
    open_ = st.ok();
    return st;
}

Status Transaction::Commit() {
    if (!open_) return Status::Error("no open transaction");
    Status st = db_->Exec("COMMIT");
    // A COMMIT refused because the database is busy leaves the transaction open, so open_ stays
    // true and the caller can retry or roll back.
    if (st) {
        open_ = false;
    } else if (sqlite3_get_autocommit(db_->get())) {
        open_ = false;  // SQLite already rolled back.
    }
    return st;
}

void Transaction::Rollback() noexcept {
    if (!open_ || !db_ || !db_->get()) return;
    // Cleared first, so a second call does nothing. The autocommit test skips the ROLLBACK when
    // SQLite has already ended the transaction.
    open_ = false;
    if (!sqlite3_get_autocommit(db_->get()))
        sqlite3_exec(db_->get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quorvel::replication::sql
