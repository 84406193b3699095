/*
 * Keeps a replica's bookkeeping tables and their in-memory copy, Side, in step, and checks files
 * as they are opened. LoadState reads identity, clock and version vectors into Side and takes a
 * snapshot of them; Fold turns the pending changes of each tracked table into clock rows, moving
 * the clock and vector on in memory; SaveState writes what differs from the snapshot. Fold needs
 * both LoadState and LoadTables to have run, and its new clock value is not stored until
 * SaveState. Nothing here begins or commits a transaction, so grouping these steps is up to the
 * caller.
 */
#include "replication/Store.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quorvel::replication {

using sql::Ident;

// Zero-padded to 16 hex digits, so 255 gives 00000000000000ff; the cast prints a negative id as
// its two's complement bits, still 16 digits.
std::string IdText(int64_t id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
    return buf;
}

// Julian days, in which the Unix epoch is 2440587.5; 43200 seconds after it, noon on 1 January
// 1970, is 2440588.0.
double NowJulian() {
    using namespace std::chrono;
    double secs = duration<double>(system_clock::now().time_since_epoch()).count();
    return secs / 86400.0 + 2440587.5;
}

std::string TimeText(double julian) {
    if (julian <= 0) return "unknown";
    // The cast truncates, so the added 0.5 rounds to the nearest second: 2440588.0 gives 43200.5,
    // then 43200, shown as 1970-01-01T12:00:00Z. Without it, a tiny floating-point error could
    // show the second before.
    std::time_t secs = static_cast<std::time_t>((julian - 2440587.5) * 86400.0 + 0.5);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Draws from 1 to INT64_MAX: the mask clears the sign bit and the loop draws again on 0. LoadIds
// refuses a replica id outside that range.
int64_t RandomId() {
    int64_t x = 0;
    while (x <= 0) {
        sqlite3_randomness(sizeof x, &x);
        x &= INT64_MAX;
    }
    return x;
}

Status FileError(const std::string& path, const std::string& message) {
    return Status::Error(path + ": " + message);
}

// Takes the cause from the connection and not from st, so st must be the latest failure on db. The
// texts saying that nothing was changed are a promise the caller has to keep by rolling back its
// own work.
Status ReadError(const std::string& path, const sql::Connection& db, const Status& st) {
    // The low byte is the primary result code, so extended variants share a case:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    switch (db.ExtendedCode() & 0xff) {
        case SQLITE_NOTADB:
            return FileError(path, "not an SQLite database");
        case SQLITE_CORRUPT:
            return FileError(path, "the database is damaged (" + st.message() + ")");
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return FileError(path, "locked by another connection; nothing was changed");
        case SQLITE_FULL:
            return FileError(path, "disk full; nothing was changed");
        case SQLITE_READONLY:
            return FileError(path, "the file is read-only");
        default:
            return FileError(path, st.message());
    }
}

// Follows symbolic links, so a link to a regular file passes. Permissions are not tested here;
// they show when the file is opened.
Status CheckFile(const std::string& path, struct stat* info) {
    if (path.empty()) return Status::Error("empty path");
    if (::stat(path.c_str(), info) != 0)
        return FileError(path, errno == ENOENT ? "no such file" : std::strerror(errno));
    if (!S_ISREG(info->st_mode)) return FileError(path, "not a regular file");
    return Status::Ok();
}

