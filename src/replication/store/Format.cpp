#include "replication/store/Format.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

namespace quorvel::replication {

namespace {

// Format 1 to 2: conflict records may be owed to another file, and found again by their loser.
Status OweConflictRecords(sql::Connection& db, const std::string& schema) {
    Status st;
    if (!HasColumn(db, schema, "_quorvel_conflicts", "owed_to") &&
        !(st = db.Exec("ALTER TABLE " + schema + "._quorvel_conflicts ADD COLUMN owed_to INTEGER")))
        return st;
    return db.Exec("CREATE INDEX IF NOT EXISTS " + schema +
                   "._quorvel_conflicts_loser ON _quorvel_conflicts(tbl, loser_origin, "
                   "loser_ver); CREATE INDEX IF NOT EXISTS " +
                   schema +
                   "._quorvel_conflicts_owed ON _quorvel_conflicts(owed_to) WHERE owed_to IS "
                   "NOT NULL");
}

// The tracking triggers of every tracked table are made again as this version writes them
// (kTrackingTriggers): key changes are seen under the key's own collation and through the
// rowid, and rows a REPLACE might remove are only noted.
// A table that lost its triggers (rebuilt) or whose columns changed since it was tracked is left
// as it is, for the exchange's repair or for init to find.
Status RenewTrackingTriggers(sql::Connection& db, const std::string& schema) {
    int64_t version = 0;
    Status st = sql::QueryInt(
        db, "SELECT coalesce((SELECT v FROM " + schema + "._quorvel_meta WHERE k = 'tracking'), 1)",
        &version);
    if (!st || version >= kTrackingTriggers) return st;
    std::vector<std::tuple<int64_t, std::string, std::string>> tables;
    {
        sql::Statement s;
        if (!(st = s.Prepare(db, "SELECT id, name, shape FROM " + schema + "._quorvel_tables")))
            return st;
        while (s.Step(&st)) tables.emplace_back(s.Int(0), s.Text(1), s.Text(2));
        if (!st) return st;
    }
    sql::Statement has;
    if (!(st = has.Prepare(db, "SELECT 1 FROM " + schema +
                                   ".sqlite_schema WHERE type = 'trigger' AND name = ?1 AND "
                                   "tbl_name = ?2 COLLATE NOCASE")))
        return st;
    for (auto& [id, name, shape] : tables) {
        has.BindText(1, "_quorvel_t" + std::to_string(id) + "_ins");
        has.BindText(2, name);
        const bool tracked = has.Step(&st);
        has.Reset();
        if (!st) return st;
        if (!tracked) continue;
        TableDef def;
        std::string why;
        if (!(st = ReadTableDef(db, schema, name, &def, &why))) return st;
        if (!why.empty() || def.shape != shape) continue;
        def.id = id;
        if (!(st = CreateTriggers(db, def, schema))) return st;
    }
    return db.Exec("INSERT OR REPLACE INTO " + schema +
                   "._quorvel_meta(k, v) VALUES ('tracking', " + std::to_string(kTrackingTriggers) +
                   ")");
}

// Format 2 to 3: every origin's history starts at the position the file holds, from the
// checkpoint every file upgraded at that position draws (store/History.h). What came before is
// not known: a fork made before the upgrade, whose versions lie below these positions, goes
// unseen.
Status StartHistories(sql::Connection& db, const std::string& schema) {
    sql::Statement q, put;
    Status st;
    if (!(st = q.Prepare(db,
                         "SELECT origin, ver FROM " + schema + "._quorvel_vector WHERE ver > 0")) ||
        !(st = put.Prepare(
              db, "INSERT OR IGNORE INTO " + schema + "._quorvel_meta(k, v) VALUES(?1, ?2)")))
        return st;
    std::vector<std::pair<int64_t, int64_t>> at;
    while (q.Step(&st)) at.emplace_back(q.Int(0), q.Int(1));
    if (!st) return st;
    for (auto& [origin, ver] : at) {
        put.BindText(1, HistoryKey(origin));
        put.BindText(2, EncodeHistory({{ver, BaseHash(origin, ver)}}));
        if (!(st = put.Run())) return st;
    }
    return Status::Ok();
}

// Each step brings a file to the format `to`. A step marked `again` is safe to take again on a
// file that has it, and is (files of format 2 made before resolutions existed lack their
// columns); the others are taken only by files of an older format.
struct UpgradeStep {
    int to;
    bool again;
    std::function<Status(sql::Connection&, const std::string& schema)> take;
};

const std::vector<UpgradeStep>& Steps() {
    static const std::vector<UpgradeStep> steps = {
        {2, true, EnsureResolutionColumns},
        {2, true, OweConflictRecords},
        {2, true, RenewTrackingTriggers},
        {3, false, StartHistories},
    };
    return steps;
}

}  // namespace

bool IsStoreTable(const std::string& name) {
    return std::find(kStoreTables.begin(), kStoreTables.end(), name) != kStoreTables.end();
}

Status CreateStoreTables(sql::Connection& db, const std::string& schema) {
    const std::string sc = schema + ".";
    return db.Exec(
        "CREATE TABLE " + sc +
        "_quorvel_meta(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
        "CREATE TABLE " +
        sc +
        "_quorvel_tables(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
        "  shape TEXT NOT NULL);"
        "CREATE TABLE " +
        sc +
        "_quorvel_vector(origin INTEGER PRIMARY KEY, ver INTEGER NOT NULL);"
        "CREATE TABLE " +
        sc +
        "_quorvel_peers(replica INTEGER NOT NULL, origin INTEGER NOT NULL, "
        "  ver INTEGER NOT NULL, PRIMARY KEY(replica, origin)) WITHOUT ROWID;"
        "CREATE TABLE " +
        sc +
        "_quorvel_collected(origin INTEGER PRIMARY KEY, ver INTEGER NOT NULL);"
        "CREATE TABLE " +
        sc +
        "_quorvel_conflicts(id INTEGER PRIMARY KEY, tbl TEXT NOT NULL, "
        "  cols TEXT NOT NULL, pk BLOB NOT NULL, winner BLOB, winner_origin INTEGER, "
        "  winner_ver INTEGER, winner_time REAL, loser BLOB, loser_origin INTEGER, "
        "  loser_ver INTEGER, loser_time REAL, reason TEXT NOT NULL, detected REAL NOT NULL, "
        "  owed_to INTEGER, resolved REAL, resolved_by INTEGER, resolution TEXT, "
        "  resolved_seq INTEGER);"
        "CREATE INDEX " +
        sc +
        "_quorvel_conflicts_resolved ON _quorvel_conflicts(resolved_seq) "
        "  WHERE resolved_seq IS NOT NULL;"
        "CREATE TABLE " +
        sc +
        "_quorvel_forgotten(replica INTEGER PRIMARY KEY, "
        "  forgotten_by INTEGER NOT NULL, forgotten_in TEXT NOT NULL, at REAL NOT NULL);"
        "CREATE INDEX " +
        sc +
        "_quorvel_conflicts_loser ON _quorvel_conflicts(tbl, loser_origin, "
        "  loser_ver);"
        // The idle check looks for owed records; almost none ever are.
        "CREATE INDEX " +
        sc +
        "_quorvel_conflicts_owed ON _quorvel_conflicts(owed_to) "
        "  WHERE owed_to IS NOT NULL;");
}

Status CreateStore(sql::Connection& db, const std::string& set, int64_t id) {
    Status st = CreateStoreTables(db, "main");
    if (!st) return st;
    sql::Statement s;
    st = s.Prepare(db,
                   "INSERT INTO main._quorvel_meta(k, v) VALUES ('format', ?3), ('set', ?1), "
                   "('replica', ?2), ('clock', 0), ('compact', 1), ('tracking', ?4)");
    if (!st) return st;
    s.BindText(1, set);
    s.BindInt(2, id);
    s.BindInt(3, kReplicaFormat);
    s.BindInt(4, kTrackingTriggers);
    return s.Run();
}

Status UpgradeFile(sql::Connection& db, Side& side, bool* upgraded) {
    *upgraded = false;
    Status st;
    const int from = side.format;
    if (side.format < kReplicaFormat) {
        if (!(st = db.Exec("INSERT OR REPLACE INTO " + side.schema +
                           "._quorvel_meta(k, v) VALUES ('format', " +
                           std::to_string(kReplicaFormat) + ")")))
            return st;
        side.format = kReplicaFormat;
        *upgraded = true;
    }
    for (const UpgradeStep& step : Steps())
        if ((step.again || from < step.to) && !(st = step.take(db, side.schema))) return st;
    return Status::Ok();
}

Status EnsureResolutionColumns(sql::Connection& db, const std::string& schema) {
    Status st;
    if (!HasColumn(db, schema, "_quorvel_conflicts", "resolved_seq")) {
        for (const char* col :
             {"resolved REAL", "resolved_by INTEGER", "resolution TEXT", "resolved_seq INTEGER"}) {
            std::string name(col, std::string(col).find(' '));
            if (HasColumn(db, schema, "_quorvel_conflicts", name)) continue;
            if (!(st = db.Exec("ALTER TABLE " + schema + "._quorvel_conflicts ADD COLUMN " + col)))
                return st;
        }
    }
    return db.Exec("CREATE INDEX IF NOT EXISTS " + schema +
                   "._quorvel_conflicts_resolved ON _quorvel_conflicts(resolved_seq) WHERE "
                   "resolved_seq IS NOT NULL; CREATE TABLE IF NOT EXISTS " +
                   schema +
                   "._quorvel_forgotten(replica INTEGER PRIMARY KEY, forgotten_by INTEGER NOT "
                   "NULL, forgotten_in TEXT NOT NULL, at REAL NOT NULL)");
}

}  // namespace quorvel::replication
