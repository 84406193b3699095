/*
 * Settles kept conflicts and forgets replicas in one file, and carries both kinds of decision
 * between the two files of an exchange. A resolution marks conflict records with a growing number,
 * resolved_seq, after writing the lost version back if it is restored; a forgotten replica gets a
 * row in its own table. The local calls each work in one write transaction, opened by
 * OpenForResolving. The carrying calls find what one file has and the other lacks and commit each
 * file through the caller's function. Markers kept in both files let resolutions be skipped when
 * nothing has moved since the last time.
 */
#include "replication/Resolve.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <vector>

#include "replication/Replica.h"
#include "replication/Values.h"

namespace quorvel::replication {

using sql::Ident;

namespace {

// Ids have 12 digits, and a prefix of at least 4 is accepted as long as it fits a single conflict.
constexpr size_t kIdDigits = 12;
constexpr size_t kMinIdDigits = 4;

// A failed prepare gives the same answer as a missing table.
bool HasTable(const sql::Connection& db, const std::string& schema, const std::string& table) {
    sql::Statement s;
    if (!s.Prepare(db,
                   "SELECT 1 FROM " + schema + ".sqlite_schema WHERE type = 'table' AND name = ?1"))
        return false;
    s.BindText(1, table);
    Status st;
    return s.Step(&st);
}

// Tests only resolved_seq. EnsureResolutionColumns adds that column last, so its presence stands
// for all four; a new column would have to go before it.
bool Resolvable(const sql::Connection& db, const std::string& schema) {
    return HasColumn(db, schema, "_quorvel_conflicts", "resolved_seq");
}

// The state of a file's conflicts that a resolution can change: its newest record and its newest
// resolution. Both are read from an index, whatever the number of records.
struct ConflictState {
    // A new record raises maxId and a new resolution raises maxSeq, so comparing the pair shows
    // whether either was added.
    int64_t maxId = 0;
    int64_t maxSeq = 0;
    bool operator==(const ConflictState& o) const { return maxId == o.maxId && maxSeq == o.maxSeq; }
};

Status ReadState(const sql::Connection& db, const std::string& schema, ConflictState* out) {
    *out = ConflictState{};
    Status st =
        sql::QueryInt(db, "SELECT max(id) FROM " + schema + "._quorvel_conflicts", &out->maxId);
    // A file without the resolution columns keeps maxSeq at 0, and the query below, which names
    // resolved_seq, is not run on it.
    if (!st || !Resolvable(db, schema)) return st;
    // The WHERE repeats the condition of the partial index made in EnsureResolutionColumns; SQLite
    // can use such an index only when the query implies its condition.
    return sql::QueryInt(db,
                         "SELECT max(resolved_seq) FROM " + schema +
                             "._quorvel_conflicts WHERE resolved_seq IS NOT NULL",
                         &out->maxSeq);
}

// What a file recorded, at the end of its last exchange with peer, about both files' states.
std::string MarkerKey(int64_t peer) { return "resolutions:" + std::to_string(peer); }

// Reads the marker that schema keeps about peer. The text "12 3 15 4" gives self {12, 3} and other
// {15, 4}. A missing marker, or text without four numbers, leaves both at zero; PeopleInStep then
// sees a mismatch as soon as either file has a resolution, so the work is done again and not
// skipped.
Status ReadMarker(const sql::Connection& db, const std::string& schema, int64_t peer,
                  ConflictState* self, ConflictState* other) {
    *self = *other = ConflictState{};
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT v FROM " + schema + "._quorvel_meta WHERE k = ?1");
    if (!st) return st;
    s.BindText(1, MarkerKey(peer));
    if (s.Step(&st)) {
        long long v[4] = {0, 0, 0, 0};
        if (std::sscanf(s.Text(0).c_str(), "%lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3]) ==
            4) {
            *self = ConflictState{v[0], v[1]};
            *other = ConflictState{v[2], v[3]};
        }
    }
    return st;
}

// Replaces the earlier marker for this peer. The numbers must stay in the order ReadMarker scans
// them: this file's pair first, then the peer's.
Status WriteMarker(sql::Connection& db, const std::string& schema, int64_t peer,
                   const ConflictState& self, const ConflictState& other) {
    sql::Statement s;
    Status st =
        s.Prepare(db, "INSERT OR REPLACE INTO " + schema + "._quorvel_meta(k, v) VALUES(?1, ?2)");
    if (!st) return st;
    s.BindText(1, MarkerKey(peer));
    s.BindText(2, std::to_string(self.maxId) + " " + std::to_string(self.maxSeq) + " " +
                      std::to_string(other.maxId) + " " + std::to_string(other.maxSeq));
    return s.Run();
}

// by is the replica that did the forgetting, in the file where it was done, and at the moment as a
// Julian day.
struct Forgotten {
    int64_t by = 0;
    std::string in;
    double at = 0;
};

// A file without the table has forgotten nobody, which is an empty map and no error. The map is
// keyed by the forgotten replica's id.
Status ReadForgotten(const sql::Connection& db, const std::string& schema,
                     std::map<int64_t, Forgotten>* out) {
    out->clear();
    if (!HasTable(db, schema, "_quorvel_forgotten")) return Status::Ok();
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT replica, forgotten_by, forgotten_in, at FROM " + schema +
                                  "._quorvel_forgotten");
    if (!st) return st;
    while (s.Step(&st)) (*out)[s.Int(0)] = Forgotten{s.Int(1), s.Text(2), s.Double(3)};
    return st;
}

// One record as found by id.
struct Found {
    std::vector<int64_t> rows;  // every record of this identity in the file
    std::string id, table, cols, pk, loser;
    // A deletion is stored as a NULL loser, which the string above could not tell from an empty
    // value.
    bool loserDeleted = false;
    std::string resolution, resolvedBy;
    double resolvedAt = 0;
};

// The cast to unsigned char is needed because tolower is undefined for the negative values a plain
// char can hold.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Opens the file for writing and leaves txn begun, so whatever the caller reads, decides and
// writes belongs to one transaction. txn must have been made on the same db. The caller has to
// commit; the columns added here stay only if it does.
Status OpenForResolving(const std::string& path, sql::Connection* db, sql::Transaction* txn,
                        Side* side) {
    Status st = OpenReplicaFile(path, true, db);
    if (!st) return st;
    // IMMEDIATE takes the write lock before the first read, so no other writer can add a record or
    // use up a resolution number between the reads and the writes that rest on them.
    if (!(st = txn->Begin("IMMEDIATE"))) return ReadError(path, *db, st);
    bool replica = false;
    if (!(st = IsReplica(*db, "main", &replica))) return ReadError(path, *db, st);
    if (!replica) return FileError(path, "not a replica (run init or clone first)");
    side->schema = "main";
    side->path = path;
    if (!(st = LoadIds(*db, side))) return ReadError(path, *db, st);
    if (!(st = EnsureResolutionColumns(*db, "main"))) return ReadError(path, *db, st);
    return Status::Ok();
}

// Ids are not stored, so this computes the id of every record in the file and matches the given
// prefix against it. It succeeds only for exactly one unresolved conflict. Otherwise it returns a
// message and sets failure to tell an unusable id from a conflict already resolved; on a database
// error failure is left alone.
Status FindById(const sql::Connection& db, const std::string& path, const std::string& given,
                Found* found, ResolveFailure* failure) {
    const std::string want = Lower(given);
    // Checked after lowering, so "3FA2" is accepted as "3fa2", while "3fa" is too short and "3fag"
    // has a digit outside the range.
    if (want.size() < kMinIdDigits || want.size() > kIdDigits ||
        want.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *failure = ResolveFailure::kUnknownId;
        return FileError(
            path, "'" + given + "' is not a conflict id (" + std::to_string(kMinIdDigits) + " to " +
                      std::to_string(kIdDigits) + " hexadecimal digits, as conflicts lists them)");
    }
    sql::Statement s;
    Status st = s.Prepare(db,
                          "SELECT id, tbl, cols, pk, loser_origin, loser_ver, loser, resolved, "
                          "resolved_by, resolution FROM main._quorvel_conflicts ORDER BY id");
    if (!st) return st;
    std::set<std::string> ids;
    while (s.Step(&st)) {
        const bool deleted = s.Type(6) == SQLITE_NULL;
        std::string id =
            ConflictId(s.Text(1), s.BlobView(3), s.Int(4), s.Int(5), s.BlobView(6), deleted);
        // Compares only as many digits as were given, so "3fa2" matches each id that starts with
        // it.
        if (id.compare(0, want.size(), want) != 0) continue;
        ids.insert(id);
        // From the second distinct id on, the search has failed already; the loop goes on only to
        // count the matches for the message.
        if (ids.size() > 1) continue;
        found->rows.push_back(s.Int(0));
        // A file can hold the same lost version in several records. With records 4 and 9 of one
        // id, rows becomes {4, 9}, so both are marked together; the descriptive fields come from
        // record 4, and a resolution from whichever has one first.
        if (found->rows.size() > 1) {
            // Another record of the same lost version: resolved if any of them is.
            if (found->resolution.empty() && s.Type(7) != SQLITE_NULL) {
                found->resolution = s.Text(9);
                found->resolvedBy = IdText(s.Int(8));
                found->resolvedAt = s.Double(7);
            }
            continue;
        }
        found->id = id;
        found->table = s.Text(1);
        found->cols = s.Text(2);
        found->pk = s.Blob(3);
        found->loser = s.Blob(6);
        found->loserDeleted = deleted;
        if (s.Type(7) != SQLITE_NULL) {
            found->resolution = s.Text(9);
            found->resolvedBy = IdText(s.Int(8));
            found->resolvedAt = s.Double(7);
        }
    }
    if (!st) return ReadError(path, db, st);
    if (ids.empty()) {
        *failure = ResolveFailure::kUnknownId;
        return FileError(path,
                         "no conflict with id " + given + " (conflicts --all lists them all)");
    }
    if (ids.size() > 1) {
        *failure = ResolveFailure::kUnknownId;
        return FileError(path, "conflict id " + given + " matches " + std::to_string(ids.size()) +
                                   " conflicts; give more of its digits");
    }
    // Refusing here keeps a second call from writing an old row back over changes made since the
    // first.
    if (!found->resolution.empty()) {
        *failure = ResolveFailure::kAlreadyResolved;
        return FileError(path, "conflict " + found->id + " is already resolved (" +
                                   found->resolution + " by " + found->resolvedBy + " at " +
                                   TimeText(found->resolvedAt) + ")");
    }
    return Status::Ok();
}

// Marks the records resolved, each with the next resolution number of the file.
Status MarkResolved(sql::Connection& db, const std::string& schema,
                    const std::vector<int64_t>& rows, int64_t by, const std::string& how,
                    double at) {
    // Numbering continues from the file's newest: with maxSeq 7 and rows {3, 9}, record 3 gets 8
    // and record 9 gets 9. The higher maxSeq is what later tells PeopleInStep that there is
    // something to carry. The resolution columns must exist before this is called.
    ConflictState state;
    Status st = ReadState(db, schema, &state);
    if (!st) return st;
    sql::Statement u;
    if (!(st = u.Prepare(db, "UPDATE " + schema +
                                 "._quorvel_conflicts SET resolved = ?1, resolved_by = ?2, "
                                 "resolution = ?3, resolved_seq = ?4 WHERE id = ?5")))
        return st;
    for (int64_t row : rows) {
        u.BindDouble(1, at);
        u.BindInt(2, by);
        u.BindText(3, how);
        u.BindInt(4, ++state.maxSeq);
        u.BindInt(5, row);
        if (!(st = u.Run())) return st;
    }
    return Status::Ok();
}

// Joins the values in key order as SQL literals, so a key of 7 and the text x reads 7, 'x'.
std::string KeyText(const Row& key) {
    std::string s;
    for (size_t k = 0; k < key.size(); ++k) s += (k ? ", " : "") + Literal(key[k]);
    return s;
}

// Writes the lost version of f into its table as a user's client would, so that the tracking
// triggers record it as a local change.
Status WriteBack(sql::Connection& db, const std::string& path, const Found& f,
                 ResolveReport* report) {
    // Every refusal below starts with this text. All checks on the table and the record come
    // before the first write.
    const std::string fail = "cannot restore conflict " + f.id + ": ";
    int64_t tracked = 0;
    sql::Statement q;
    Status st = q.Prepare(db, "SELECT count(*) FROM main._quorvel_tables WHERE name = ?1");
    if (!st) return st;
    q.BindText(1, f.table);
    if (q.Step(&st)) tracked = q.Int(0);
    if (!st) return ReadError(path, db, st);
    TableDef def;
    std::string why;
    // why is filled when the table can no longer be tracked, which counts below as no longer
    // replicated, like a name missing from _quorvel_tables.
    if (tracked && !(st = ReadTableDef(db, "main", f.table, &def, &why))) return st;
    if (!tracked || !why.empty())
        return FileError(path, fail + "table " + f.table + " is no longer replicated");
    // A key with a different number of values than the table's present key cannot address a row,
    // so the record counts as unreadable. A deleted loser has no row to decode.
    Row key, row;
    if (!DecodeRow(f.pk, &key) || key.size() != def.key.size() ||
        (!f.loserDeleted && !DecodeRow(f.loser, &row)))
        return FileError(path, fail + "the record cannot be read");
    report->table = f.table;
    report->key = KeyText(key);
    report->deleted = f.loserDeleted;
    const int nk = static_cast<int>(key.size());
    // Key values take parameters 1 to nk in each statement below; row values follow from nk + 1.
    auto bindKey = [&](sql::Statement& s) {
        for (int k = 0; k < nk; ++k) BindValue(s.get(), k + 1, key[k]);
    };
    if (f.loserDeleted) {
        sql::Statement d;
        if (!(st = d.Prepare(db,
                             "DELETE FROM " + def.User("main") + " WHERE " + def.KeyMatch("", 1))))
            return st;
        // When the row is gone already, the DELETE matches nothing and still succeeds, and the
        // conflict is marked restored.
        bindKey(d);
        if (!(st = d.Run())) return FileError(path, fail + st.message() + "; nothing was changed");
        return Status::Ok();
    }
    const std::vector<std::string> cols = SplitColumns(f.cols);
    if (cols.size() != row.size()) return FileError(path, fail + "the record cannot be read");
    // Each recorded column must still exist, matched without regard to ASCII case as SQLite
    // matches names. Columns the table has gained since are allowed: the UPDATE leaves them as
    // they are and the INSERT gives them their defaults.
    for (const std::string& c : cols) {
        bool there = std::any_of(def.columns.begin(), def.columns.end(), [&](const Column& dc) {
            return sqlite3_stricmp(dc.name.c_str(), c.c_str()) == 0;
        });
        if (!there)
            return FileError(path, fail + "table " + f.table + " no longer has column " + c);
    }
    // The present row decides between UPDATE and INSERT. A REPLACE would delete the old row first
    // and lose the values of columns the record does not know.
    sql::Statement exists;
    if (!(st = exists.Prepare(
              db, "SELECT 1 FROM " + def.User("main") + " WHERE " + def.KeyMatch("", 1))))
        return st;
    bindKey(exists);
    const bool present = exists.Step(&st);
    if (!st) return ReadError(path, db, st);
    sql::Statement w;
    std::string sqlText;
    if (present) {
        std::string sets;
        // With one key column and three recorded columns, the assignments use ?2 to ?4 and the
        // WHERE uses ?1.
        for (size_t c = 0; c < cols.size(); ++c)
            sets += (c ? ", " : "") + Ident(cols[c]) + " = ?" + std::to_string(nk + 1 + c);
        sqlText = "UPDATE " + def.User("main") + " SET " + sets + " WHERE " + def.KeyMatch("", 1);
    } else {
        std::string names, values;
        for (size_t c = 0; c < cols.size(); ++c) {
            names += (c ? ", " : "") + Ident(cols[c]);
            values += (c ? ", ?" : "?") + std::to_string(nk + 1 + c);
        }
        // Numbered as in the UPDATE; the key's own parameters go unused.
        sqlText = "INSERT INTO " + def.User("main") + "(" + names + ") VALUES(" + values + ")";
    }
    if (!(st = w.Prepare(db, sqlText))) return st;
    // Binding the key is valid for the INSERT too: SQLite accepts each index up to the highest one
    // in the statement, so ?1 can be bound although the text starts at ?2.
    bindKey(w);
    for (size_t c = 0; c < row.size(); ++c)
        BindValue(w.get(), nk + 1 + static_cast<int>(c), row[c]);
    // A constraint or a trigger of the table can refuse the row. The caller then returns without a
    // commit, and the conflict stays unresolved.
    if (!(st = w.Run())) return FileError(path, fail + st.message() + "; nothing was changed");
    return Status::Ok();
}

// The shared path of restore and dismiss: open, find, write back if restoring, mark, commit. The
// row and the mark are committed together, so a restored row cannot be left with an open conflict,
// nor a mark without its row.
Status Resolve(const std::string& path, const std::string& id, bool restore,
               ResolveReport* report) {
    *report = ResolveReport{};
    sql::Connection db;
    // Declared after db so that it is destroyed first, while the connection still exists.
    sql::Transaction txn(&db);
    Side side;
    Status st = OpenForResolving(path, &db, &txn, &side);
    if (!st) return st;
    Found f;
    if (!(st = FindById(db, path, id, &f, &report->failure))) return st;
    // The full id, even when the caller gave only its first digits.
    report->id = f.id;
    if (restore && !(st = WriteBack(db, path, f, report))) return st;
    if (!(st = MarkResolved(db, "main", f.rows, side.id, restore ? "restored" : "dismissed",
                            NowJulian())))
        return ReadError(path, db, st);
    // Counts the conflict, not the records in f.rows that share its id.
    report->count = 1;
    if (!(st = txn.Commit())) return ReadError(path, db, st);
    return Status::Ok();
}

}  // namespace

// Builds a text from what identifies the lost version and hashes it, so any file holding the same
// values gives the same id. The winner and the local row id stay out of it. A change to this text
// changes every id that users have seen, and CarryResolutions must match records by the same
// fields.
std::string ConflictId(const std::string& table, std::string_view pk, int64_t loserOrigin,
                       int64_t loserVer, std::string_view loserRow, bool loserDeleted) {
    // The lengths keep table and key apart: table "ab" with key "c" gives 2:ab1:c, while table "a"
    // with key "bc" gives 1:a2:bc. Without them both would read abc.
    std::string identity = std::to_string(table.size()) + ":" + table + std::to_string(pk.size()) +
                           ":" + std::string(pk) + "/" + std::to_string(loserOrigin) + "/" +
                           std::to_string(loserVer);
    // A version of 0 does not tell two lost rows of one key and origin apart, so the row's own
    // bytes, or the fact of its deletion, join the identity.
    if (loserVer == 0)
        identity += loserDeleted ? std::string("/deleted") : "/" + std::string(loserRow);
    return Sha256Hex(identity).substr(0, kIdDigits);
}

// Gives three columns in one order in either case, so a caller's column positions do not depend on
// the file.
std::string ResolutionColumns(const sql::Connection& db, const std::string& schema) {
    return Resolvable(db, schema) ? "resolved, resolved_by, resolution" : "NULL, NULL, NULL";
}

// Safe to repeat: it adds only what the file lacks. Both resolving and carrying call it before
// they write to these objects.
Status EnsureResolutionColumns(sql::Connection& db, const std::string& schema) {
    Status st;
    if (!Resolvable(db, schema)) {
        // The order matters: resolved_seq comes last because Resolvable looks for it alone. If it
        // were added earlier and a later column failed, the file would pass for complete.
        for (const char* col :
             {"resolved REAL", "resolved_by INTEGER", "resolution TEXT", "resolved_seq INTEGER"}) {
            // Takes the name before the space, "resolved" out of "resolved REAL". A column already
            // there is skipped, since SQLite refuses to add it twice.
            std::string name(col, std::string(col).find(' '));
            if (HasColumn(db, schema, "_quorvel_conflicts", name)) continue;
            if (!(st = db.Exec("ALTER TABLE " + schema + "._quorvel_conflicts ADD COLUMN " + col)))
                return st;
        }
    }
    // The index covers resolved records only, which keeps finding the newest number cheap. SQLite
    // wants the schema on the index name and not on the table after ON.
    return db.Exec("CREATE INDEX IF NOT EXISTS " + schema +
                   "._quorvel_conflicts_resolved ON _quorvel_conflicts(resolved_seq) WHERE "
                   "resolved_seq IS NOT NULL; CREATE TABLE IF NOT EXISTS " +
                   schema +
                   "._quorvel_forgotten(replica INTEGER PRIMARY KEY, forgotten_by INTEGER NOT "
                   "NULL, forgotten_in TEXT NOT NULL, at REAL NOT NULL)");
}

Status RestoreConflict(const std::string& path, const std::string& id, ResolveReport* report) {
    return Resolve(path, id, true, report);
}

// Only marks the records; the table keeps the winner's row.
Status DismissConflict(const std::string& path, const std::string& id, ResolveReport* report) {
    return Resolve(path, id, false, report);
}

Status DismissAllConflicts(const std::string& path, ResolveReport* report) {
    *report = ResolveReport{};
    sql::Connection db;
    sql::Transaction txn(&db);
    Side side;
    Status st = OpenForResolving(path, &db, &txn, &side);
    if (!st) return st;
    // The ids are gathered before the first update, so no record is changed while the query over
    // them is still running. With none open, the call succeeds with a count of 0.
    std::vector<int64_t> rows;
    sql::Statement s;
    if (!(st = s.Prepare(db,
                         "SELECT id FROM main._quorvel_conflicts WHERE resolved IS NULL "
                         "ORDER BY id")))
        return ReadError(path, db, st);
    while (s.Step(&st)) rows.push_back(s.Int(0));
    if (!st) return ReadError(path, db, st);
    if (!(st = MarkResolved(db, "main", rows, side.id, "dismissed", NowJulian())) ||
        !(st = txn.Commit()))
        return ReadError(path, db, st);
    report->count = static_cast<int64_t>(rows.size());
    return Status::Ok();
}

// Records the replica as forgotten and drops it from the known peers, in one transaction. It
// refuses malformed ids, this replica's own id, ids forgotten before and ids not known here, in
// that order.
Status ForgetReplica(const std::string& path, const std::string& replicaId, ForgetReport* report) {
    *report = ForgetReport{};
    const std::string want = Lower(replicaId);
    report->replica = want;
    if (want.size() != 16 || want.find_first_not_of("0123456789abcdef") != std::string::npos) {
        report->failure = ResolveFailure::kUnknownId;
        return FileError(path, "'" + replicaId +
                                   "' is not a replica id (16 hexadecimal digits, as status "
                                   "shows them)");
    }
    // Ids are stored as signed integers, so the upper half wraps to negative: ffffffffffffffff
    // becomes -1. A signed parse would stop at the largest positive value and give the wrong id.
    const int64_t replica = static_cast<int64_t>(std::strtoull(want.c_str(), nullptr, 16));
    sql::Connection db;
    sql::Transaction txn(&db);
    Side side;
    Status st = OpenForResolving(path, &db, &txn, &side);
    if (!st) return st;
    if (replica == side.id)
        return FileError(path, want + " is this replica's own id; forget drops other replicas");
    std::map<int64_t, Forgotten> forgotten;
    if (!(st = ReadForgotten(db, "main", &forgotten))) return ReadError(path, db, st);
    // Tested before the peers table, because forgetting removes the peer's row: asked the other
    // way round, a forgotten replica would be reported as unknown.
    if (auto it = forgotten.find(replica); it != forgotten.end()) {
        report->failure = ResolveFailure::kAlreadyResolved;
        return FileError(path, "replica " + want + " was already forgotten (by " +
                                   IdText(it->second.by) + " at " + TimeText(it->second.at) + ")");
    }
    int64_t known = 0;
    if (!(st = sql::QueryInt(
              db,
              "SELECT count(*) FROM main._quorvel_peers WHERE replica = " + std::to_string(replica),
              &known)))
        return ReadError(path, db, st);
    // A mistyped but well-formed id ends here and is not recorded, which matters because
    // CarryForgotten would spread it to other files.
    if (!known) {
        report->failure = ResolveFailure::kUnknownId;
        return FileError(path,
                         "no replica " + want + " is known here (status lists the known ones)");
    }
    // The file's absolute name tells a user elsewhere which copy forgot the replica.
    std::string where = path;
    // realpath allocates the result, which is freed here. When it fails, the path stays as given.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        where = real;
        ::free(real);
    }
    sql::Statement ins;
    if (!(st = ins.Prepare(db,
                           "INSERT INTO main._quorvel_forgotten(replica, forgotten_by, "
                           "forgotten_in, at) VALUES(?1, ?2, ?3, ?4)")))
        return ReadError(path, db, st);
    ins.BindInt(1, replica);
    ins.BindInt(2, side.id);
    ins.BindText(3, where);
    ins.BindDouble(4, NowJulian());
    // One commit covers both writes, so the replica does not end up forgotten and still listed as
    // a peer, or in neither table.
    if (!(st = ins.Run()) ||
        !(st = db.Exec("DELETE FROM main._quorvel_peers WHERE replica = " +
                       std::to_string(replica))) ||
        !(st = txn.Commit()))
        return ReadError(path, db, st);
    return Status::Ok();
}