Status OpenReplicaFile(const std::string& path, bool writable, sql::Connection* db) {
    struct stat info;
    Status st = CheckFile(path, &info);
    if (!st) return st;
    // Neither flag set includes SQLITE_OPEN_CREATE, so a file that vanishes after the check is an
    // error and not a new empty database.
    st = db->Open(path, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    if (!st) return FileError(path, st.message());
    sqlite3_busy_timeout(db->get(), kBusyTimeoutMs);
    // Foreign keys are checked as the user's own app would (if it turns them on); FULL sync so
    // a commit survives power loss. foreign_keys must be set outside any transaction.
    st = db->Exec("PRAGMA foreign_keys = ON; PRAGMA main.synchronous = FULL");
    // SQLite opens files lazily, so a file that is not a database can open without complaint.
    // Counting the schema rows forces a read and brings such errors out here.
    if (st) {
        int64_t n = 0;
        st = sql::QueryInt(*db, "SELECT count(*) FROM main.sqlite_schema", &n);
    }
    if (!st) return ReadError(path, *db, st);
    // SQLite falls back to a read-only connection when a file cannot be opened for writing, and
    // still reports success, so the result has to be asked for.
    if (writable && sqlite3_db_readonly(db->get(), "main") == 1)
        return FileError(path, "the file is read-only");
    return Status::Ok();
}

// The schema name goes into the SQL unquoted here and in the functions below, so it must be a
// plain name such as main or that of an attached database.
Status IsReplica(const sql::Connection& db, const std::string& schema, bool* yes) {
    int64_t n = 0;
    Status st = sql::QueryInt(db,
                              "SELECT count(*) FROM " + schema +
                                  ".sqlite_schema WHERE type = 'table' AND name = '_quorvel_meta'",
                              &n);
    *yes = n > 0;
    return st;
}

// Leaves *mode as it was when the query fails or gives no row.
Status JournalMode(const sql::Connection& db, const std::string& schema, std::string* mode) {
    sql::Statement s;
    Status st = s.Prepare(db, "PRAGMA " + schema + ".journal_mode");
    if (!st) return st;
    if (s.Step(&st)) *mode = s.Text(0);
    return st;
}

// The tables are created without IF NOT EXISTS, so a second call on the same file fails. Column v
// of the meta table has no declared type and therefore keeps the set as text and the id and clock
// as integers.
Status CreateStore(sql::Connection& db, const std::string& set, int64_t id) {
    Status st = db.Exec(
        "CREATE TABLE main._quorvel_meta(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
        "CREATE TABLE main._quorvel_tables(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
        "  shape TEXT NOT NULL);"
        "CREATE TABLE main._quorvel_vector(origin INTEGER PRIMARY KEY, ver INTEGER NOT NULL);"
        "CREATE TABLE main._quorvel_peers(replica INTEGER NOT NULL, origin INTEGER NOT NULL, "
        "  ver INTEGER NOT NULL, PRIMARY KEY(replica, origin)) WITHOUT ROWID;"
        "CREATE TABLE main._quorvel_collected(origin INTEGER PRIMARY KEY, ver INTEGER NOT NULL);"
        "CREATE TABLE main._quorvel_conflicts(id INTEGER PRIMARY KEY, tbl TEXT NOT NULL, "
        "  cols TEXT NOT NULL, pk BLOB NOT NULL, winner BLOB, winner_origin INTEGER, "
        "  winner_ver INTEGER, winner_time REAL, loser BLOB, loser_origin INTEGER, "
        "  loser_ver INTEGER, loser_time REAL, reason TEXT NOT NULL, detected REAL NOT NULL);");
    if (!st) return st;
    sql::Statement s;
    st = s.Prepare(db,
                   "INSERT INTO main._quorvel_meta(k, v) VALUES ('format', 1), ('set', ?1), "
                   "('replica', ?2), ('clock', 0)");
    if (!st) return st;
    s.BindText(1, set);
    s.BindInt(2, id);
    return s.Run();
}

// Expects side->schema and side->path to be filled in. Keys other than these three, such as
// format, are passed over, and rows may come in any order.
Status LoadIds(const sql::Connection& db, Side* side) {
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT k, v FROM " + side->schema + "._quorvel_meta");
    if (!st) return st;
    while (s.Step(&st)) {
        std::string k = s.Text(0);
        if (k == "set") side->set = s.Text(1);
        if (k == "replica") side->id = s.Int(1);
        if (k == "clock") side->clock = s.Int(1);
    }
    // An empty set or an id of 0 or below counts as no identity at all. The read error, if there
    // was one, takes precedence.
    if (st && (side->set.empty() || side->id <= 0))
        return FileError(side->path, "the replica's identity is missing");
    return st;
}

Status LoadState(const sql::Connection& db, Side* side) {
    Status st = LoadIds(db, side);
    if (!st) return st;
    const std::string& sc = side->schema;
    // Side may be loaded more than once; without clearing, entries whose rows have since gone from
    // the file would linger in the maps.
    side->vec.clear();
    side->peers.clear();
    side->collected.clear();
    sql::Statement s;
    st = s.Prepare(db, "SELECT origin, ver FROM " + sc + "._quorvel_vector");
    if (!st) return st;
    while (s.Step(&st)) side->vec[s.Int(0)] = s.Int(1);
    if (!st) return st;
    st = s.Prepare(db, "SELECT replica, origin, ver FROM " + sc + "._quorvel_peers");
    if (!st) return st;
    while (s.Step(&st)) side->peers[s.Int(0)][s.Int(1)] = s.Int(2);
    if (!st) return st;
    st = s.Prepare(db, "SELECT origin, ver FROM " + sc + "._quorvel_collected");
    if (!st) return st;
    while (s.Step(&st)) side->collected[s.Int(0)] = s.Int(1);
    if (!st) return st;
    // The snapshot is taken only after every read succeeded. SaveState compares against it to find
    // what changed.
    side->clock0 = side->clock;
    side->vec0 = side->vec;
    side->peers0 = side->peers;
    side->collected0 = side->collected;
    return Status::Ok();
}

namespace {

// Writes the entries of now that are new or differ from before. Nothing is deleted: an origin
// missing from now keeps its row.
Status SaveVector(sql::Connection& db, const std::string& table, const VersionVector& now,
                  const VersionVector& before) {
    sql::Statement s;
    Status st;
    for (auto& [origin, ver] : now) {
        // The count() test separates an origin that was absent from one stored with the same
        // number, so a new entry is written whatever its version.
        if (At(before, origin) == ver && before.count(origin)) continue;
        // Prepared on the first difference, so an unchanged vector costs no SQL.
        if (!s.get()) {
            st = s.Prepare(db, "INSERT OR REPLACE INTO " + table + "(origin, ver) VALUES(?1, ?2)");
            if (!st) return st;
        }
        s.BindInt(1, origin);
        s.BindInt(2, ver);
        st = s.Run();
        if (!st) return st;
    }
    return st;
}

}  // namespace

Status SaveState(sql::Connection& db, Side* side) {
    const std::string& sc = side->schema;
    Status st;
    if (side->clock != side->clock0) {
        sql::Statement s;
        st = s.Prepare(db, "UPDATE " + sc + "._quorvel_meta SET v = ?1 WHERE k = 'clock'");
        if (!st) return st;
        s.BindInt(1, side->clock);
        if (!(st = s.Run())) return st;
    }
    if (!(st = SaveVector(db, sc + "._quorvel_vector", side->vec, side->vec0))) return st;
    if (!(st = SaveVector(db, sc + "._quorvel_collected", side->collected, side->collected0)))
        return st;
    sql::Statement p;
    for (auto& [replica, vec] : side->peers) {
        auto old = side->peers0.find(replica);
        for (auto& [origin, ver] : vec) {
            // A replica not in the snapshot has all its entries written; for a known one, only new
            // or changed origins are.
            if (old != side->peers0.end() && old->second.count(origin) &&
                At(old->second, origin) == ver)
                continue;
            if (!p.get()) {
                st = p.Prepare(db, "INSERT OR REPLACE INTO " + sc +
                                       "._quorvel_peers(replica, origin, ver) VALUES(?1, ?2, ?3)");
                if (!st) return st;
            }
            p.BindInt(1, replica);
            p.BindInt(2, origin);
            p.BindInt(3, ver);
            if (!(st = p.Run())) return st;
        }
    }
    // Reached only when every write succeeded, so after a failure the next call writes the same
    // differences again. If the caller rolls back later, the snapshot is ahead of the file until
    // LoadState runs again.
    side->clock0 = side->clock;
    side->vec0 = side->vec;
    side->peers0 = side->peers;
    side->collected0 = side->collected;
    return Status::Ok();
}

// Rebuilds each definition from the live schema and compares its shape with the one stored when
// tracking began. The first table that differs stops the load, leaving side->tables only partly
// filled.
Status LoadTables(const sql::Connection& db, Side* side) {
    side->tables.clear();
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT id, name, shape FROM " + side->schema + "._quorvel_tables");
    if (!st) return st;
    while (s.Step(&st)) {
        TableDef def;
        std::string why;
        std::string name = s.Text(1);
        Status rs = ReadTableDef(db, side->schema, name, &def, &why);
        if (!rs) return FileError(side->path, "replicated table " + name + ": " + rs.message());
        if (!why.empty() || def.shape != s.Text(2))
            return FileError(side->path, "replicated table " + name +
                                             " changed its columns or keys since it was tracked; "
                                             "run init on every replica of the set");
        def.id = s.Int(0);
        side->tables[name] = std::move(def);
    }
    return st;
}

// Moves one table's pending keys into its clock table and empties the pending table. With the
// clock at 7 and keys 5, 5 and 9 pending, the two distinct keys get versions 8 and 9, *minted
// grows by 2 and the clock becomes 9.
Status FoldTable(sql::Connection& db, Side* side, const TableDef& def, int64_t* minted) {
    const std::string& sc = side->schema;
    int64_t any = 0;
    // LIMIT 1 stops at the first row, so any is 0 or 1 and an untouched table is cheap to pass
    // over.
    Status st = sql::QueryInt(
        db, "SELECT count(*) FROM (SELECT 1 FROM " + def.Pending(sc) + " LIMIT 1)", &any);
    if (!st || !any) return st;

    // One pass, set-based: each distinct key touched gets the next clock value; whether it is a
    // tombstone is read from the table itself, so the triggers need not say what happened.
    std::string keys, gkeys, notNull, match;
    // For a two-column key this builds "k0, k1, " for the insert list and "g.k0, g.k1" for the
    // outer select. The match uses each key column's own collation, so that the lookup treats keys
    // as equal just as the key does.
    for (size_t k = 0; k < def.key.size(); ++k) {
        std::string kn = "k" + std::to_string(k);
        keys += kn + ", ";
        gkeys += std::string(k ? ", " : "") + "g." + kn;
        notNull += std::string(k ? " AND " : "") + kn + " IS NOT NULL";
        match += std::string(k ? " AND " : "") + "u." + Ident(def.columns[def.key[k]].name) +
                 " COLLATE " + def.key_collation[k] + " = g." + kn;
    }
    // The inner select is what defines g, so it cannot use that prefix; the same list is reused
    // with each "g." cut out.
    std::string plain = gkeys;
    for (size_t pos = 0; (pos = plain.find("g.", pos)) != std::string::npos;) plain.erase(pos, 2);
    sql::Statement s;
    // A key that already has a clock row gets its version, origin, tombstone mark and time
    // replaced, even if another replica wrote them. "WHERE 1" is needed by SQLite's parser, which
    // could otherwise read ON CONFLICT as the ON of a join.
    st = s.Prepare(
        db, "INSERT INTO " + def.Clock(sc) + "(" + keys + "ver, origin, del, t) SELECT " + gkeys +
                ", ?1 + row_number() OVER (), ?2, NOT EXISTS (SELECT 1 FROM " + def.User(sc) +
                " AS u WHERE " + match + "), g.t FROM (SELECT " + plain + ", max(t) AS t FROM " +
                def.Pending(sc) + " WHERE " + notNull + " GROUP BY " + plain +
                ") AS g WHERE 1 ON CONFLICT DO UPDATE SET "
                "ver = excluded.ver, origin = excluded.origin, del = excluded.del, "
                "t = excluded.t");
    if (!st) return st;
    s.BindInt(1, side->clock);
    s.BindInt(2, side->id);
    if (!(st = s.Run())) return st;
    int64_t top = 0;
    // Only this replica's rows count, since versions from other origins belong to other clocks.
    st = sql::QueryInt(
        db, "SELECT max(ver) FROM " + def.Clock(sc) + " WHERE origin = " + std::to_string(side->id),
        &top);
    if (!st) return st;
    // False when every pending row had a NULL key: the insert then added nothing, and the clock
    // and vector stay as they are.
    if (top > side->clock) {
        *minted += top - side->clock;
        side->clock = top;
        side->vec[side->id] = top;
    }
    // Clears rows with NULL keys too, which the insert left out; otherwise they would be looked at
    // again on each fold.
    return db.Exec("DELETE FROM " + def.Pending(sc));
}

// All tables draw on one clock: if the first ends at 9, the next starts at 10. *minted is added to
// and never reset, so the caller sets its starting value.
Status Fold(sql::Connection& db, Side* side, int64_t* minted) {
    for (auto& [name, def] : side->tables) {
        Status st = FoldTable(db, side, def, minted);
        if (!st) return FileError(side->path, "recording changes to " + name + ": " + st.message());
    }
    return Status::Ok();
}

}  // namespace quorvel::replication
