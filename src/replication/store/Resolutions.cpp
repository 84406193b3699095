/*
 * Reads and writes the small records that let two files tell whether their conflicts changed since
 * they last met, and derives stable ids for conflict records. ReadState takes a file's current
 * high marks, WriteMarker stores those of both files under the peer's key, and ReadMarker returns
 * them for a later comparison. Tables or columns that an older file lacks read as empty or zero
 * instead of failing.
 */
#include "replication/store/Resolutions.h"

#include <cstdio>

#include "replication/sqlite/Values.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

namespace {

// A statement that cannot be prepared or stepped gives false, just as an absent table does.
bool HasTable(const sql::Connection& db, const std::string& schema, const std::string& table) {
    sql::Statement s;
    if (!s.Prepare(db,
                   "SELECT 1 FROM " + schema + ".sqlite_schema WHERE type = 'table' AND name = ?1"))
        return false;
    s.BindText(1, table);
    Status st;
    return s.Step(&st);
}

bool Resolvable(const sql::Connection& db, const std::string& schema) {
    return HasColumn(db, schema, "_quorvel_conflicts", "resolved_seq");
}

}  // namespace

Status ReadState(const sql::Connection& db, const std::string& schema, ConflictState* out) {
    *out = ConflictState{};
    Status st =
        sql::QueryInt(db, "SELECT max(id) FROM " + schema + "._quorvel_conflicts", &out->maxId);
    if (!st || !Resolvable(db, schema)) return st;
    // max() skips NULLs by itself, so the condition leaves the result alone; stating it lets
    // SQLite use an index that is partial on the same condition. Without the column, maxSeq stays
    // at the 0 set above.
    return sql::QueryInt(db,
                         "SELECT max(resolved_seq) FROM " + schema +
                             "._quorvel_conflicts WHERE resolved_seq IS NOT NULL",
                         &out->maxSeq);
}

std::string MarkerKey(int64_t peer) { return "resolutions:" + std::to_string(peer); }

Status ReadMarker(const sql::Connection& db, const std::string& schema, int64_t peer,
                  ConflictState* self, ConflictState* other) {
    *self = *other = ConflictState{};
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT v FROM " + schema + "._quorvel_meta WHERE k = ?1");
    if (!st) return st;
    s.BindText(1, MarkerKey(peer));
    if (s.Step(&st)) {
        // The order is self's maxId and maxSeq, then other's, as WriteMarker joins them: "12 3 9
        // 0" gives self {12, 3} and other {9, 0}. Parsing goes through this array so that a value
        // with fewer than four numbers leaves both states at zero, as a missing row does.
        long long v[4] = {0, 0, 0, 0};
        if (std::sscanf(s.Text(0).c_str(), "%lld %lld %lld %lld", &v[0], &v[1], &v[2], &v[3]) ==
            4) {
            *self = ConflictState{v[0], v[1]};
            *other = ConflictState{v[2], v[3]};
        }
    }
    return st;
}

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

std::string ConflictId(const std::string& table, std::string_view pk, int64_t loserOrigin,
                       int64_t loserVer, std::string_view loserRow, bool loserDeleted) {
    // The lengths keep table and key apart: table "ab" with key "c" gives "2:ab1:c", table "a"
    // with key "bc" gives "1:a2:bc". Origin 5 and version 9 then add "/5/9". Changing this text
    // changes the id of every conflict.
    std::string identity = std::to_string(table.size()) + ":" + table + std::to_string(pk.size()) +
                           ":" + std::string(pk) + "/" + std::to_string(loserOrigin) + "/" +
                           std::to_string(loserVer);
    // Version 0 cannot tell two losers of one key and origin apart, so the row's content, or the
    // fact that it was deleted, joins the identity.
    if (loserVer == 0)
        identity += loserDeleted ? std::string("/deleted") : "/" + std::string(loserRow);
    return Sha256Hex(identity).substr(0, kConflictIdDigits);
}

std::string ResolutionColumns(const sql::Connection& db, const std::string& schema) {
    return Resolvable(db, schema) ? "resolved, resolved_by, resolution" : "NULL, NULL, NULL";
}

}  // namespace quorvel::replication