// Looks in each file's list for the other file's replica, since either one may have done the
// forgetting. The error names the path of the forgotten file, and the details come from the list
// that holds it.
Status RefuseForgotten(const sql::Connection& db, const Side& a, const Side& b) {
    for (auto [s, o] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        std::map<int64_t, Forgotten> forgotten;
        Status st = ReadForgotten(db, s->schema, &forgotten);
        if (!st) return ReadError(s->path, db, st);
        auto it = forgotten.find(o->id);
        if (it == forgotten.end()) continue;
        return FileError(o->path, "replica " + IdText(o->id) + " was forgotten by replica " +
                                      IdText(it->second.by) + " (" + it->second.in + ") at " +
                                      TimeText(it->second.at) +
                                      ", so its exchanges are refused (they could bring back rows "
                                      "deleted since); make a new replica with clone instead");
    }
    return Status::Ok();
}

// Tells whether the two files have nothing to carry to each other, without writing. It compares
// the forgotten replicas first, then the conflict states with the markers.
Status PeopleInStep(const sql::Connection& db, const Side& a, const Side& b, bool* inStep) {
    *inStep = false;
    std::map<int64_t, Forgotten> fa, fb;
    Status st;
    if (!(st = ReadForgotten(db, a.schema, &fa)) || !(st = ReadForgotten(db, b.schema, &fb)))
        return st;
    // With equal sizes, finding each of a's entries in b is enough to show equal sets. Only the
    // ids count; who forgot a replica, and when, may differ.
    if (fa.size() != fb.size()) return Status::Ok();
    for (auto& [replica, f] : fa)
        if (!fb.count(replica)) return Status::Ok();
    ConflictState sa, sb;
    if (!(st = ReadState(db, a.schema, &sa)) || !(st = ReadState(db, b.schema, &sb))) return st;
    // With no resolution on either side there is nothing to carry, whatever the records.
    if (sa.maxSeq == 0 && sb.maxSeq == 0) {
        *inStep = true;
        return Status::Ok();
    }
    // Both files' markers must agree with both current states. If a marks {12, 3} for itself and a
    // new record makes it {13, 3}, the files are out of step, since b may already hold a
    // resolution for that record.
    ConflictState aSelf, aOther, bSelf, bOther;
    if (!(st = ReadMarker(db, a.schema, b.id, &aSelf, &aOther)) ||
        !(st = ReadMarker(db, b.schema, a.id, &bSelf, &bOther)))
        return st;
    *inStep = aSelf == sa && aOther == sb && bSelf == sb && bOther == sa;
    return Status::Ok();
}

