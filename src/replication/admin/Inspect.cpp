/*
 * Reads conflict records for display and compares the rows of two replica files, without writing
 * to the tables of either. A comparison opens the first file as schema main and attaches the
 * second as peer, then loads both sides' tables inside one read transaction. Tables found on both
 * sides with equal shape are compared by key and then value by value; the others only get a kind
 * that tells how they differ. Conflict records come from one file in id order, and one that cannot
 * be decoded is still listed, marked as not readable.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "replication/Replica.h"
#include "replication/admin/Admin.h"
#include "replication/store/Keys.h"
#include "replication/store/Resolutions.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

using sql::Ident;

namespace {

// A NULL time and one that TimeText can only call unknown both become an empty string, so callers
// have a single case for no time.
std::string TimeOrEmpty(const sql::Statement& s, int col) {
    if (s.Type(col) == SQLITE_NULL) return "";
    std::string t = TimeText(s.Double(col));
    return t == "unknown" ? "" : t;
}

// The NULL test comes first because SQLite reads NULL as the integer 0, which would otherwise be
// shown as a replica id.
std::string ReplicaOrEmpty(const sql::Statement& s, int col) {
    return s.Type(col) == SQLITE_NULL ? "" : IdText(s.Int(col));
}

// The key columns of def as a list, under the alias.
std::string KeyColumns(const TableDef& def, const std::string& alias) {
    // def.key holds positions in def.columns, so the list follows the key's order and not the
    // table's. The alias brings its own dot: with "x." and key positions 2 and 0 the result names
    // x's third column, then its first.
    std::string s;
    for (size_t k = 0; k < def.key.size(); ++k)
        s += (k ? ", " : "") + alias + Ident(def.columns[def.key[k]].name);
    return s;
}

// Rows whose key holds a NULL are not replicated, so they take no part in the comparison.
std::string KeyNotNull(const TableDef& def, const std::string& alias) {
    std::string s;
    for (size_t k = 0; k < def.key.size(); ++k)
        s += (k ? " AND " : "") + alias + Ident(def.columns[def.key[k]].name) + " IS NOT NULL";
    return s;
}

// Reads count adjacent columns starting at first, so the SELECT must list the key columns together
// and in key order, as KeyColumns does. The statement has to stand on a row.
Row KeyOf(const sql::Statement& s, int first, size_t count) {
    Row key;
    for (size_t k = 0; k < count; ++k) key.push_back(Value::From(s.Value(first + int(k))));
    return key;
}

// Keys of schema `from` with no row of the same key in schema `in`: their number and the first
// few of them.
Status KeysMissing(const sql::Connection& db, const TableDef& def, const std::string& from,
                   const std::string& in, int64_t* count, std::vector<Row>* sample) {
    // In the query x runs over the schema searched and y over the one that may lack the key. One
    // def names the columns of both, which holds only for tables of equal shape.
    sql::Statement s;
    Status st =
        s.Prepare(db, "SELECT " + KeyColumns(def, "x.") + " FROM " + def.User(from) +
                          " AS x WHERE " + KeyNotNull(def, "x.") +
                          " AND NOT EXISTS (SELECT 1 FROM " + def.User(in) + " AS y WHERE " +
                          SameKeySql(def, "y.", "x.") + ") ORDER BY " + KeyColumns(def, "x."));
    if (!st) return st;
    *count = 0;
    // Stepping goes on after the sample is full, so count is the whole number while sample keeps
    // the first kSampleKeys keys in key order.
    while (s.Step(&st)) {
        if (static_cast<int>(sample->size()) < kSampleKeys)
            sample->push_back(KeyOf(s, 0, def.key.size()));
        ++*count;
    }
    return st;
}

// Counts the rows of each side, then the keys missing on either side, then the rows that share a
// key but differ in a value. The caller must have checked that both tables have the same shape,
// since def describes both.
Status CompareTable(const sql::Connection& db, const TableDef& def, TableComparison* out) {
    Status st;
    for (auto [schema, rows] : {std::pair{"main", &out->rows_a}, std::pair{"peer", &out->rows_b}})
        if (!(st = sql::QueryInt(db,
                                 "SELECT count(*) FROM " + def.User(schema) + " AS x WHERE " +
                                     KeyNotNull(def, "x."),
                                 rows)))
            return st;
    if (!(st = KeysMissing(db, def, "main", "peer", &out->only_a, &out->sample_only_a)) ||
        !(st = KeysMissing(db, def, "peer", "main", &out->only_b, &out->sample_only_b)))
        return st;

    // Rows of the same key, value by value. A result row holds at most SQLite's column limit
    // (2,000 unless built otherwise), and a table may have that many columns: the columns are
    // read in slices, one statement a slice, each stepping through the same rows in the same
    // order (the key, unique under its collations, orders them) within the one read
    // transaction. The first statement also gives the key.
    const size_t n = def.columns.size(), nk = def.key.size();
    // A new limit of -1 makes sqlite3_limit report the current value and leave it unchanged.
    const size_t limit = static_cast<size_t>(sqlite3_limit(db.get(), SQLITE_LIMIT_COLUMN, -1));
    // A compared column is selected twice, from a and from b, so a slice takes half the limit:
    // 1,000 columns for a limit of 2,000. At least 1 is needed for the loop below to advance.
    const size_t slice = std::max<size_t>(1, limit / 2);
    std::string order;
    for (size_t k = 0; k < nk; ++k)
        order += (k ? ", " : "") + std::string("a.") + Ident(def.columns[def.key[k]].name) +
                 " COLLATE " + def.key_collation[k];
    std::vector<sql::Statement> slices;
    // Runs at least once, so slices[0] exists to supply the key. With a limit of 2,000, a key of 2
    // columns and 1,500 columns in all, the first slice takes (2000 - 2) / 2 = 999 columns and the
    // second the other 501.
    for (size_t from = 0, to = 0; from < n || slices.empty(); from = to) {
        // The first slice makes room for the key.
        to = std::min(n, from + (slices.empty() ? (limit > nk ? (limit - nk) / 2 : 0) : slice));
        std::string cols = slices.empty() ? KeyColumns(def, "a.") : "";
        // Puts the two values of a column side by side, a before b, which the comparison loop
        // relies on to find its pairs.
        for (size_t c = from; c < to; ++c)
            for (const char* side : {"a.", "b."})
                cols += (cols.empty() ? "" : ", ") + std::string(side) + Ident(def.columns[c].name);
        slices.emplace_back();
        if (!(st = slices.back().Prepare(db, "SELECT " + cols + " FROM " + def.User("main") +
                                                 " AS a JOIN " + def.User("peer") + " AS b ON " +
                                                 SameKeySql(def, "b.", "a.") + " WHERE " +
                                                 KeyNotNull(def, "a.") + " ORDER BY " + order)))
            return st;
    }
    for (;;) {
        bool same = true, more = false;
        // Each slice is stepped once a round even after a difference is found; skipping one would
        // leave it a row behind the others. Only the value comparison stops early.
        for (size_t i = 0; i < slices.size(); ++i) {
            sql::Statement& s = slices[i];
            const bool row = s.Step(&st);
            if (!st) return st;
            if (i == 0) more = row;
            // The first slice decides whether there is a row. Another slice that ends sooner or
            // later would pair values of different rows.
            if (row != more) return Status::Error("the rows changed while they were compared");
            if (!row) continue;
            const int first = i == 0 ? static_cast<int>(nk) : 0;
            // The number of column pairs once the key is set aside: 2,000 result columns with a
            // key of 2 give 999 pairs.
            const int count = (sqlite3_column_count(s.get()) - first) / 2;
            for (int c = 0; c < count && same; ++c)
                same =
                    Value::From(s.Value(first + 2 * c)) == Value::From(s.Value(first + 2 * c + 1));
        }
        if (!more) break;
        if (same) continue;
        // slices[0] still stands on the row just compared, because it is stepped again only in the
        // next round.
        if (static_cast<int>(out->sample_different.size()) < kSampleKeys)
            out->sample_different.push_back(KeyOf(slices[0], 0, nk));
        ++out->different;
    }
    return st;
}

}  // namespace

Status ReadFileConflictDetails(const std::string& path, std::vector<ConflictDetail>* conflicts,
                               bool includeResolved) {
    conflicts->clear();
    sql::Connection db;
    Status st = OpenReplica(path, false, &db);
    if (!st) return st;
    sql::Statement s;
    // The loop reads these columns by position. Those of ResolutionColumns follow as 13 to 15:
    // time resolved, resolving replica and resolution.
    if (!(st = s.Prepare(db,
                         "SELECT id, tbl, cols, pk, winner, winner_origin, winner_time, loser, "
                         "loser_origin, loser_time, reason, detected, loser_ver, " +
                             ResolutionColumns(db, "main") +
                             " FROM main._quorvel_conflicts ORDER BY id")))
        return ReadError(path, db, st);
    while (s.Step(&st)) {
        ConflictDetail c;
        if (s.Type(13) != SQLITE_NULL) {
            if (!includeResolved) continue;
            c.resolved_time = TimeOrEmpty(s, 13);
            c.resolved_by = ReplicaOrEmpty(s, 14);
            c.resolution = s.Text(15);
        }
        // The id is computed from the record's content and not taken from the id column. FindById
        // in Resolve.cpp computes it from the same columns, so an id listed here can be looked up
        // there.
        c.id = ConflictId(s.Text(1), s.BlobView(3), s.Int(8), s.Int(12), s.BlobView(7),
                          s.Type(7) == SQLITE_NULL);
        c.table = s.Text(1);
        c.columns = SplitColumns(s.Text(2));
        if (!DecodeRow(s.Blob(3), &c.key)) c.readable = false;
        // Reads three adjacent columns: the encoded row, its replica and its time, so 4 to 6 for
        // the winner and 7 to 9 for the loser. A NULL row means the version was a deletion. A row
        // whose length differs from the column list makes the record unreadable.
        auto version = [&](int col, ConflictVersion* v) {
            v->deleted = s.Type(col) == SQLITE_NULL;
            if (!v->deleted &&
                (!DecodeRow(s.Blob(col), &v->row) || v->row.size() != c.columns.size()))
                c.readable = false;
            v->replica = ReplicaOrEmpty(s, col + 1);
            v->time = TimeOrEmpty(s, col + 2);
        };
        version(4, &c.winner);
        version(7, &c.loser);
        c.reason = s.Text(10);
        c.detected = TimeOrEmpty(s, 11);
        conflicts->push_back(std::move(c));
    }
    return st ? st : ReadError(path, db, st);
}

Status CompareReplicas(const std::string& a, const std::string& b, ReplicaComparison* result) {
    *result = ReplicaComparison();
    sql::Connection db;
    Status st = OpenReplica(a, false, &db);
    if (!st) return st;
    // The connection is read-only, and so is every database attached to it.
    struct stat info;
    if (!(st = CheckFile(b, &info))) return st;
    // Has to come before the ATTACH, since a read-only connection cannot roll back a hot journal
    // itself.
    PlayBackHotJournal(b);
    sql::Statement attach;
    if (!(st = attach.Prepare(db, "ATTACH ?1 AS peer"))) return st;
    attach.BindText(1, b);
    if (!(st = attach.Run())) return ReadError(b, db, st);
    attach = sql::Statement();
    int64_t objects = 0;
    // ATTACH does not yet read the file's content. This first query does, so a file that is no
    // database fails here under b's name; the count itself is not used.
    if (!(st = sql::QueryInt(db, "SELECT count(*) FROM peer.sqlite_schema", &objects)))
        return ReadError(b, db, st);
    if (!(st = RequireReplica(db, "peer", b))) return st;

    // One read transaction: each file is read as of one commit, whatever writers do meanwhile.
    sql::Transaction txn(&db);
    if (!(st = txn.Begin("DEFERRED"))) return ReadError(a, db, st);
    Side sa, sb;
    sa.schema = "main";
    sa.path = a;
    sb.schema = "peer";
    sb.path = b;
    for (Side* s : {&sa, &sb}) {
        if (!(st = LoadIds(db, s))) return ReadError(s->path, db, st);
        if (!(st = LoadTables(db, s))) return st;
    }
    result->set_a = sa.set;
    result->set_b = sb.set;
    result->replica_a = IdText(sa.id);
    result->replica_b = IdText(sb.id);

    // Collects the tables of both files by name, so the result is in name order whichever side a
    // table came from.
    std::map<std::string, TableComparison> tables;
    for (auto& [name, def] : sa.tables) {
        TableComparison& t = tables[name];
        t.name = name;
        auto other = sb.tables.find(name);
        if (other == sb.tables.end()) {
            t.kind = TableComparison::Kind::kOnlyInA;
        } else if (other->second.shape != def.shape) {
            // The rows are not compared here, because CompareTable reads both sides through a
            // single definition.
            t.kind = TableComparison::Kind::kShapeDiffers;
        } else if (!(st = CompareTable(db, def, &t))) {
            return ReadError(a + " and " + b, db, st);
        }
    }
    for (auto& [name, def] : sb.tables) {
        if (sa.tables.count(name)) continue;
        TableComparison& t = tables[name];
        t.name = name;
        t.kind = TableComparison::Kind::kOnlyInB;
    }
    for (auto& [name, t] : tables) result->tables.push_back(std::move(t));
    return Status::Ok();
}

}  // namespace quorvel::replication
