/*
 * Plays one round of a two-way sync between SQLite files with the session extension. SessionEdit
 * records a batch of random edits to one file and writes them out as a changeset; ApplyChangesets
 * later reads two such files and applies each to the opposite database. Each step opens its own
 * connection, so the changeset files are all that passes between the two functions. Failures
 * travel back as text through the failure pointer, and owning pointers release the SQLite handles
 * on early returns.
 */
#include "SessionAnchor.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct DeleteSession {
    void operator()(sqlite3_session* s) const { sqlite3session_delete(s); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;

DbPtr Open(const std::string& path, std::string* failure) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    // Takes ownership before rc is checked, because sqlite3_open usually hands back a handle even
    // when it fails, and that handle must still be closed.
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        *failure = "open " + path + ": " + sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

bool Exec(sqlite3* db, const std::string& sql, std::string* failure) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    *failure = (err ? err : "?") + std::string(" in ") + sql;
    sqlite3_free(err);
    return false;
}

bool ReadFile(const std::string& path, std::string* out, std::string* failure) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *failure = "cannot read " + path;
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// Chooses the outcome per conflict. REPLACE is legal only for DATA and CONFLICT; for other kinds,
// such as a row that no longer exists (NOTFOUND), the incoming change is skipped.
int TakeIncoming(void*, int conflict, sqlite3_changeset_iter*) {
    return conflict == SQLITE_CHANGESET_DATA || conflict == SQLITE_CHANGESET_CONFLICT
               ? SQLITE_CHANGESET_REPLACE
               : SQLITE_CHANGESET_OMIT;
}

bool Apply(const std::string& path, const std::string& changeset, std::string* failure) {
    DbPtr db = Open(path, failure);
    if (!db) return false;
    if (!Exec(db.get(),
              "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; "
              "PRAGMA cache_size = -32768; BEGIN IMMEDIATE",
              failure))
        return false;
    const int rc =
        sqlite3changeset_apply(db.get(), static_cast<int>(changeset.size()),
                               const_cast<char*>(changeset.data()), nullptr, TakeIncoming, nullptr);
    if (rc != SQLITE_OK) {
        *failure = "applying a changeset to " + path + ": " + sqlite3_errstr(rc);
        // Returning without COMMIT closes the connection, which rolls the open transaction back.
        return false;
    }
    return Exec(db.get(), "COMMIT", failure);
}

}  // namespace

double SessionEdit(const std::string& path, const std::string& table, const std::string& update,
                   long rows, long count, unsigned seed, const std::string& changesetPath,
                   std::string* failure) {
    DbPtr db = Open(path, failure);
    if (!db) return 0;
    sqlite3_session* rawSession = nullptr;
    if (sqlite3session_create(db.get(), "main", &rawSession) != SQLITE_OK) {
        *failure = "cannot create a session on " + path;
        return 0;
    }
    // Declared after db so that it is destroyed first: a session must be deleted before its
    // connection closes.
    std::unique_ptr<sqlite3_session, DeleteSession> session(rawSession);
    // Must precede the edits, as a session records only changes made after the table is attached.
    if (sqlite3session_attach(session.get(), table.c_str()) != SQLITE_OK) {
        *failure = "cannot attach " + table + " to a session";
        return 0;
    }
    if (!Exec(db.get(), "BEGIN", failure)) return 0;
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), update.c_str(), -1, &rawStmt, nullptr) != SQLITE_OK) {
        *failure = sqlite3_errmsg(db.get());
        return 0;
    }
    std::unique_ptr<sqlite3_stmt, FinalizeStmt> stmt(rawStmt);
    std::mt19937_64 rng(seed);
    for (long i = 0; i < count; ++i) {
        // With rows = 1000, a draw of 2500 gives key 501. rows must be above zero, and keys can
        // repeat.
        sqlite3_bind_int64(stmt.get(), 1, 1 + static_cast<long long>(rng() % rows));
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
            *failure = sqlite3_errmsg(db.get());
            return 0;
        }
        // A stepped statement must be reset before it can take a new binding.
        sqlite3_reset(stmt.get());
    }
    stmt.reset();
    if (!Exec(db.get(), "COMMIT", failure)) return 0;

    // Starts after the commit, so the edits themselves stay out of the figure.
    const auto t0 = std::chrono::steady_clock::now();
    int size = 0;
    void* data = nullptr;
    if (sqlite3session_changeset(session.get(), &size, &data) != SQLITE_OK) {
        *failure = "cannot take the changeset of " + path;
        return 0;
    }
    {
        std::ofstream out(changesetPath, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), size);
    }
    sqlite3_free(data);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool ApplyChangesets(const std::string& a, const std::string& b, const std::string& changesetA,
                     const std::string& changesetB, std::string* failure) {
    std::string fromA, fromB;
    // Both changesets are in memory before either database is touched. The chain stops at the
    // first failure, so a may already be committed when applying to b fails.
    return ReadFile(changesetA, &fromA, failure) && ReadFile(changesetB, &fromB, failure) &&
           Apply(a, fromB, failure) && Apply(b, fromA, failure);
}