// Gives each file the forgotten replicas only the other knows: {5} in a and {7} in b become {5, 7}
// in both. It refuses before writing anything if either file has forgotten the other.
Status CarryForgotten(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit) {
    Status st = RefuseForgotten(db, a, b);
    if (!st) return st;
    std::map<int64_t, Forgotten> fa, fb;
    if (!(st = ReadForgotten(db, a.schema, &fa)) || !(st = ReadForgotten(db, b.schema, &fb)))
        return st;
    for (auto [from, fromSet, to, toSet] :
         {std::tuple{&a, &fa, &b, &fb}, std::tuple{&b, &fb, &a, &fa}}) {
        bool wrote = false;
        for (auto& [replica, f] : *fromSet) {
            if (toSet->count(replica)) continue;
            // The receiving file may never have had the table. The entry is copied with its
            // original replica, file and time, so messages name where the forgetting was done.
            if (!(st = EnsureResolutionColumns(db, to->schema))) return st;
            sql::Statement ins;
            if (!(st = ins.Prepare(db, "INSERT OR IGNORE INTO " + to->schema +
                                           "._quorvel_forgotten(replica, forgotten_by, "
                                           "forgotten_in, at) VALUES(?1, ?2, ?3, ?4)")))
                return st;
            ins.BindInt(1, replica);
            ins.BindInt(2, f.by);
            ins.BindText(3, f.in);
            ins.BindDouble(4, f.at);
            if (!(st = ins.Run()) ||
                !(st = db.Exec("DELETE FROM " + to->schema +
                               "._quorvel_peers WHERE replica = " + std::to_string(replica))))
                return st;
            wrote = true;
        }
        // A file that received nothing is not committed.
        if (wrote && !(st = commit(*to))) return st;
    }
    return Status::Ok();
}

