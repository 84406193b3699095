
/*
 * Settles recorded conflicts of a replica file, by writing the lost version back or by dismissing
 * it, and drops other replicas from the file's list of known ones. A call first takes the write
 * lock through OpenForResolving, then looks up what it was given, makes its changes and commits
 * last, so a return before the commit leaves nothing committed. A restore goes through the user's
 * table like an ordinary write, with the file's version state loaded before and saved after it,
 * and a row it displaces becomes a new conflict. The calls for one conflict or one replica also
 * translate the failing status into the report's failure.
 */
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>
#include <set>
#include <vector>

#include "replication/Replica.h"
#include "replication/sqlite/Values.h"
#include "replication/store/Format.h"
#include "replication/store/Resolutions.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

using sql::Ident;
namespace {

// A shorter prefix is refused before the records are read.
constexpr size_t kMinIdDigits = 4;

// One record as found by id.
struct Found {
    std::vector<int64_t> rows;  // every record of this identity in the file
    // pk and loser are encoded rows, to be read with DecodeRow; cols is the list of column names
    // that belong to loser and winner, for SplitColumns.
    std::string id, table, cols, pk, loser;
    bool loserDeleted = false;
    // The version that won, as the record keeps it.
    std::string winner;
    // Tells a deletion that won from a row: the winner column is NULL then and winner holds no row
    // to decode.
    bool winnerDeleted = false;
    int64_t winnerOrigin = 0, winnerVer = 0, loserOrigin = 0;
    double winnerTime = 0;
    // Stays empty while no record of this identity is resolved; FindById uses that as its test and
    // refuses the id otherwise.
    std::string resolution, resolvedBy;
    double resolvedAt = 0;
};

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The failure the reports name, by the code of st.
ResolveFailure ResolveFailureOf(const Status& st) {
    // Success and the remaining codes, such as kRefused or a read error, all give kNone, so a
    // caller has to look at the Status to know whether the call succeeded.
    switch (st.code()) {
        case StatusCode::kUnknownId:
            return ResolveFailure::kUnknownId;
        case StatusCode::kAlreadyDone:
            return ResolveFailure::kAlreadyResolved;
        default:
            return ResolveFailure::kNone;
    }
}

// Leaves db open with a write transaction begun and side's ids loaded. txn must have been built on
// the same db, and the caller commits it.
Status OpenForResolving(const std::string& path, sql::Connection* db, sql::Transaction* txn,
                        Side* side) {
    Status st = OpenReplicaFile(path, true, db);
    if (!st) return st;
    // IMMEDIATE takes the write lock before anything is read, so no other writer can resolve a
    // record or use a resolution number between the reads here and the updates that follow.
    if (!(st = txn->Begin("IMMEDIATE"))) return ReadError(path, *db, st);
    bool replica = false;
    if (!(st = IsReplica(*db, "main", &replica))) return ReadError(path, *db, st);
    if (!replica)
        return FileError(StatusCode::kNotReplica, path, "not a replica (run init or clone first)");
    side->schema = "main";
    side->path = path;
    if (!(st = LoadIds(*db, side))) return ReadError(path, *db, st);
    // Has to run before FindById and MarkResolved, whose statements name the resolution columns.
    // It is part of the transaction, so it lasts only if the call commits.
    if (!(st = EnsureResolutionColumns(*db, "main"))) return ReadError(path, *db, st);
    return Status::Ok();
}

// Finds the conflict whose id starts with the given digits. Ids are not stored, so the id of every
// record is computed and compared. Fails when no id or more than one matches, and when the one
// found is already resolved.
Status FindById(const sql::Connection& db, const std::string& path, const std::string& given,
                Found* found) {
    const std::string want = Lower(given);
    if (want.size() < kMinIdDigits || want.size() > kConflictIdDigits ||
        want.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return FileError(StatusCode::kUnknownId, path,
                         "'" + given + "' is not a conflict id (" + std::to_string(kMinIdDigits) +
                             " to " + std::to_string(kConflictIdDigits) +
                             " hexadecimal digits, as conflicts lists them)");
    }
    sql::Statement s;
    Status st = s.Prepare(db,
                          "SELECT id, tbl, cols, pk, loser_origin, loser_ver, loser, resolved, "
                          "resolved_by, resolution, winner, winner_origin, winner_ver, "
                          "winner_time FROM main._quorvel_conflicts ORDER BY id");
    if (!st) return st;
    std::set<std::string> ids;
    while (s.Step(&st)) {
        const bool deleted = s.Type(6) == SQLITE_NULL;
        std::string id =
            ConflictId(s.Text(1), s.BlobView(3), s.Int(4), s.Int(5), s.BlobView(6), deleted);
        // Compares only as many digits as were given: 3fa9 matches every id that begins with 3fa9.
        if (id.compare(0, want.size(), want) != 0) continue;
        // A set, because several records can share one identity. They count as one match, and only
        // different ids make the prefix ambiguous.
        ids.insert(id);
        // The lookup has failed by now. The scan goes on only to count the matching ids for the
        // message, and found is not filled any further.
        if (ids.size() > 1) continue;
        found->rows.push_back(s.Int(0));
        if (found->rows.size() > 1) {
            // Another record of the same lost version: resolved if any of them is.
            if (found->resolution.empty() && s.Type(7) != SQLITE_NULL) {
                found->resolution = s.Text(9);
                found->resolvedBy = IdText(s.Int(8));
                found->resolvedAt = s.Double(7);
            }
            // The other fields stay those of the record with the lowest row id; later ones add
            // their row number and, if needed, how they were resolved.
            continue;
        }
        found->id = id;
        found->table = s.Text(1);
        found->cols = s.Text(2);
        found->pk = s.Blob(3);
        found->loser = s.Blob(6);
        found->loserDeleted = deleted;
        found->winnerDeleted = s.Type(10) == SQLITE_NULL;
        found->winner = s.Blob(10);
        found->winnerOrigin = s.Int(11);
        found->loserOrigin = s.Int(4);
        found->winnerVer = s.Int(12);
        found->winnerTime = s.Double(13);
        if (s.Type(7) != SQLITE_NULL) {
            found->resolution = s.Text(9);
            found->resolvedBy = IdText(s.Int(8));
            found->resolvedAt = s.Double(7);
        }
    }
    // Step reports a failure through st and ends the loop like the last row does, so this test
    // must come before an empty result is taken for an unknown id.
    if (!st) return ReadError(path, db, st);
    if (ids.empty()) {
        return FileError(StatusCode::kUnknownId, path,
                         "no conflict with id " + given + " (conflicts --all lists them all)");
    }
    if (ids.size() > 1) {
        return FileError(StatusCode::kUnknownId, path,
                         "conflict id " + given + " matches " + std::to_string(ids.size()) +
                             " conflicts; give more of its digits");
    }
    // Refuses a second restore or dismissal, even if only one of several records of this identity
    // is marked.
    if (!found->resolution.empty()) {
        return FileError(StatusCode::kAlreadyDone, path,
                         "conflict " + found->id + " is already resolved (" + found->resolution +
                             " by " + found->resolvedBy + " at " + TimeText(found->resolvedAt) +
                             ")");
    }
    return Status::Ok();
}

// Marks the records resolved, each with the next resolution number of the file.
Status MarkResolved(sql::Connection& db, const std::string& schema,
                    const std::vector<int64_t>& rows, int64_t by, const std::string& how,
                    double at) {
    // The highest number is read once and counted up from there: with maxSeq 7, three records get
    // 8, 9 and 10 in the order of rows. This relies on the caller's write transaction, as another
    // writer could otherwise use the same numbers.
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

std::string KeyText(const Row& key) {
    std::string s;
    for (size_t k = 0; k < key.size(); ++k) s += (k ? ", " : "") + Literal(key[k]);
    return s;
}

// A row of a table as it stands, with the version the file holds of it (origin 0 when its clock
// row was collected and the version is not known).
struct RowState {
    // When false, row is empty, though origin and ver can still be set by the clock row of a
    // deletion.
    bool present = false;
    Row row;  // every stored column, in the table's order
    int64_t origin = 0, ver = 0;
    double t = 0;
};

// Records the key's pending writes as versions of this replica, then reads the key's row and
// version.
Status ReadRowState(sql::Connection& db, Side* side, const TableDef& def, const Row& key,
                    RowState* out) {
    *out = RowState{};
    int64_t minted = 0;
    // Folding comes first so that the version read below belongs to the row as it now is. Without
    // it, a write still pending would be paired with the version before it.
    Status st = FoldTable(db, side, def, &minted);
    if (!st) return st;
    const int nk = static_cast<int>(key.size());
    sql::Statement r;
    if (!(st = r.Prepare(db, "SELECT " + def.ColumnList("") + " FROM " + def.User("main") +
                                 " WHERE " + def.KeyMatch("", 1))))
        return st;
    for (int k = 0; k < nk; ++k) BindValue(r.get(), k + 1, key[k]);
    // The assignment is intended: whether a row was found is kept as present, and the columns are
    // read only if there was one. Step's own failure is checked after it.
    if ((out->present = r.Step(&st)))
        for (size_t c = 0; c < def.columns.size(); ++c)
            out->row.push_back(Value::From(r.Value(static_cast<int>(c))));
    if (!st) return st;
    sql::Statement v;
    if (!(st = v.Prepare(db, "SELECT origin, ver, t FROM " + def.Clock("main") + " WHERE " +
                                 def.SlotMatch(1))))
        return st;
    for (int k = 0; k < nk; ++k) BindValue(v.get(), k + 1, key[k]);
    // Without a clock row, origin and ver keep the 0 set at the start, which KeepReplaced takes
    // for a version not known.
    if (v.Step(&st)) {
        out->origin = v.Int(0);
        out->ver = v.Int(1);
        out->t = v.Double(2);
    }
    return st;
}

// Keeps the row a restore replaced as a new unresolved conflict record, the restored version
// its winner: restoring one version must not lose another without a record. The record is owed
// to the replica that wrote the replaced row (or to the other replica of the restored record,
// when this one wrote it), which gets its copy at their next exchange.
Status KeepReplaced(sql::Connection& db, const Side& side, const TableDef& def, const Found& f,
                    const Row& key, RowState replaced, const RowState& restored,
                    ResolveReport* report) {
    Status st;
    // A row whose clock row was collected and that still holds the winner of the restored
    // record is that winner's version.
    if (replaced.ver == 0 && !f.winnerDeleted) {
        // replaced was passed by value, so filling in its version here does not touch the caller's
        // copy. The values must be equal to the stored winner's; otherwise the version stays 0.
        Row won;
        if (DecodeRow(f.winner, &won) && won == replaced.row) {
            replaced.origin = f.winnerOrigin;
            replaced.ver = f.winnerVer;
            replaced.t = f.winnerTime;
        }
    }
    // Joins the names with the 0x1f character, which keeps names holding commas or spaces apart.
    std::string cols;
    for (const Column& c : def.columns) cols += (cols.empty() ? "" : "\x1f") + c.name;
    const std::string pk = EncodeRow(key);
    // A file of the first format cannot owe records: this one stays here.
    const bool owes = HasColumn(db, "main", "_quorvel_conflicts", "owed_to");
    // The column owed_to and its parameter ?14 are added together or not at all; the later uses of
    // index 14 test owes for the same reason.
    sql::Statement ins;
    if (!(st = ins.Prepare(db, std::string("INSERT INTO main._quorvel_conflicts(tbl, cols, pk, "
                                           "winner, winner_origin, winner_ver, winner_time, "
                                           "loser, loser_origin, loser_ver, loser_time, reason, "
                                           "detected") +
                                   (owes ? ", owed_to" : "") +
                                   ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                                   "?13" +
                                   (owes ? ", ?14" : "") + ")")))
        return st;
    ins.BindText(1, def.name);
    ins.BindText(2, cols);
    ins.BindBlob(3, pk);
    // NULL as the winner records that the restored version was a deletion, the same meaning
    // FindById gives it when reading.
    if (restored.present)
        ins.BindBlob(4, EncodeRow(restored.row));
    else
        ins.BindNull(4);
    ins.BindInt(5, restored.origin);
    ins.BindInt(6, restored.ver);
    ins.BindDouble(7, restored.t);
    // Never NULL, since WriteBack calls this only when a row was there before. Held in a variable
    // because the id below must be computed from the same bytes.
    const std::string loser = EncodeRow(replaced.row);
    ins.BindBlob(8, loser);
    ins.BindInt(9, replaced.origin);
    ins.BindInt(10, replaced.ver);
    ins.BindDouble(11, replaced.t);
    ins.BindText(12, "replaced by restoring conflict " + f.id);
    ins.BindDouble(13, NowJulian());
    // Owed to the writer of the replaced row, or, when that is this replica, to the other replica
    // of the restored record.
    if (owes) ins.BindNull(14);
    // Takes the first candidate that is known, not this replica and one of its peers. If this
    // replica wrote both the replaced row and the winner, the loser's origin is tried last. If
    // none fits, the NULL bound above stays and the record is owed to nobody.
    for (int64_t to : {replaced.origin, f.winnerOrigin, f.loserOrigin})
        if (owes && to != 0 && to != side.id && side.peers.count(to)) {
            ins.BindInt(14, to);
            break;
        }
    if (!(st = ins.Run())) return st;
    // Built from the same values as the inserted record, so the id reported is the one FindById
    // computes for it, and the replaced row can itself be restored by that id.
    report->kept_id =
        ConflictId(def.name, pk, replaced.origin, replaced.ver, loser, /*loserDeleted=*/false);
    return Status::Ok();
}

// Writes the lost version of f into its table as a user's client would, so that the tracking
// triggers record it as a local change, and keeps the row it replaces as a new conflict.
Status WriteBack(sql::Connection& db, Side* side, const std::string& path, const Found& f,
                 ResolveReport* report) {
    const std::string fail = "cannot restore conflict " + f.id + ": ";
    int64_t tracked = 0, tableId = 0;
    sql::Statement q;
    Status st = q.Prepare(db, "SELECT id FROM main._quorvel_tables WHERE name = ?1");
    if (!st) return st;
    q.BindText(1, f.table);
    if (q.Step(&st)) {
        tracked = 1;
        tableId = q.Int(0);
    }
    if (!st) return ReadError(path, db, st);
    TableDef def;
    std::string why;
    // why is a second way to fail, apart from st: a table that is still listed but gives a reason
    // here is reported as no longer replicated.
    if (tracked && !(st = ReadTableDef(db, "main", f.table, &def, &why))) return st;
    if (!tracked || !why.empty())
        return FileError(path, fail + "table " + f.table + " is no longer replicated");
    def.id = tableId;
    Row key, row;
    // The stored key must have as many parts as the table's key has today; a key changed in length
    // since is refused. A deletion has no lost row, so only its key is decoded.
    if (!DecodeRow(f.pk, &key) || key.size() != def.key.size() ||
        (!f.loserDeleted && !DecodeRow(f.loser, &row)))
        return FileError(path, fail + "the record cannot be read");
    report->table = f.table;
    report->key = KeyText(key);
    report->deleted = f.loserDeleted;
    const int nk = static_cast<int>(key.size());
    auto bindKey = [&](sql::Statement& s) {
        // The key takes parameters 1 to nk in all three statements, and column values follow from
        // nk + 1.
        for (int k = 0; k < nk; ++k) BindValue(s.get(), k + 1, key[k]);
    };
    std::vector<std::string> cols;
    if (!f.loserDeleted) {
        cols = SplitColumns(f.cols);
        if (cols.size() != row.size()) return FileError(path, fail + "the record cannot be read");
        // Columns are matched by name, without regard to ASCII case as SQLite does, so their order
        // may have changed. A column the table gained since is not in the record: an UPDATE leaves
        // it alone and an INSERT gives it its default.
        for (const std::string& c : cols) {
            bool there = std::any_of(def.columns.begin(), def.columns.end(), [&](const Column& dc) {
                return sqlite3_stricmp(dc.name.c_str(), c.c_str()) == 0;
            });
            if (!there)
                return FileError(path, fail + "table " + f.table + " no longer has column " + c);
        }
    }
    // Reading the state before the write also folds what was pending on the table, so an earlier
    // local change keeps a version of its own and is not merged with the restored one.
    RowState before, after;
    if (!(st = ReadRowState(db, side, def, key, &before))) return ReadError(path, db, st);
    sql::Statement w;
    std::string sqlText;
    // A lost deletion is restored by deleting the row, which changes nothing if the row is already
    // gone. A lost row is written over the present one or, if there is none, inserted.
    if (f.loserDeleted) {
        sqlText = "DELETE FROM " + def.User("main") + " WHERE " + def.KeyMatch("", 1);
    } else if (before.present) {
        // With a key of 2 columns and 3 values, the SET list uses ?3 to ?5 and the WHERE clause ?1
        // and ?2.
        std::string sets;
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
    bindKey(w);
    // row is empty for a deletion, so nothing is bound beyond the key.
    for (size_t c = 0; c < row.size(); ++c)
        BindValue(w.get(), nk + 1 + static_cast<int>(c), row[c]);
    // A constraint or trigger of the user's table can refuse the row here. The message then names
    // the conflict, and the caller returns without committing.
    if (!(st = w.Run())) return FileError(path, fail + st.message()).NothingChanged();
    // Folds the write just made, so after carries the version number given to the restored row,
    // which KeepReplaced stores as the winner's.
    if (!(st = ReadRowState(db, side, def, key, &after))) return ReadError(path, db, st);
    // A row that was there and is no longer the same was replaced.
    if (before.present && (!after.present || after.row != before.row) &&
        !(st = KeepReplaced(db, *side, def, f, key, before, after, report)))
        return ReadError(path, db, st);
    return Status::Ok();
}

Status Resolve(const std::string& path, const std::string& id, bool restore,
               ResolveReport* report) {
    *report = ResolveReport{};
    sql::Connection db;
    // Declared after db, so it is destroyed before the connection it works on.
    sql::Transaction txn(&db);
    Side side;
    Status st = OpenForResolving(path, &db, &txn, &side);
    if (!st) return st;
    Found f;
    if (!(st = FindById(db, path, id, &f))) return st;
    report->id = f.id;
    if (restore) {
        // Only a restore makes new versions, so only it loads the state that folding works on.
        // SaveState below must come before the commit, or the versions would be stored without the
        // state that counts them.
        if (!(st = LoadState(db, &side))) return ReadError(path, db, st);
        if (!(st = WriteBack(db, &side, path, f, report))) return st;
        if (!(st = SaveState(db, &side))) return ReadError(path, db, st);
    }
    // Marks every record of the identity, not just the first; a record left open would keep the
    // conflict in the unresolved list.
    if (!(st = MarkResolved(db, "main", f.rows, side.id, restore ? "restored" : "dismissed",
                            NowJulian())))
        return ReadError(path, db, st);
    // One conflict, even when several records of the same identity were marked.
    report->count = 1;
    // The primary result code is in the low 8 bits: a foreign key failure has the extended code
    // 787, and 787 & 0xff is 19, SQLITE_CONSTRAINT. Other commit failures are reported as errors
    // of the file.
    if (!(st = txn.Commit())) {
        // A deferred foreign key is checked only now: the restored row's parent is gone.
        if (restore && (db.ExtendedCode() & 0xff) == SQLITE_CONSTRAINT)
            return FileError(path, "cannot restore conflict " + f.id + ": " + st.message())
                .NothingChanged();
        return ReadError(path, db, st);
    }
    return Status::Ok();
}

}  // namespace

Status RestoreConflict(const std::string& path, const std::string& id, ResolveReport* report) {
    Status st = Resolve(path, id, true, report);
    // Set only now because Resolve begins by clearing the whole report.
    report->failure = ResolveFailureOf(st);
    return st;
}

Status DismissConflict(const std::string& path, const std::string& id, ResolveReport* report) {
    // Without restore no row or version of the user's tables is touched; the records are only
    // marked as dismissed.
    Status st = Resolve(path, id, false, report);
    report->failure = ResolveFailureOf(st);
    return st;
}

Status DismissAllConflicts(const std::string& path, ResolveReport* report) {
    *report = ResolveReport{};
    sql::Connection db;
    sql::Transaction txn(&db);
    Side side;
    Status st = OpenForResolving(path, &db, &txn, &side);
    if (!st) return st;
    // The row numbers are collected before the first update, since marking a record changes the
    // very column this query selects by.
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
    // Counts records, so two records of one lost version count as 2 here, where dismissing them by
    // id reports 1.
    report->count = static_cast<int64_t>(rows.size());
    return Status::Ok();
}

namespace {

Status Forget(const std::string& path, const std::string& replicaId, ForgetReport* report) {
    *report = ForgetReport{};
    const std::string want = Lower(replicaId);
    // Set before the id is checked, so a failed call also reports which id it was given, in lower
    // case.
    report->replica = want;
    if (want.size() != 16 || want.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return FileError(StatusCode::kUnknownId, path,
                         "'" + replicaId +
                             "' is not a replica id (16 hexadecimal digits, as status "
                             "shows them)");
    }
    // Read as unsigned so that all 64 bits fit, then kept as a signed number as SQLite stores it:
    // ffffffffffffffff becomes -1, and the SQL text below is built from that value.
    const int64_t replica = static_cast<int64_t>(std::strtoull(want.c_str(), nullptr, 16));
    sql::Connection db;
    sql::Transaction txn(&db);
    Side side;
    Status st = OpenForResolving(path, &db, &txn, &side);
    if (!st) return st;
    if (replica == side.id)
        return FileError(StatusCode::kRefused, path,
                         want + " is this replica's own id; forget drops other replicas");
    std::map<int64_t, Forgotten> forgotten;
    if (!(st = ReadForgotten(db, "main", &forgotten))) return ReadError(path, db, st);
    // Has to come before the test for a known peer. Forgetting deletes the peer's row, so a
    // repeated call would otherwise be told the replica is unknown.
    if (auto it = forgotten.find(replica); it != forgotten.end()) {
        return FileError(StatusCode::kAlreadyDone, path,
                         "replica " + want + " was already forgotten (by " + IdText(it->second.by) +
                             " at " + TimeText(it->second.at) + ")");
    }
    int64_t known = 0;
    if (!(st = sql::QueryInt(
              db,
              "SELECT count(*) FROM main._quorvel_peers WHERE replica = " + std::to_string(replica),
              &known)))
        return ReadError(path, db, st);
    if (!known) {
        return FileError(StatusCode::kUnknownId, path,
                         "no replica " + want + " is known here (status lists the known ones)");
    }
    // The file's absolute name tells a user elsewhere which copy forgot the replica.
    std::string where = path;
    // realpath allocates the result, which must be released with free. If it fails, the path is
    // recorded as it was given.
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
    // The record of forgetting and the removal of the peer are committed together, so the peer
    // does not vanish without a trace of who dropped it.
    if (!(st = ins.Run()) ||
        !(st = db.Exec("DELETE FROM main._quorvel_peers WHERE replica = " +
                       std::to_string(replica))) ||
        !(st = txn.Commit()))
        return ReadError(path, db, st);
    return Status::Ok();
}

}  // namespace

Status ForgetReplica(const std::string& path, const std::string& replicaId, ForgetReport* report) {
    Status st = Forget(path, replicaId, report);
    // Refusing the replica's own id has no counterpart in ResolveFailure and leaves kNone here;
    // only the Status tells of it.
    report->failure = ResolveFailureOf(st);
    return st;
}

}  // namespace quorvel::replication