// Copies resolutions to the file where the same conflict is still open, then leaves markers so the
// next exchange can skip this. Past the in-step check both files need the resolution columns,
// because the queries name them without testing.
Status CarryResolutions(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit) {
    bool inStep = false;
    Status st = PeopleInStep(db, a, b, &inStep);
    if (!st || inStep) return st;
    ConflictState sa, sb;
    if (!(st = ReadState(db, a.schema, &sa)) || !(st = ReadState(db, b.schema, &sb))) return st;
    // What each file takes from the other: records resolved there and not here. Both lists are
    // found before either file is written, so each file's final state is known in advance.
    struct Take {
        int64_t row;
        double at;
        int64_t by;
        std::string how;
    };
    std::vector<Take> toA, toB;
    for (auto [from, to, list] : {std::tuple{&a, &b, &toB}, std::tuple{&b, &a, &toA}}) {
        sql::Statement q;
        // Matches records by the fields that make up ConflictId, with the loser's content compared
        // only when the version is 0. IS is used where a value may be NULL, as a deleted loser is,
        // since NULL = NULL is not true in SQL.
        if (!(st = q.Prepare(db, "SELECT x.id, o.resolved, o.resolved_by, o.resolution FROM " +
                                     from->schema + "._quorvel_conflicts AS o JOIN " + to->schema +
                                     "._quorvel_conflicts AS x ON x.tbl = o.tbl AND "
                                     "x.loser_origin IS o.loser_origin AND x.loser_ver IS "
                                     "o.loser_ver AND x.pk = o.pk AND (o.loser_ver <> 0 OR "
                                     "x.loser IS o.loser) WHERE o.resolved_seq IS NOT NULL AND "
                                     "x.resolved IS NULL ORDER BY x.id")))
            return st;
        // Several resolved records in one file can match the same open record in the other. Only
        // the first is taken; a second would put the predicted maxSeq below out of step with the
        // records actually changed.
        std::set<int64_t> seen;
        while (q.Step(&st))
            if (seen.insert(q.Int(0)).second)
                list->push_back(Take{q.Int(0), q.Double(1), q.Int(2), q.Text(3)});
        if (!st) return st;
    }
    // Updates add no records, so maxId stays. Each take uses one number: a maxSeq of 4 with two
    // takes ends at 6.
    const ConflictState finalA{sa.maxId, sa.maxSeq + static_cast<int64_t>(toA.size())};
    const ConflictState finalB{sb.maxId, sb.maxSeq + static_cast<int64_t>(toB.size())};
    for (auto [side, list, self, other] :
         {std::tuple{&b, &toB, finalB, finalA}, std::tuple{&a, &toA, finalA, finalB}}) {
        sql::Statement u;
        if (!(st = u.Prepare(db, "UPDATE " + side->schema +
                                     "._quorvel_conflicts SET resolved = ?1, resolved_by = ?2, "
                                     "resolution = ?3, resolved_seq = ?4 WHERE id = ?5")))
            return st;
        // The number is the receiving file's own next one, while the replica, time and kind are
        // copied from the resolution it takes.
        int64_t seq = (side == &a ? sa : sb).maxSeq;
        for (const Take& t : *list) {
            u.BindDouble(1, t.at);
            u.BindInt(2, t.by);
            u.BindText(3, t.how);
            u.BindInt(4, ++seq);
            u.BindInt(5, t.row);
            if (!(st = u.Run())) return st;
        }
        const Side& peer = side == &a ? b : a;
        // The marker goes into the same commit as the updates and already names the state the peer
        // will reach. If the second file's commit does not happen, its own marker does not match,
        // and the next call finds the rest again. Markers are written even when both lists are
        // empty.
        if (!(st = WriteMarker(db, side->schema, peer.id, self, other)) || !(st = commit(*side)))
            return st;
    }
    return Status::Ok();
}

}  // namespace quorvel::replication
