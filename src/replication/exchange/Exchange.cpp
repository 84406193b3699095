// The two-way exchange.
//
// One connection opens the source as main and attaches the target as "peer". The exchange runs
// in rounds; each round writes one file T from the other file O: T takes every version of O it
// does not hold (found through O's (origin, ver) index and T's version vector), settles
// conflicts, and records what it now knows. Round 1 writes the source, round 2 the target, and
// more rounds follow only while a round made new versions of its own (rows a constraint refused,
// rows that lost a UNIQUE value or their parent to a concurrent change).
//
// What the engine writes is the origin's result, not a new action of a user, so the engine's
// connection runs with triggers off (what a trigger wrote on the origin arrives as its own
// replicated change), foreign keys off (no cascade or SET NULL acts on an applied change) and
// every write as INSERT OR ABORT (a column's ON CONFLICT REPLACE never removes a row unseen).
// Constraints are settled per round instead:
//   - A refused row is retried after the old versions of all refused rows of its table are
//     removed, so a batch that is consistent at its end (two UNIQUE values swapped, a list
//     reordered under UNIQUE(pos)) fits whatever order its rows come in.
//   - A row that still clashes on a UNIQUE value with a row of another key is a real concurrent
//     clash. The row whose version is older loses and is removed; the side that settles it issues
//     the removal as a new deletion. Both files and every order of meeting compare the same two
//     versions, so they pick the same winner.
//   - Foreign keys are checked once the round's rows are in. A child whose parent was deleted by
//     a change concurrent with the child (the child added or edited where the parent still
//     stood) is removed, as the delete's cascade would have done; a child that the origin itself
//     left without a parent (clients that keep foreign keys off) stays as the origin has it. A
//     row the engine removes takes its children with it.
//   - Any other refusal (a CHECK constraint one file has and the other lacks) keeps the row as it
//     stands in T, issued as a new version that supersedes the refused one everywhere.
// Every version that leaves a table this way is kept whole in the conflicts table of both files.
//
// When both files use a rollback journal, all rounds are one transaction, which SQLite commits
// atomically across the two files. When either is in WAL mode SQLite cannot do that, so each round
// commits on its own; a round writes only its own file, and a file only ever receives versions
// already committed in the file they come from, so a crash between rounds leaves both files
// consistent and the next exchange completes the work. A conflict record written to one file
// before the other has it is marked as owed to the other replica and delivered by the end of the
// exchange, or by the next one after a crash.
//
// Before it reports success the exchange reads back every row it wrote or settled in both files
// and fails unless they are identical, storage class and bytes alike.
//
// Most scheduled exchanges find nothing to do, so a first pass only reads (a deferred
// transaction: shared locks, no journal, no sync) and decides whether anything would be written.
// Only then are both files locked for writing and the rounds run. A change committed by another
// connection after that look is carried by the next exchange, as with any change made during one.
#include "replication/exchange/Exchange.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "replication/Replica.h"
#include "replication/exchange/Mirror.h"
#include "replication/exchange/People.h"
#include "replication/exchange/Schedule.h"
#include "replication/sqlite/Interrupt.h"
#include "replication/sqlite/Progress.h"
#include "replication/sqlite/Values.h"
#include "replication/store/Busy.h"
#include "replication/store/Format.h"
#include "replication/store/Resolutions.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

using sql::Ident;

namespace {

struct Version {
    int64_t ver = 0;
    int64_t origin = 0;
    bool del = false;
    double t = 0;
};

bool Beats(const Version& a, const Version& b) {
    return std::pair(a.ver, a.origin) > std::pair(b.ver, b.origin);
}

struct Conflict {
    std::string table;
    Row key;
    Version winner;
    Row winnerRow;  // empty when the winner is a deletion
    Version loser;
    Row loserRow;
    std::string reason;
    double detected = 0;
};

struct Incoming {
    const TableDef* def = nullptr;
    Row key;
    Version v;
    Row values;  // the whole row; empty for a deletion
    std::optional<Conflict> conflict;
    std::string error;
    int errorCode = 0;
    Row old;  // t's row before it was removed to make room, when it had one
    bool hadOld = false;
    bool hadClock = false;  // t had a clock row for the key
};

// A foreign key between two replicated tables, with its columns as indexes into each table's
// stored columns.
struct ForeignKey {
    std::string child, parent;
    std::vector<int> childCols, parentCols;
};

// Statements on one side for one table.
struct TableOps {
    sql::Statement getClock, putClock, dropClock, getRow, upsert, del;

    Status Prepare(const sql::Connection& db, const TableDef& d, const std::string& sc) {
        int nk = static_cast<int>(d.key.size());
        const std::string kWhere = d.SlotMatch(1);
        std::string kCols, kParams, conflictTarget, sets;
        for (int k = 0; k < nk; ++k) {
            std::string kn = "k" + std::to_string(k);
            kCols += kn + ", ";
            kParams += "?" + std::to_string(k + 1) + ", ";
            // A rowid alias has no index to name a collation for.
            conflictTarget += std::string(k ? ", " : "") + Ident(d.columns[d.key[k]].name) +
                              (d.rowid_alias_key ? "" : " COLLATE " + d.key_collation[k]);
        }
        // Key columns are set too: under NOCASE or RTRIM, or without affinity, a key can change
        // its spelling or storage class and still name the same row.
        std::string vals;
        for (size_t c = 0; c < d.columns.size(); ++c) {
            vals += (c ? ", ?" : "?") + std::to_string(c + 1);
            std::string cn = Ident(d.columns[c].name);
            sets += (sets.empty() ? "" : ", ") + cn + " = excluded." + cn;
        }
        Status st;
        if (!(st = getClock.Prepare(
                  db, "SELECT ver, origin, del, t FROM " + d.Clock(sc) + " WHERE " + kWhere)))
            return st;
        if (!(st = putClock.Prepare(
                  db, "INSERT OR REPLACE INTO " + d.Clock(sc) + "(" + kCols +
                          "ver, origin, del, t) VALUES(" + kParams + "?" + std::to_string(nk + 1) +
                          ", ?" + std::to_string(nk + 2) + ", ?" + std::to_string(nk + 3) + ", ?" +
                          std::to_string(nk + 4) + ")")))
            return st;
        if (!(st = dropClock.Prepare(db, "DELETE FROM " + d.Clock(sc) + " WHERE " + kWhere)))
            return st;
        if (!(st = getRow.Prepare(db, "SELECT " + d.ColumnList("") + " FROM " + d.User(sc) +
                                          " WHERE " + d.KeyMatch("", 1))))
            return st;
        // OR ABORT overrides a column's ON CONFLICT REPLACE, which would remove other rows.
        if (!(st = upsert.Prepare(db, "INSERT OR ABORT INTO " + d.User(sc) + "(" +
                                          d.ColumnList("") + ") VALUES(" + vals + ") ON CONFLICT(" +
                                          conflictTarget + ") DO UPDATE SET " + sets)))
            return st;
        return del.Prepare(db, "DELETE FROM " + d.User(sc) + " WHERE " + d.KeyMatch("", 1));
    }
};

// The statements that apply one batch (the versions of one origin in a range, of one table) in
// a few passes instead of row by row. They cover the versions the row-by-row path would simply
// apply: where t holds no version of the key that o lacks, nor the same version. The others
// (t's clock row x, joined to o's clock row c, meets ByRow) go row by row. All bind ?1 origin,
// ?2 and ?3 the range; the clock statements bind ?4, the highest version of the origin whose
// clock row t collects at once. The bare set is for a t without any clock row: nothing to join
// to, nothing to settle row by row.
struct BatchOps {
    sql::Statement anyClock, count, upsert, del, dropClock, putClock;
    bool bare = false;
    bool whole = false;  // every row of the source is in the range: count reads its size alone

    // Whether t's clock row x meets a version in t that settles row by row: one o has never seen
    // (concurrent), or the very same version. NULL where t has no clock row for the key.
    static std::string ByRow(const VersionVector& ovec) {
        std::string held = "0";
        if (!ovec.empty()) {
            held = "CASE x.origin";
            for (auto& [origin, ver] : ovec)
                held += " WHEN " + std::to_string(origin) + " THEN " + std::to_string(ver);
            held += " ELSE 0 END";
        }
        return "(x.ver > " + held + " OR (x.ver = c.ver AND x.origin = c.origin))";
    }

    static std::string JoinT(const TableDef& td, const std::string& tsc) {
        std::string on;
        for (size_t k = 0; k < td.key.size(); ++k) {
            const std::string kn = "k" + std::to_string(k);
            on += std::string(k ? " AND " : "") + "x." + kn + " = c." + kn;
        }
        return " JOIN " + td.Clock(tsc) + " AS x ON " + on;
    }

    // source is the table o's versions are read from: o's clock, or what o's fold set aside.
    Status Prepare(const sql::Connection& db, const TableDef& td, const std::string& tsc,
                   const TableDef& od, const std::string& osc, const std::string& source,
                   const std::string& byRow, bool bareSet, bool wholeSource) {
        bare = bareSet;
        whole = bare && wholeSource;
        const std::string range = " WHERE c.origin = ?1 AND c.ver > ?2 AND c.ver <= ?3";
        const std::string batched = bare ? range : range + " AND NOT coalesce(" + byRow + ", 0)";
        std::string on, keys, inKeys, conflictTarget, sets;
        for (size_t k = 0; k < td.key.size(); ++k) {
            const std::string col = Ident(td.columns[td.key[k]].name);
            const std::string kn = "k" + std::to_string(k);
            on += std::string(k ? " AND " : "") + "u." + col + " COLLATE " + td.key_collation[k] +
                  " = c." + kn;
            keys += std::string(k ? ", " : "") + "c." + kn;
            inKeys += std::string(k ? ", " : "") + col + " COLLATE " + td.key_collation[k];
            conflictTarget += std::string(k ? ", " : "") + col +
                              (td.rowid_alias_key ? "" : " COLLATE " + td.key_collation[k]);
        }
        for (const Column& c : td.columns) {
            const std::string cn = Ident(c.name);
            sets += (sets.empty() ? "" : ", ") + cn + " = excluded." + cn;
        }
        const std::string withT = source + " AS c" + (bare ? "" : " LEFT" + JoinT(td, tsc));
        const std::string present = "u." + Ident(od.columns[od.key[0]].name) + " IS NOT NULL";
        const std::string withRow = withT + " LEFT JOIN " + od.User(osc) + " AS u ON " + on;
        Status st;
        if (!(st = anyClock.Prepare(db, "SELECT EXISTS (SELECT 1 FROM " + td.Clock(tsc) + ")")))
            return st;
        // The batch's versions, their highest, and how many of their keys t has an older clock
        // row for (the bare count reads the (origin, ver) index alone).
        if (!(st = count.Prepare(db, whole ? "SELECT count(*) FROM " + source
                                           : "SELECT count(*), max(c.ver), " +
                                                 std::string(bare ? "0" : "count(x.k0)") +
                                                 " FROM " + withT + batched)))
            return st;
        // OR ABORT, as row by row: a column's ON CONFLICT REPLACE never removes another row.
        if (!(st = upsert.Prepare(db, "INSERT OR ABORT INTO " + td.User(tsc) + "(" +
                                          td.ColumnList("") + ") SELECT " + od.ColumnList("u.") +
                                          " FROM " + withT + " CROSS JOIN " + od.User(osc) +
                                          " AS u ON " + on + batched + " ON CONFLICT(" +
                                          conflictTarget + ") DO UPDATE SET " + sets)))
            return st;
        if (!(st = del.Prepare(db, "DELETE FROM " + td.User(tsc) + " WHERE (" + inKeys +
                                       ") IN (SELECT " + keys + " FROM " + withRow + batched +
                                       " AND NOT (" + present + "))")))
            return st;
        std::string clockKeys;
        for (size_t k = 0; k < td.key.size(); ++k)
            clockKeys += std::string(k ? ", " : "") + "k" + std::to_string(k);
        // Only keys t has a clock row for have one to drop.
        if (!bare &&
            !(st = dropClock.Prepare(db, "DELETE FROM " + td.Clock(tsc) + " WHERE (" + clockKeys +
                                             ") IN (SELECT " + keys + " FROM " + source + " AS c" +
                                             JoinT(td, tsc) + range + " AND NOT " + byRow +
                                             " AND c.ver <= ?4)")))
            return st;
        return putClock.Prepare(db, "INSERT OR REPLACE INTO " + td.Clock(tsc) + "(" + clockKeys +
                                        ", ver, origin, del, t) SELECT " + keys +
                                        ", c.ver, c.origin, NOT (" + present + "), c.t FROM " +
                                        withRow + batched + " AND c.ver > ?4");
    }
};

void BindKey(sql::Statement& s, const Row& key) {
    for (size_t k = 0; k < key.size(); ++k) BindValue(s.get(), static_cast<int>(k + 1), key[k]);
}

Row Pick(const Row& row, const std::vector<int>& cols) {
    Row out;
    for (int c : cols) out.push_back(row[c]);
    return out;
}

bool AnyNull(const Row& row) {
    return std::any_of(row.begin(), row.end(),
                       [](const Value& v) { return v.type == SQLITE_NULL; });
}

std::string KeyText(const Row& key) {
    std::string s;
    for (size_t k = 0; k < key.size(); ++k) s += (k ? ", " : "") + Literal(key[k]);
    return s;
}

class Exchanger {
public:
    Status Run(const std::string& sourcePath, const std::string& targetPath,
               const ExchangeOptions& options, ExchangeStats* stats);

    // A mirror exchange: only the source (this file) is written, from the mirror fill makes.
    void UseMirror(MirrorFill fill) {
        mirror_ = true;
        fill_ = std::move(fill);
    }
    MirrorTake take_;  // what a mirror exchange did

private:
    Status Open();
    Status OpenMirror();
    Status Configure();
    Status CheckTables();
    Status RepairTracking(Side& t, const Side& o, const std::string& table,
                          std::vector<Row>* marks);
    Status RecordUnseenChanges(Side& t, const std::string& table, const std::vector<Row>& marks);
    // t lacks versions o no longer keeps records of (LacksCollected): t takes o's row wherever
    // the two differ and o has seen t's version of the key.
    Status CatchUp(Side& t, const Side& o, const std::string& table);
    Status LoadForeignKeys();
    // Whether the write path would leave both files as they are: nothing to record as versions,
    // no versions one side lacks, no knowledge of peers to update, no tombstones to clean up, no
    // conflict records owed.
    Status NothingToCarry(bool* idle);
    // One round: t takes every version of o it lacks, settles what that refused, and records
    // what it now knows.
    Status Round(Side& t, Side& o, int64_t* minted, int64_t* applied);
    Status BeginRound(Side& t, Side& o, int64_t* minted);
    Status BusyKeys(const Side& o, const std::string& table, std::set<std::string>* keys);
    Status PullTable(Side& t, Side& o, const std::string& table, int64_t* minted, int64_t* applied);
    // Applies a batch's versions that need no row-by-row settling; *done is false when a
    // constraint refused them, and the whole batch goes row by row.
    // joined serves a t with clock rows, bare one without.
    Status ApplyBatch(const Side& t, BatchOps& joined, BatchOps& bare, int64_t origin, int64_t have,
                      int64_t ver, bool* done, bool* byRowNone, int64_t* applied);
    void LearnFrom(Side& t, const Side& o);
    Status Process(Side& t, Side& o, TableOps& ops, Incoming& in, std::vector<Incoming>* refused,
                   int64_t* applied);
    Status Settle(Side& t, TableOps& ops, std::vector<Incoming>& refused, int64_t* minted,
                  int64_t* applied);
    Status SettleForeignKeys(Side& t, Side& o, int64_t* minted);
    // Writes in's version into t. Returns false with in.error set when a constraint refused it.
    bool Apply(Side& t, TableOps& ops, Incoming& in, Status* hard);
    Status Revert(Side& t, TableOps& ops, Incoming& in, int64_t* minted);
    // Removes t's row of key as the loser of a clash, issuing the removal as a new version.
    Status RemoveAsLoser(Side& t, const TableDef& d, const Row& key, const std::string& reason,
                         int64_t* minted);
    Status FindClashes(Side& t, const Incoming& in, std::vector<Row>* keys);
    Version Mint(Side& t, bool del);
    // The version this round applied to key without writing its clock row ({0, 0} if none).
    Version Unclocked(const std::string& table, const Row& key) const;
    // Whether the version, applied to t in this round, is held by every replica t will know of
    // at the round's end, so that a compacting t collects its clock row before the round ends.
    bool CollectedAtOnce(const Side& t, const Version& v) const;
    // Per origin, what every replica other than t and o is known (to either) to hold.
    void ComputeOthersHold(const Side& t, const Side& o);
    Status GetClock(TableOps& ops, const Row& key, Version* v, bool* found);
    Status GetRow(TableOps& ops, const TableDef& d, const Row& key, Row* row, bool* found);
    Status PutClock(TableOps& ops, const Row& key, const Version& v);
    Status RowExists(const Side& s, const std::string& table, const std::vector<int>& cols,
                     const Row& values, bool* yes);
    TableOps& Ops(Side& s, const std::string& table, Status* st);
    // The statement for sqlText, prepared once per exchange and reset for the next use: the
    // lookups settling constraints run once per row.
    sql::Statement* Prepared(const std::string& sqlText, Status* st);
    // Notes a key settled by a conflict path (a version minted here, a row removed or kept as it
    // stood), to be read back on both sides before the exchange reports success. A plain apply
    // needs no such check: it copies the origin's row as it stands, and a key applied plainly
    // again in a later round of the same exchange must have been settled in between.
    void Touch(const std::string& table, const Row& key);
    Status EnsureConflictColumns(Side& s);
    // Writes a lost version into t's conflicts table at once, owed to the other file, so that
    // no row of a conflict stays in memory.
    Status Keep(Side& t, Conflict&& c);
    // The versions the rounds will carry both ways (counted only while progress is watched).
    int64_t CountToCarry();
    Status DeliverOwedConflicts();
    Status VerifyTouchedRows();
    Status Collect(Side& t);
    Status CommitPoint(const Side& written);
    Status Fail(const Side& s, const Status& e);

    bool mirror_ = false;
    MirrorFill fill_;
    sql::Connection db_;
    sql::Transaction txn_;
    Side a_, b_;
    int64_t schemaLoaded_[2] = {-1, -1};  // the schemas a_'s and b_'s tables were loaded from
    bool single_ = true;              // both files in rollback-journal mode: one atomic transaction
    std::vector<std::string> order_;  // tables, referenced ones first
    std::vector<ForeignKey> fks_;
    std::set<std::string> referenced_;  // tables some replicated table references
    std::set<std::string> children_;    // tables that reference a replicated table
    int64_t conflictCount_ = 0;
    sql::Statement keep_[2], seen_[2];                // by schema: [0] main, [1] peer
    std::map<std::string, TableOps> ops_[2];          // [0] main, [1] peer
    std::map<std::string, sql::Statement> prepared_;  // see Prepared, by SQL text
    std::map<std::string, std::map<std::string, Row>> touched_;
    std::map<std::string, std::map<std::string, Version>> unclocked_;  // see Unclocked
    std::set<std::string> busy_;       // "table\x1ekey" of keys a user wrote during a WAL exchange
    std::set<std::string> folded_[2];  // by schema: tables whose fold set versions aside
    // Rows of referenced tables that left t or changed in this round, and whether the engine
    // removed them itself (then their children go too).
    std::deque<std::tuple<std::string, Row, bool>> gone_;
    std::vector<std::pair<std::string, Row>> written_;  // rows this round wrote, table and row
    std::vector<std::string> committed_;                // files already committed, in order
    std::vector<std::string> upgraded_;                 // files upgraded to the current format
    int64_t maxSeen_ = 0;
    bool oBehind_ = false;            // this round's o lacks what t no longer keeps records of
    std::set<std::string> caughtUp_;  // "table\x1ekey" of keys whose loser a catch-up kept
    bool othersKnown_ = false;        // t knows of replicas besides o
    VersionVector othersHold_;        // valid when othersKnown_
    int64_t changesAtCommit_ = 0;     // the connection's row changes at the last commit
    std::chrono::steady_clock::time_point deadline_;
    int timeLimitSeconds_ = 0;
    int64_t setBasedFrom_ = 200;  // see ExchangeOptions::set_based_from
    std::function<void(const std::string&)> afterCommit_;
};

int StopWhenLate(void* arg) {
    if (InterruptRequested()) return 1;
    auto* deadline = static_cast<std::chrono::steady_clock::time_point*>(arg);
    return std::chrono::steady_clock::now() > *deadline ? 1 : 0;
}

Status Exchanger::Open() {
    struct stat sa, sb;
    Status st = CheckFile(a_.path, &sa);
    if (!st) return st;
    if (!(st = CheckFile(b_.path, &sb))) return st;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return Status::Error(StatusCode::kRefused,
                             {{a_.path, true},
                              {" and "},
                              {b_.path, true},
                              {" are the same file; an exchange needs two replicas"}});
    if (!(st = OpenReplicaFile(a_.path, true, &db_)) || !(st = Configure())) return st;
    if (!(st = AttachReplicaFile(db_, b_.path, "peer"))) return st;
    // A page cache large enough for the rows of a big exchange: with SQLite's default of 2 MiB
    // the changed pages spill to the file mid-transaction, each spill costing a journal sync.
    // It grows only as pages are touched. Since the exchange goes through its tables in key
    // order, 32 MiB a file carries 100,000 changed rows each way without spilling much, and
    // keeps the exchange's memory under 80 MiB.
    st = db_.Exec(
        "PRAGMA peer.synchronous = FULL; PRAGMA main.cache_size = -32768;"
        "PRAGMA peer.cache_size = -32768");
    if (st) {
        int64_t n;
        st = sql::QueryInt(db_, "SELECT count(*) FROM peer.sqlite_schema", &n);
    }
    if (!st) return ReadError(b_.path, db_, st);
    if (sqlite3_db_readonly(db_.get(), "peer") == 1)
        return FileError(StatusCode::kReadOnly, b_.path, "the file is read-only");
    for (Side* s : {&a_, &b_}) {
        if (!(st = RequireReplica(db_, s->schema, s->path))) return st;
        std::string mode;
        if (!(st = JournalMode(db_, s->schema, &mode))) return ReadError(s->path, db_, st);
        s->wal = mode == "wal";
    }
    single_ = !a_.wal && !b_.wal;
    return Status::Ok();
}

// The engine's writes are the origin's results: no trigger of the file fires on them (the
// tracking triggers included, so they are never mistaken for local edits), and no foreign key
// action acts on them; constraints are settled by the rounds instead.
Status Exchanger::Configure() {
    int off = 0;
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off);
    if (off != 0) return Status::Error("cannot turn triggers off for the exchange");
    Status st = db_.Exec("PRAGMA foreign_keys = OFF");
    if (!st) return ReadError(a_.path, db_, st);
    sqlite3_progress_handler(db_.get(), 1000, StopWhenLate, &deadline_);
    return Status::Ok();
}

// The mirror is filled before the exchange begins, in a transaction of its own that leaves this
// file unlocked: filling waits on the network.
Status Exchanger::OpenMirror() {
    struct stat sa;
    Status st = CheckFile(a_.path, &sa);
    if (!st) return st;
    if (!(st = OpenReplicaFile(a_.path, true, &db_)) || !(st = Configure())) return st;
    if (!(st = RequireReplica(db_, "main", a_.path))) return st;
    if (!(st = db_.Exec("ATTACH '' AS peer; PRAGMA main.cache_size = -32768;"
                        "PRAGMA peer.cache_size = -32768")))
        return ReadError(a_.path, db_, st);
    {
        sql::Transaction look(&db_);
        if (!(st = look.Begin("DEFERRED")) || !(st = LoadIds(db_, &a_)))
            return ReadError(a_.path, db_, st);
        if (!(st = LoadTablesAgain(db_, &a_, &schemaLoaded_[0]))) return st;
    }
    sql::Transaction fill(&db_);
    if (!(st = fill.Begin("DEFERRED"))) return st;
    if (!(st = fill_(db_, a_))) return st;
    if (!(st = fill.Commit())) return st;
    if (!(st = RequireReplica(db_, "peer", b_.path))) return st;
    std::string mode;
    if (!(st = JournalMode(db_, "main", &mode))) return ReadError(a_.path, db_, st);
    a_.wal = mode == "wal";
    b_.wal = false;
    single_ = !a_.wal;
    return Status::Ok();
}

Status Exchanger::CheckTables() {
    Status st;
    for (Side* s : {&a_, &b_})
        if (!(st = LoadIds(db_, s))) return ReadError(s->path, db_, st);
    if (a_.set != b_.set)
        return Status::Error(
            StatusCode::kOtherSet,
            {{a_.path, true}, {" and "}, {b_.path, true}, {" belong to different replica sets"}});
    if (a_.id == b_.id) {
        // One is a copy of the other: the versions either made since share numbers. The target
        // is taken for the copy; its changes since the copy was made go under an id of its own.
        for (Side* s : {&a_, &b_})
            if (!(st = LoadState(db_, s))) return ReadError(s->path, db_, st);
        return Status::Error(StatusCode::kRefused,
                             a_.path + " and " + b_.path +
                                 " carry the same replica id (a file copy, not a clone); make new "
                                 "replicas with clone, and keep the copy's changes with: "
                                 "quorvel-replica reissue " +
                                 b_.path + " " + IdText(b_.id) + " " +
                                 std::to_string(SharedPosition(a_, b_, b_.id)));
    }
    for (Side* s : {&a_, &b_})
        if (!(st = LoadTablesAgain(db_, s, &schemaLoaded_[s == &a_ ? 0 : 1]))) return st;
    for (auto& [name, def] : a_.tables) {
        auto it = b_.tables.find(name);
        if (it == b_.tables.end())
            return Status::Error(StatusCode::kRefused, {{"table " + name + " is replicated in "},
                                                        {a_.path, true},
                                                        {" but not in "},
                                                        {b_.path, true}});
        if (it->second.shape != def.shape)
            return Status::Error(StatusCode::kRefused,
                                 {{"table " + name + " has different columns or keys in "},
                                  {a_.path, true},
                                  {" and "},
                                  {b_.path, true}});
    }
    for (auto& [name, def] : b_.tables)
        if (!a_.tables.count(name))
            return Status::Error(StatusCode::kRefused, {{"table " + name + " is replicated in "},
                                                        {b_.path, true},
                                                        {" but not in "},
                                                        {a_.path, true}});

    // Referenced tables first, so a new parent row is in place before its children.
    order_.clear();
    std::set<std::string> done;
    std::function<void(const std::string&, int)> visit = [&](const std::string& n, int depth) {
        if (done.count(n) || depth > 64) return;
        done.insert(n);
        for (const std::string& p : a_.tables[n].parents)
            if (a_.tables.count(p)) visit(p, depth + 1);
        order_.push_back(n);
    };
    for (auto& [name, def] : a_.tables) visit(name, 0);
    return Status::Ok();
}

Status Exchanger::LoadForeignKeys() {
    fks_.clear();
    referenced_.clear();
    children_.clear();
    for (auto& [name, def] : a_.tables) {
        sql::Statement s;
        Status st = s.Prepare(db_,
                              "SELECT id, \"table\", \"from\", \"to\" FROM "
                              "pragma_foreign_key_list(?1, 'main') ORDER BY id, seq");
        if (!st) return st;
        s.BindText(1, name);
        std::map<int64_t, std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
            byId;
        while (s.Step(&st)) {
            auto& e = byId[s.Int(0)];
            e.first = s.Text(1);
            e.second.push_back({s.Text(2), s.Type(3) == SQLITE_NULL ? "" : s.Text(3)});
        }
        if (!st) return st;
        auto column = [](const TableDef& d, const std::string& col) {
            for (size_t c = 0; c < d.columns.size(); ++c)
                if (sqlite3_stricmp(d.columns[c].name.c_str(), col.c_str()) == 0)
                    return static_cast<int>(c);
            return -1;
        };
        for (auto& [id, e] : byId) {
            const TableDef* parent = nullptr;
            for (auto& [pn, pd] : a_.tables)
                if (sqlite3_stricmp(pn.c_str(), e.first.c_str()) == 0) parent = &pd;
            if (!parent) continue;  // a table the engine does not write
            ForeignKey fk;
            fk.child = name;
            fk.parent = parent->name;
            bool ok = true;
            for (size_t i = 0; i < e.second.size(); ++i) {
                int cc = column(def, e.second[i].first);
                int pc = e.second[i].second.empty() ? (i < parent->key.size() ? parent->key[i] : -1)
                                                    : column(*parent, e.second[i].second);
                if (cc < 0 || pc < 0) ok = false;
                fk.childCols.push_back(cc);
                fk.parentCols.push_back(pc);
            }
            if (!ok) continue;
            referenced_.insert(fk.parent);
            children_.insert(fk.child);
            fks_.push_back(std::move(fk));
        }
    }
    return Status::Ok();
}

// How far t may collect tombstones of origin: the lowest version of it that t and every peer t
// knows of hold.
int64_t CollectHorizon(const Side& t, int64_t origin, int64_t held) {
    int64_t horizon = held;
    for (auto& [replica, known] : t.peers)
        if (replica != t.id) horizon = std::min(horizon, At(known, origin));
    return horizon;
}

// Whether have holds every entry of want at least as high (an entry it lacks is written even
// when its value is 0, so it counts as missing).
bool Covers(const VersionVector& have, const VersionVector& want) {
    for (auto& [origin, ver] : want) {
        auto it = have.find(origin);
        if (it == have.end() || it->second < ver) return false;
    }
    return true;
}

// A replica t does not know at all is something to carry, whatever it holds: t must record it.
bool Covers(const std::map<int64_t, VersionVector>& have, int64_t id, const VersionVector& want) {
    auto it = have.find(id);
    return it != have.end() && Covers(it->second, want);
}

Status Exchanger::NothingToCarry(bool* idle) {
    *idle = false;
    Status st;
    for (Side* s : {&a_, &b_}) {
        if (!(st = LoadState(db_, s))) return ReadError(s->path, db_, st);
        for (auto& [name, def] : s->tables) {
            int64_t pending = 0;
            if (!(st = sql::QueryInt(db_, def.AnyPendingSql(s->schema), &pending)))
                return ReadError(s->path, db_, st);
            if (pending) return Status::Ok();
        }
        std::set<std::string> broken;
        if (!(st = LostTracking(db_, *s, &broken))) return ReadError(s->path, db_, st);
        if (!broken.empty()) return Status::Ok();
        if (HasColumn(db_, s->schema, "_quorvel_conflicts", "owed_to")) {
            int64_t owed = 0;
            if (!(st = sql::QueryInt(db_,
                                     "SELECT count(*) FROM (SELECT 1 FROM " + s->schema +
                                         "._quorvel_conflicts WHERE owed_to IS NOT NULL LIMIT 1)",
                                     &owed)))
                return ReadError(s->path, db_, st);
            if (owed) return Status::Ok();
        }
    }
    if (const Fork fork = FindFork(a_, b_); fork.found)
        return Status::Error(ForkMessage(fork, a_, b_));
    bool inStep = false;
    if (!(st = PeopleInStep(db_, a_, b_, &inStep)) || !inStep) return st;
    // What a round writing t from o would record, and what the final step records.
    for (auto [t, o] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
        if (!Covers(t->vec, o->vec) || !Covers(t->peers, o->id, o->vec)) return Status::Ok();
        for (auto& [replica, vec] : o->peers)
            if (replica != t->id && !Covers(t->peers, replica, vec)) return Status::Ok();
        // Tombstones that Collect would remove.
        for (auto& [origin, ver] : t->vec) {
            if (CollectHorizon(*t, origin, ver) > At(t->collected, origin)) return Status::Ok();
        }
    }
    *idle = true;
    return Status::Ok();
}

Status Exchanger::CommitPoint(const Side& written) {
    if (single_) return Status::Ok();
    Status st = txn_.Commit();
    if (!st) return st;
    const int64_t changes = sqlite3_total_changes64(db_.get());
    if (changes != changesAtCommit_ && !(mirror_ && &written == &b_) &&
        std::find(committed_.begin(), committed_.end(), written.path) == committed_.end())
        committed_.push_back(written.path);
    const bool wrote = changes != changesAtCommit_;
    changesAtCommit_ = changes;
    if (afterCommit_ && wrote) afterCommit_(written.path);
    return txn_.Begin("IMMEDIATE");
}

Status Exchanger::Fail(const Side& s, const Status& e) {
    const std::vector<FileRef> files{{"main", a_.path}, {"peer", b_.path}};
    Status st = FailureIn(db_, files, &s == &a_ ? 0 : 1, e);
    if (std::chrono::steady_clock::now() > deadline_)
        st = Status::Error(StatusCode::kTimedOut,
                           {{"the exchange of "},
                            {a_.path, true},
                            {" and "},
                            {b_.path, true},
                            {" ran past its time limit of " + std::to_string(timeLimitSeconds_) +
                             " s and was stopped"}})
                 .NothingChanged();
    // A WAL-mode exchange commits file by file: say what already holds its part.
    return st.CommittedOn(committed_);
}

TableOps& Exchanger::Ops(Side& s, const std::string& table, Status* st) {
    auto& byTable = ops_[s.schema == "main" ? 0 : 1];
    auto it = byTable.find(table);
    if (it != byTable.end()) return it->second;
    TableOps& ops = byTable[table];
    *st = ops.Prepare(db_, s.tables.at(table), s.schema);
    return ops;
}

sql::Statement* Exchanger::Prepared(const std::string& sqlText, Status* st) {
    auto [it, fresh] = prepared_.try_emplace(sqlText);
    if (!fresh) {
        it->second.Reset();
        return &it->second;
    }
    if (!(*st = it->second.Prepare(db_, sqlText))) {
        prepared_.erase(it);
        return nullptr;
    }
    return &it->second;
}

void Exchanger::Touch(const std::string& table, const Row& key) {
    touched_[table].emplace(EncodeRow(key), key);
}

Status Exchanger::GetClock(TableOps& ops, const Row& key, Version* v, bool* found) {
    BindKey(ops.getClock, key);
    Status st;
    *found = ops.getClock.Step(&st);
    if (*found) {
        v->ver = ops.getClock.Int(0);
        v->origin = ops.getClock.Int(1);
        v->del = ops.getClock.Int(2) != 0;
        v->t = ops.getClock.Double(3);
    } else {
        *v = Version{};
    }
    ops.getClock.Reset();
    return st;
}

Status Exchanger::GetRow(TableOps& ops, const TableDef& d, const Row& key, Row* row, bool* found) {
    BindKey(ops.getRow, key);
    Status st;
    row->clear();
    *found = ops.getRow.Step(&st);
    if (*found)
        for (size_t c = 0; c < d.columns.size(); ++c)
            row->push_back(Value::From(ops.getRow.Value(static_cast<int>(c))));
    ops.getRow.Reset();
    return st;
}

Status Exchanger::PutClock(TableOps& ops, const Row& key, const Version& v) {
    BindKey(ops.putClock, key);
    int n = static_cast<int>(key.size());
    ops.putClock.BindInt(n + 1, v.ver);
    ops.putClock.BindInt(n + 2, v.origin);
    ops.putClock.BindInt(n + 3, v.del ? 1 : 0);
    ops.putClock.BindDouble(n + 4, v.t);
    return ops.putClock.Run();
}

void Exchanger::ComputeOthersHold(const Side& t, const Side& o) {
    othersHold_.clear();
    std::set<int64_t> others;
    for (const auto* peers : {&t.peers, &o.peers})
        for (auto& [replica, vec] : *peers)
            if (replica != t.id && replica != o.id) others.insert(replica);
    othersKnown_ = !others.empty();
    if (!othersKnown_) return;
    std::set<int64_t> origins;
    for (auto& [origin, ver] : o.vec) origins.insert(origin);
    for (int64_t origin : origins) {
        int64_t low = INT64_MAX;
        for (int64_t r : others) {
            int64_t held = 0;
            for (const auto* peers : {&t.peers, &o.peers}) {
                auto it = peers->find(r);
                if (it != peers->end()) held = std::max(held, At(it->second, origin));
            }
            low = std::min(low, held);
        }
        othersHold_[origin] = low;
    }
}

bool Exchanger::CollectedAtOnce(const Side& t, const Version& v) const {
    if (!t.compact) return false;
    return !othersKnown_ || v.ver <= At(othersHold_, v.origin);
}

Version Exchanger::Unclocked(const std::string& table, const Row& key) const {
    auto t = unclocked_.find(table);
    if (t == unclocked_.end()) return Version{};
    auto k = t->second.find(EncodeRow(key));
    return k == t->second.end() ? Version{} : k->second;
}

Version Exchanger::Mint(Side& t, bool del) {
    t.clock = std::max(t.clock, maxSeen_) + 1;
    t.vec[t.id] = t.clock;
    return Version{t.clock, t.id, del, NowJulian()};
}

Status Exchanger::RowExists(const Side& s, const std::string& table, const std::vector<int>& cols,
                            const Row& values, bool* yes) {
    const TableDef& d = s.tables.at(table);
    std::string where;
    for (size_t i = 0; i < cols.size(); ++i)
        where += std::string(i ? " AND " : "") + Ident(d.columns[cols[i]].name) + " = ?" +
                 std::to_string(i + 1);
    Status st;
    sql::Statement* q =
        Prepared("SELECT 1 FROM " + d.User(s.schema) + " WHERE " + where + " LIMIT 1", &st);
    if (!q) return st;
    for (size_t i = 0; i < values.size(); ++i)
        BindValue(q->get(), static_cast<int>(i + 1), values[i]);
    *yes = q->Step(&st);
    q->Reset();
    return st;
}

bool Exchanger::Apply(Side& t, TableOps& ops, Incoming& in, Status* hard) {
    sql::Statement& s = in.v.del ? ops.del : ops.upsert;
    if (in.v.del) {
        BindKey(s, in.key);
    } else {
        for (size_t c = 0; c < in.values.size(); ++c)
            BindValue(s.get(), static_cast<int>(c + 1), in.values[c]);
    }
    Status st = s.Run();
    if (!st) {
        if ((db_.ExtendedCode() & 0xff) == SQLITE_CONSTRAINT) {
            in.error = st.message();
            in.errorCode = db_.ExtendedCode();
            return false;
        }
        *hard = st;
        return false;
    }
    if (CollectedAtOnce(t, in.v)) {
        // The clock row would be dropped again before this round ends: write none, and drop
        // the key's older one.
        if (in.hadClock) {
            BindKey(ops.dropClock, in.key);
            *hard = ops.dropClock.Run();
        }
        // A row a conflict path may still remove in this round keeps its version here, so
        // that its conflict record names it.
        if (children_.count(in.def->name) || !in.def->unique.empty())
            unclocked_[in.def->name][EncodeRow(in.key)] = in.v;
    } else {
        *hard = PutClock(ops, in.key, in.v);
    }
    if (!hard->ok()) return false;
    if (!in.v.del && children_.count(in.def->name)) written_.push_back({in.def->name, in.values});
    return true;
}

Status Exchanger::Process(Side& t, Side& o, TableOps& ops, Incoming& in,
                          std::vector<Incoming>* refused, int64_t* applied) {
    maxSeen_ = std::max(maxSeen_, in.v.ver);
    ProgressTick();
    Version lc;
    bool have = false;
    Status st = GetClock(ops, in.key, &lc, &have);
    if (!st) return st;
    if (have && lc.ver == in.v.ver && lc.origin == in.v.origin) return Status::Ok();
    in.hadClock = have;
    Row cur;
    bool present = false;
    const bool referenced = referenced_.count(in.def->name) > 0;
    // t's version is concurrent with the incoming one when o has never seen it.
    const bool concurrent = have && lc.ver > At(o.vec, lc.origin);
    if (concurrent || referenced) {
        if (!(st = GetRow(ops, *in.def, in.key, &cur, &present))) return st;
    }
    // From a file behind what t no longer keeps records of (LacksCollected), a version may have
    // been made without seeing t's row at a key t keeps no version of: the row is kept as the
    // loser, as the catch-up on the other side keeps it (once per key and exchange).
    if (!have && oBehind_ && !caughtUp_.count(in.def->name + "\x1e" + EncodeRow(in.key))) {
        if (!(st = GetRow(ops, *in.def, in.key, &cur, &present))) return st;
        const bool same = in.v.del ? !present : (present && cur == in.values);
        if (!same) {
            Conflict c;
            c.table = in.def->name;
            c.key = in.key;
            c.reason = "concurrent change";
            c.detected = NowJulian();
            c.winner = in.v;
            c.winnerRow = in.values;
            c.loser = Version{0, 0, !present, c.detected};
            c.loserRow = cur;
            in.conflict = std::move(c);
            caughtUp_.insert(in.def->name + "\x1e" + EncodeRow(in.key));
        }
    }
    if (concurrent) {
        bool same = in.v.del ? !present : (present && cur == in.values);
        lc.del = !present;
        if (!same) {
            Conflict c;
            c.table = in.def->name;
            c.key = in.key;
            c.reason = "concurrent change";
            c.detected = NowJulian();
            bool incomingWins = Beats(in.v, lc);
            c.winner = incomingWins ? in.v : lc;
            c.winnerRow = incomingWins ? in.values : cur;
            c.loser = incomingWins ? lc : in.v;
            c.loserRow = incomingWins ? cur : in.values;
            if (!incomingWins) return Keep(t, std::move(c));
            in.conflict = std::move(c);
        } else if (!Beats(in.v, lc)) {
            return Status::Ok();  // same content; keep the higher version already here
        }
    }
    Status hard;
    if (Apply(t, ops, in, &hard)) {
        if (present && referenced) gone_.emplace_back(in.def->name, std::move(cur), false);
        if (in.conflict && !(st = Keep(t, std::move(*in.conflict)))) return st;
        ++*applied;
        return Status::Ok();
    }
    if (!hard) return hard;
    refused->push_back(std::move(in));
    return Status::Ok();
}

Status Exchanger::FindClashes(Side& t, const Incoming& in, std::vector<Row>* keys) {
    keys->clear();
    const TableDef& d = *in.def;
    std::set<std::string> seen{EncodeRow(in.key)};
    std::string keySel;
    for (size_t k = 0; k < d.key.size(); ++k)
        keySel += std::string(k ? ", " : "") + Ident(d.columns[d.key[k]].name);
    for (const UniqueIndex& u : d.unique) {
        std::string where;
        Row values;
        bool usable = true;
        for (size_t c = 0; c < u.columns.size(); ++c) {
            int col = -1;
            for (size_t i = 0; i < d.columns.size(); ++i)
                if (sqlite3_stricmp(d.columns[i].name.c_str(), u.columns[c].c_str()) == 0)
                    col = static_cast<int>(i);
            if (col < 0) {
                usable = false;
                break;
            }
            values.push_back(in.values[col]);
            where += std::string(c ? " AND " : "") + Ident(u.columns[c]) + " COLLATE " +
                     u.collations[c] + " = ?" + std::to_string(c + 1);
        }
        if (!usable || AnyNull(values)) continue;  // NULLs never clash
        sql::Statement q;
        Status st =
            q.Prepare(db_, "SELECT " + keySel + " FROM " + d.User(t.schema) + " WHERE " + where);
        if (!st) return st;
        for (size_t i = 0; i < values.size(); ++i)
            BindValue(q.get(), static_cast<int>(i + 1), values[i]);
        while (q.Step(&st)) {
            Row key;
            for (size_t k = 0; k < d.key.size(); ++k)
                key.push_back(Value::From(q.Value(static_cast<int>(k))));
            if (seen.insert(EncodeRow(key)).second) keys->push_back(std::move(key));
        }
        if (!st) return st;
    }
    return Status::Ok();
}

Status Exchanger::RemoveAsLoser(Side& t, const TableDef& d, const Row& key,
                                const std::string& reason, int64_t* minted) {
    Status st;
    TableOps& ops = Ops(t, d.name, &st);
    if (!st) return st;
    Row cur;
    bool present = false;
    if (!(st = GetRow(ops, d, key, &cur, &present)) || !present) return st;
    Version lc;
    bool have = false;
    if (!(st = GetClock(ops, key, &lc, &have))) return st;
    if (!have) lc = Unclocked(d.name, key);
    BindKey(ops.del, key);
    if (!(st = ops.del.Run())) return st;
    Version rv = Mint(t, true);
    if (!(st = PutClock(ops, key, rv))) return st;
    ++*minted;
    Touch(d.name, key);
    Conflict c;
    c.table = d.name;
    c.key = key;
    c.winner = rv;
    c.loser = lc;
    c.loser.del = false;
    c.loserRow = cur;
    c.reason = reason;
    c.detected = rv.t;
    if (!(st = Keep(t, std::move(c)))) return st;
    if (referenced_.count(d.name)) gone_.emplace_back(d.name, std::move(cur), true);
    return Status::Ok();
}

// A change t's constraints refuse for a reason the versions cannot settle loses: t issues a new
// version of the row as it stands in t, which supersedes the refused one everywhere, and keeps the
// refused one as a conflict.
Status Exchanger::Revert(Side& t, TableOps& ops, Incoming& in, int64_t* minted) {
    Status st;
    // The row as it stood may no longer fit: a row applied since took one of its UNIQUE values
    // (a table with two of them, each clashing with another row). Then it goes too, kept whole
    // as a conflict, as a row that loses a UNIQUE value does.
    std::string unfit;
    if (in.hadOld) {
        for (size_t c = 0; c < in.old.size(); ++c)
            BindValue(ops.upsert.get(), static_cast<int>(c + 1), in.old[c]);
        if (!(st = ops.upsert.Run())) {
            if ((db_.ExtendedCode() & 0xff) != SQLITE_CONSTRAINT) return st;
            unfit = st.message();
        }
    }
    Version was;
    bool wasClocked = false;
    if (!unfit.empty() && !(st = GetClock(ops, in.key, &was, &wasClocked))) return st;
    if (!unfit.empty() && !wasClocked) was = Unclocked(in.def->name, in.key);
    Row cur;
    bool present = false;
    if (!(st = GetRow(ops, *in.def, in.key, &cur, &present))) return st;
    Version rv = Mint(t, !present);
    if (!(st = PutClock(ops, in.key, rv))) return st;
    ++*minted;
    Touch(in.def->name, in.key);
    if (!unfit.empty()) {
        Conflict old;
        old.table = in.def->name;
        old.key = in.key;
        old.winner = rv;
        old.loser = was;
        old.loser.del = false;
        old.loserRow = in.old;
        old.reason = unfit + ": the value went to another row (" + in.def->name + " " +
                     KeyText(in.key) + ")";
        old.detected = rv.t;
        if (!(st = Keep(t, std::move(old)))) return st;
    }
    Conflict c;
    c.table = in.def->name;
    c.key = in.key;
    c.winner = rv;
    c.winnerRow = present ? cur : Row();
    c.loser = in.v;
    c.loserRow = in.values;
    c.reason = in.error;
    c.detected = rv.t;
    return Keep(t, std::move(c));
}

// Rows of one table that a constraint refused. Their old versions go first, so rows that only
// clash with each other's old values fit; what still clashes is settled by version.
Status Exchanger::Settle(Side& t, TableOps& ops, std::vector<Incoming>& refused, int64_t* minted,
                         int64_t* applied) {
    Status st;
    for (Incoming& in : refused) {
        if (!(st = GetRow(ops, *in.def, in.key, &in.old, &in.hadOld))) return st;
        if (!in.hadOld) continue;
        BindKey(ops.del, in.key);
        if (!(st = ops.del.Run())) return st;
        if (referenced_.count(in.def->name)) gone_.emplace_back(in.def->name, in.old, false);
    }
    std::vector<Incoming*> still;
    for (Incoming& in : refused) {
        Status hard;
        if (Apply(t, ops, in, &hard)) {
            if (in.conflict && !(st = Keep(t, std::move(*in.conflict)))) return st;
            ++*applied;
        } else if (!hard) {
            return hard;
        } else {
            still.push_back(&in);
        }
    }
    for (Incoming* in : still) {
        const int code = in->errorCode;
        if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
            std::vector<Row> clashes;
            if (!(st = FindClashes(t, *in, &clashes))) return st;
            if (!clashes.empty()) {
                bool wins = true;
                for (const Row& key : clashes) {
                    Version v;
                    bool found = false;
                    if (!(st = GetClock(ops, key, &v, &found))) return st;
                    if (!found) v = Unclocked(in->def->name, key);
                    if (!Beats(in->v, v)) wins = false;
                }
                const std::string where = " (" + in->def->name + " " + KeyText(in->key) + ")";
                if (wins) {
                    for (const Row& key : clashes)
                        if (!(st = RemoveAsLoser(t, *in->def, key,
                                                 in->error +
                                                     ": the value went to a newer "
                                                     "concurrent change" +
                                                     where,
                                                 minted)))
                            return st;
                    Status hard;
                    if (Apply(t, ops, *in, &hard)) {
                        if (in->conflict && !(st = Keep(t, std::move(*in->conflict)))) return st;
                        ++*applied;
                        continue;
                    }
                    if (!hard) return hard;
                } else {
                    // The older change loses its row everywhere, as the other file decides too.
                    Version rv = Mint(t, true);
                    if (!(st = PutClock(ops, in->key, rv))) return st;
                    ++*minted;
                    Touch(in->def->name, in->key);
                    Conflict c;
                    c.table = in->def->name;
                    c.key = in->key;
                    c.winner = rv;
                    c.loser = in->v;
                    c.loserRow = in->values;
                    c.reason = in->error + ": the value is held by a newer concurrent change (" +
                               in->def->name + " " + KeyText(clashes[0]) + ")";
                    c.detected = rv.t;
                    if (!(st = Keep(t, std::move(c)))) return st;
                    if (in->conflict) {
                        // What the incoming change had beaten is superseded all the same.
                        if (!(st = Keep(t, std::move(*in->conflict)))) return st;
                    }
                    if (in->hadOld && referenced_.count(in->def->name))
                        gone_.emplace_back(in->def->name, in->old, true);
                    continue;
                }
            }
        }
        if (!(st = Revert(t, ops, *in, minted))) return st;
    }
    return Status::Ok();
}

Status Exchanger::SettleForeignKeys(Side& t, Side& o, int64_t* minted) {
    if (fks_.empty()) return Status::Ok();
    Status st;
    // Children this round brought whose parent t no longer has while the origin still does:
    // t deleted the parent in a change the child's origin had not seen.
    for (auto& [table, row] : written_) {
        for (const ForeignKey& fk : fks_) {
            if (fk.child != table) continue;
            Row ref = Pick(row, fk.childCols);
            if (AnyNull(ref)) continue;
            bool inT = false, inO = false;
            if (!(st = RowExists(t, fk.parent, fk.parentCols, ref, &inT))) return st;
            if (inT) continue;
            if (!(st = RowExists(o, fk.parent, fk.parentCols, ref, &inO))) return st;
            if (!inO) continue;  // the origin has it so: its own client keeps keys off
            const TableDef& d = t.tables.at(table);
            if (!(st = RemoveAsLoser(t, d, Pick(row, d.key),
                                     "FOREIGN KEY constraint failed: its parent row in " +
                                         fk.parent + " was deleted by a concurrent change",
                                     minted)))
                return st;
            break;
        }
    }
    // Parents that left t or changed: their children go when the child's version is concurrent
    // with the parent's change, or when the engine removed the parent itself.
    for (int guard = 0; !gone_.empty() && guard < 1000000; ++guard) {
        auto [table, old, byEngine] = std::move(gone_.front());
        gone_.pop_front();
        for (const ForeignKey& fk : fks_) {
            if (fk.parent != table) continue;
            Row ref = Pick(old, fk.parentCols);
            if (AnyNull(ref)) continue;
            bool still = false;
            if (!(st = RowExists(t, fk.parent, fk.parentCols, ref, &still))) return st;
            if (still) continue;
            const TableDef& cd = t.tables.at(fk.child);
            std::string where, keySel;
            for (size_t i = 0; i < fk.childCols.size(); ++i)
                where += std::string(i ? " AND " : "") + Ident(cd.columns[fk.childCols[i]].name) +
                         " = ?" + std::to_string(i + 1);
            for (size_t k = 0; k < cd.key.size(); ++k)
                keySel += std::string(k ? ", " : "") + Ident(cd.columns[cd.key[k]].name);
            std::vector<Row> children;
            {
                sql::Statement* q = Prepared(
                    "SELECT " + keySel + " FROM " + cd.User(t.schema) + " WHERE " + where, &st);
                if (!q) return st;
                for (size_t i = 0; i < ref.size(); ++i)
                    BindValue(q->get(), static_cast<int>(i + 1), ref[i]);
                while (q->Step(&st)) {
                    Row key;
                    for (size_t k = 0; k < cd.key.size(); ++k)
                        key.push_back(Value::From(q->Value(static_cast<int>(k))));
                    children.push_back(std::move(key));
                }
                if (!st) return st;
            }
            TableOps& cops = Ops(t, fk.child, &st);
            if (!st) return st;
            for (const Row& key : children) {
                if (!byEngine) {
                    Version v;
                    bool found = false;
                    if (!(st = GetClock(cops, key, &v, &found))) return st;
                    // The origin saw the child when it changed the parent (a key without a
                    // clock row is one every known replica holds).
                    if (!found || v.ver <= At(o.vec, v.origin)) continue;
                }
                if (!(st = RemoveAsLoser(t, cd, key,
                                         "FOREIGN KEY constraint failed: its parent row in " +
                                             fk.parent + " was deleted by a concurrent change",
                                         minted)))
                    return st;
            }
        }
    }
    return Status::Ok();
}

Status Exchanger::Collect(Side& t) {
    // A tombstone may go once every replica t knows of holds it; in a compacting file so may
    // every clock row, since a key without one then counts as held everywhere.
    struct Range {
        int64_t origin, from, horizon;
    };
    std::vector<Range> ranges;
    for (auto& [origin, ver] : t.vec) {
        const int64_t horizon = CollectHorizon(t, origin, ver);
        const int64_t from = At(t.collected, origin);
        if (horizon > from) ranges.push_back({origin, from, horizon});
    }
    if (ranges.empty()) return Status::Ok();
    Status st;
    for (auto& [name, def] : t.tables) {
        const std::string clock = def.Clock(t.schema);
        if (t.compact) {
            // Often every clock row left goes (in a set of two, all of them): then the table is
            // emptied in one step, which SQLite does by freeing its pages rather than removing
            // row by row from the table and its index.
            int64_t total = 0, going = 0;
            if (!(st = sql::QueryInt(db_, "SELECT count(*) FROM " + clock, &total))) return st;
            if (total == 0) continue;
            for (const Range& r : ranges) {
                int64_t n = 0;
                if (!(st = sql::QueryInt(db_,
                                         "SELECT count(*) FROM " + clock +
                                             " WHERE origin = " + std::to_string(r.origin) +
                                             " AND ver > " + std::to_string(r.from) +
                                             " AND ver <= " + std::to_string(r.horizon),
                                         &n)))
                    return st;
                going += n;
            }
            if (going == total) {
                if (!(st = db_.Exec("DELETE FROM " + clock))) return st;
                continue;
            }
        }
        sql::Statement s;
        if (!(st = s.Prepare(db_, "DELETE FROM " + clock +
                                      " WHERE origin = ?1 AND ver > ?2 AND ver <= ?3" +
                                      (t.compact ? "" : " AND del = 1"))))
            return st;
        for (const Range& r : ranges) {
            s.BindInt(1, r.origin);
            s.BindInt(2, r.from);
            s.BindInt(3, r.horizon);
            if (!(st = s.Run())) return st;
        }
    }
    for (const Range& r : ranges) t.collected[r.origin] = r.horizon;
    return Status::Ok();
}

int64_t Exchanger::CountToCarry() {
    if (!ProgressWatched()) return 0;
    int64_t total = 0;
    for (auto [t, o] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
        for (auto& [name, def] : o->tables) {
            // The source's own changes not yet recorded go to the target too.
            if (o == &a_) total += CountIfWatched(db_, def.Pending(o->schema));
            for (auto& [origin, ver] : o->vec) {
                const int64_t have = At(t->vec, origin);
                if (ver <= have) continue;
                total += CountIfWatched(db_, def.Clock(o->schema) +
                                                 " WHERE origin = " + std::to_string(origin) +
                                                 " AND ver > " + std::to_string(have) +
                                                 " AND ver <= " + std::to_string(ver));
            }
        }
    }
    return total;
}

// Files of older formats, or of this one made before some of its tables and columns, are
// brought up to date at the first exchange that writes them.
Status Exchanger::EnsureConflictColumns(Side& s) {
    bool upgraded = false;
    Status st = UpgradeFile(db_, s, &upgraded);
    if (st && upgraded) upgraded_.push_back(s.path);
    return st;
}

Status Exchanger::Keep(Side& t, Conflict&& c) {
    ++conflictCount_;
    Status st;
    if (!keep_[0].get()) {
        for (int i = 0; i < 2; ++i) {
            const std::string sc = i == 0 ? "main" : "peer";
            if (!(st = keep_[i].Prepare(db_, "INSERT INTO " + sc +
                                                 "._quorvel_conflicts(tbl, cols, pk, winner, "
                                                 "winner_origin, winner_ver, winner_time, loser, "
                                                 "loser_origin, loser_ver, loser_time, reason, "
                                                 "detected, owed_to) VALUES(?1, ?2, ?3, ?4, ?5, "
                                                 "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)")) ||
                !(st = seen_[i].Prepare(db_,
                                        "SELECT 1 FROM " + sc +
                                            "._quorvel_conflicts WHERE tbl = ?1 AND "
                                            "loser_origin = ?2 AND loser_ver = ?3 AND pk = ?4")))
                return st;
        }
    }
    const int i = t.schema == "main" ? 0 : 1;
    sql::Statement& s = keep_[i];
    sql::Statement& seen = seen_[i];
    const std::string pk = EncodeRow(c.key);
    // One lost version is one record, however many times and places it was settled; a loser
    // without a known version (its clock row was dropped) cannot be told apart.
    seen.BindText(1, c.table);
    seen.BindInt(2, c.loser.origin);
    seen.BindInt(3, c.loser.ver);
    seen.BindBlob(4, pk);
    bool dup = c.loser.ver != 0 && seen.Step(&st);
    seen.Reset();
    if (!st || dup) return st;
    const TableDef& d = t.tables.at(c.table);
    std::string cols;
    for (const Column& col : d.columns) cols += (cols.empty() ? "" : "\x1f") + col.name;
    s.BindText(1, c.table);
    s.BindText(2, cols);
    s.BindBlob(3, pk);
    // Each side of the record: its row (NULL for a deletion), origin, version and time.
    auto bindSide = [&s](int first, const Version& v, const Row& row) {
        if (v.del)
            s.BindNull(first);
        else
            s.BindBlob(first, EncodeRow(row));
        s.BindInt(first + 1, v.origin);
        s.BindInt(first + 2, v.ver);
        s.BindDouble(first + 3, v.t);
    };
    bindSide(4, c.winner, c.winnerRow);
    bindSide(8, c.loser, c.loserRow);
    s.BindText(12, c.reason);
    s.BindDouble(13, c.detected);
    // The other file gets its copy when the debt is paid at the end of the exchange.
    s.BindInt(14, (&t == &a_ ? b_ : a_).id);
    // Drop the bound rows now: a conflict's blobs may be large.
    st = s.Run();
    sqlite3_clear_bindings(s.get());
    return st;
}

// Copies the records each file owes the other, then clears the debts: the copy commits before
// the debt is cleared, so a crash in between only copies again (a copy is skipped when the
// record is there).
Status Exchanger::DeliverOwedConflicts() {
    Status st;
    const std::string cols =
        "tbl, cols, pk, winner, winner_origin, winner_ver, winner_time, loser, loser_origin, "
        "loser_ver, loser_time, reason, detected";
    for (auto [from, to] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
        // A mirror's records are copied in; the other process clears its debt once this file
        // has committed them, and is paid this file's debts the same way.
        if (mirror_ && from == &a_) continue;
        int64_t owed = 0;
        std::string f = from->schema + "._quorvel_conflicts";
        std::string t = to->schema + "._quorvel_conflicts";
        std::string id = std::to_string(to->id);
        if (!(st = sql::QueryInt(db_,
                                 "SELECT count(*) FROM (SELECT 1 FROM " + f +
                                     " WHERE owed_to = " + id + " LIMIT 1)",
                                 &owed)))
            return Fail(*from, st);
        if (!owed) continue;
        if (!(st = db_.Exec("INSERT INTO " + t + "(" + cols + ") SELECT " + cols + " FROM " + f +
                            " AS o WHERE owed_to = " + id + " AND NOT EXISTS (SELECT 1 FROM " + t +
                            " AS x WHERE x.tbl = o.tbl AND x.loser_origin IS o.loser_origin AND "
                            "x.loser_ver IS o.loser_ver AND x.pk = o.pk)")))
            return Fail(*to, st);
        if (!(st = CommitPoint(*to))) return Fail(*to, st);
        if (mirror_) continue;
        if (!(st = db_.Exec("UPDATE " + f + " SET owed_to = NULL WHERE owed_to = " + id)))
            return Fail(*from, st);
        if (!(st = CommitPoint(*from))) return Fail(*from, st);
    }
    return Status::Ok();
}

// Every row the exchange wrote or settled must now be the same in both files, storage class and
// bytes alike, unless a user changed it meanwhile (possible between the commits of a WAL-mode
// exchange; the next exchange carries it).
Status Exchanger::VerifyTouchedRows() {
    Status st;
    for (auto& [table, keys] : touched_) {
        // One statement reads the key's row in both files and compares them in place: both
        // absent, or both present with every value of the same storage class and bytes.
        const TableDef& d = a_.tables.at(table);
        std::string same;
        for (const Column& c : d.columns) {
            std::string n = Ident(c.name);
            same += (same.empty() ? "" : " AND ") + std::string("typeof(m.") + n + ") = typeof(p." +
                    n + ") AND m." + n + " IS p." + n + " COLLATE BINARY";
        }
        // Replicated rows never have a NULL key, so a NULL key column means "no row".
        const std::string k0 = Ident(d.columns[d.key[0]].name);
        sql::Statement cmp;
        if (!(st =
                  cmp.Prepare(db_, "SELECT (m." + k0 + " IS NULL AND p." + k0 + " IS NULL) OR (m." +
                                       k0 + " IS NOT NULL AND p." + k0 + " IS NOT NULL AND " +
                                       same + ") FROM (SELECT 1) LEFT JOIN " + d.User("main") +
                                       " AS m ON " + d.KeyMatch("m.", 1) + " LEFT JOIN " +
                                       d.User("peer") + " AS p ON " + d.KeyMatch("p.", 1))))
            return st;
        for (auto& [code, key] : keys) {
            if (busy_.count(table + "\x1e" + code)) continue;
            BindKey(cmp, key);
            bool equal = cmp.Step(&st) && cmp.Int(0) != 0;
            cmp.Reset();
            if (!st) return st;
            if (equal) continue;
            if (!single_) {
                // A user's write since this exchange's look waits in the pending tables.
                bool pendingA = false, pendingB = false;
                for (auto [s, flag] : {std::pair{&a_, &pendingA}, std::pair{&b_, &pendingB}}) {
                    sql::Statement* q = Prepared(s->tables.at(table).PendingKeySql(s->schema), &st);
                    if (!q) return st;
                    BindKey(*q, key);
                    *flag = q->Step(&st);
                    q->Reset();
                    if (!st) return st;
                }
                if (pendingA || pendingB) continue;
            }
            return Status::Error(StatusCode::kDamaged,
                                 {{"the exchange left "},
                                  {a_.path, true},
                                  {" and "},
                                  {b_.path, true},
                                  {" different in table " + table + " at key " + KeyText(key)}});
        }
    }
    return Status::Ok();
}

// t's rows of table must be compared with o's: t lost its triggers on it (rebuilt the usual
// SQLite way, or init put them back since) or is marked for a comparison (MarkForComparison).
// The triggers come back, and the keys whose rows t changed unseen are added to *marks, to be
// recorded as t's changes once every such table of both files is compared (a table rebuilt in
// both files is compared in both before either records anything, and a row both changed meets
// as a concurrent change). Where both files hold the same version of a key but different rows,
// t's row is t's edit; so it is where t holds a version o lacks (t's row may have been written
// since that version came, and the version takes a new number as t's edit). Where o
// changed the key since the files last met (a version t lacks, or a write o has not recorded
// yet), o's change travels as usual, and t's row, which may hold an unseen edit of t's as well,
// is kept as a conflict that lost to o's change: o's edits are never overturned, and nothing
// of t's is lost unseen.
Status Exchanger::RepairTracking(Side& t, const Side& o, const std::string& table,
                                 std::vector<Row>* marks) {
    const TableDef& td = t.tables.at(table);
    const TableDef& od = o.tables.at(table);
    Status st;
    if (!(st = CreateTriggers(db_, td, t.schema)) || !(st = ClearComparison(db_, t.schema, table)))
        return st;
    TableOps& tops = Ops(t, table, &st);
    if (!st) return st;
    TableOps& oops = Ops(const_cast<Side&>(o), table, &st);
    if (!st) return st;
    std::string keySel;
    for (size_t k = 0; k < td.key.size(); ++k)
        keySel += std::string(k ? ", " : "") + Ident(td.columns[td.key[k]].name);
    // What each file holds of key that the other lacks. A missing clock row stands for a version
    // every replica its file knows of holds.
    struct Clocks {
        Version t, o;
        bool inT = false, inO = false;
        bool tLacks = false;  // o holds a version of the key t lacks
        bool oLacks = false;  // t holds a version of the key o lacks
    };
    auto clocksOf = [&](const Row& key, Clocks* c) {
        Status s = GetClock(tops, key, &c->t, &c->inT);
        if (s) s = GetClock(oops, key, &c->o, &c->inO);
        const bool same = c->inT && c->inO && c->t.ver == c->o.ver && c->t.origin == c->o.origin;
        c->oLacks = !same && c->inT && c->t.ver > At(o.vec, c->t.origin);
        c->tLacks = !same && c->inO && c->o.ver > At(t.vec, c->o.origin);
        return s;
    };
    for (auto [from, fromDef] : {std::pair<const Side*, const TableDef*>{&t, &td},
                                 std::pair<const Side*, const TableDef*>{&o, &od}}) {
        sql::Statement scan;
        if (!(st = scan.Prepare(db_, "SELECT " + keySel + " FROM " + fromDef->User(from->schema))))
            return st;
        while (scan.Step(&st)) {
            Row key;
            for (size_t k = 0; k < td.key.size(); ++k)
                key.push_back(Value::From(scan.Value(static_cast<int>(k))));
            Row rt, ro;
            bool ft = false, fo = false;
            Status s = GetRow(tops, td, key, &rt, &ft);
            if (s) s = GetRow(oops, od, key, &ro, &fo);
            if (!s) return s;
            if (from == &o && ft) continue;  // seen from t's side already
            Clocks clocks;
            if (!(s = clocksOf(key, &clocks))) return s;
            // The same rows are nothing to record, unless t holds a version o lacks: t's row
            // under it may differ from what other files took for that version.
            if (ft == fo && rt == ro && !clocks.oLacks) continue;
            // o's own edits not yet recorded as versions are o's newest.
            sql::Statement* pending = Prepared(od.PendingKeySql(o.schema), &s);
            if (!pending) return s;
            BindKey(*pending, key);
            bool changedInO = pending->Step(&s);
            pending->Reset();
            if (!s) return s;
            if (changedInO) clocks.tLacks = true;
            // Where t holds a version o lacks, t's row may have been written unseen after that
            // version came: it takes a new number as t's edit (concurrent with whatever o did),
            // so that no two files hold one version with different rows.
            if (clocks.oLacks || !clocks.tLacks) {
                marks->push_back(std::move(key));
                continue;
            }
            // o changed the key since the files last met, and t's row differs from o's: it may
            // hold a write of t's no trigger saw, concurrent with o's change (o may have made
            // its own comparison first, through the replica protocol). o's change stands (it is
            // the newer one, and may be the only edit), and t's row, or its removal where t held
            // a live version of the key, is kept as the loser under a version of t's own.
            const bool tHadRow = ft || (clocks.inT && !clocks.t.del);
            if (!tHadRow) continue;
            Conflict c;
            c.table = table;
            c.key = key;
            c.reason = "concurrent change";
            c.detected = NowJulian();
            c.winner = clocks.inO && !changedInO ? clocks.o : Version{0, o.id, false, c.detected};
            c.winner.del = !fo;
            c.winnerRow = ro;
            c.loser = Version{++t.clock, t.id, !ft, c.detected};
            t.vec[t.id] = t.clock;
            c.loserRow = rt;
            Touch(table, key);
            if (!(s = Keep(t, std::move(c)))) return s;
        }
        if (!st) return st;
    }
    // Keys neither table holds but t's clock says t holds a row of: t's row went unseen (the
    // scans above only see keys one of the tables holds).
    std::string keys, here;
    for (size_t k = 0; k < td.key.size(); ++k) {
        keys += std::string(k ? ", " : "") + "c.k" + std::to_string(k);
        here += std::string(k ? " AND " : "") + "u." + Ident(td.columns[td.key[k]].name) +
                " COLLATE " + td.key_collation[k] + " = c.k" + std::to_string(k);
    }
    sql::Statement gone;
    if (!(st = gone.Prepare(db_, "SELECT " + keys + " FROM " + td.Clock(t.schema) +
                                     " AS c WHERE c.del = 0 AND NOT EXISTS (SELECT 1 FROM " +
                                     td.User(t.schema) + " AS u WHERE " + here + ")")))
        return st;
    while (gone.Step(&st)) {
        Row key;
        for (size_t k = 0; k < td.key.size(); ++k)
            key.push_back(Value::From(gone.Value(static_cast<int>(k))));
        Row ro;
        bool fo = false;
        Status s = GetRow(oops, od, key, &ro, &fo);
        if (!s) return s;
        if (!fo) marks->push_back(std::move(key));  // a key o holds was seen from o's side
    }
    if (!st) return st;
    return Status::Ok();
}

// Records each key of marks as a change of t's table, as its triggers would have.
Status Exchanger::RecordUnseenChanges(Side& t, const std::string& table,
                                      const std::vector<Row>& marks) {
    if (marks.empty()) return Status::Ok();
    const TableDef& td = t.tables.at(table);
    std::string placeholders;
    for (size_t k = 0; k < td.key.size(); ++k) placeholders += ", ?" + std::to_string(k + 1);
    sql::Statement mark;
    Status st = mark.Prepare(db_, "INSERT INTO " + td.Pending(t.schema) +
                                      " VALUES(julianday('now')" + placeholders + ")");
    if (!st) return st;
    for (const Row& key : marks) {
        BindKey(mark, key);
        if (!(st = mark.Run())) return st;
    }
    return Status::Ok();
}

// o has seen t's version of a key (a missing clock row stands for one every replica t knows of
// holds), so where their rows differ o's is the later state: t takes it, with o's clock row. A
// key t changed since (a version o lacks) stays, and travels in the rounds as usual.
Status Exchanger::CatchUp(Side& t, const Side& o, const std::string& table) {
    const TableDef& td = t.tables.at(table);
    const TableDef& od = o.tables.at(table);
    Status st;
    TableOps& tops = Ops(t, table, &st);
    if (!st) return st;
    TableOps& oops = Ops(const_cast<Side&>(o), table, &st);
    if (!st) return st;
    std::string keySel;
    for (size_t k = 0; k < td.key.size(); ++k)
        keySel += std::string(k ? ", " : "") + Ident(td.columns[td.key[k]].name);
    std::string clockCols;
    for (size_t k = 0; k < td.key.size(); ++k) clockCols += "k" + std::to_string(k) + ", ";
    clockCols += "ver, origin, del, t";
    sql::Statement delRow, putRow, delClock, putClock;
    if (!(st = delRow.Prepare(
              db_, "DELETE FROM " + td.User(t.schema) + " WHERE " + td.KeyMatch("", 1))) ||
        !(st = putRow.Prepare(db_, "INSERT INTO " + td.User(t.schema) + "(" + td.ColumnList("") +
                                       ") SELECT " + od.ColumnList("") + " FROM " +
                                       od.User(o.schema) + " WHERE " + od.KeyMatch("", 1) +
                                       " AND NOT EXISTS (SELECT 1 FROM " + td.User(t.schema) +
                                       " AS x WHERE " + td.KeyMatch("x.", 1) + ")")) ||
        !(st = delClock.Prepare(
              db_, "DELETE FROM " + td.Clock(t.schema) + " WHERE " + td.SlotMatch(1))) ||
        !(st = putClock.Prepare(db_, "INSERT OR REPLACE INTO " + td.Clock(t.schema) + "(" +
                                         clockCols + ") SELECT " + clockCols + " FROM " +
                                         od.Clock(o.schema) + " WHERE " + od.SlotMatch(1))))
        return st;
    // The keys to take are found first, then all rows leave before any comes in, so that rows
    // whose UNIQUE values moved between keys fit.
    struct Take {
        Row key;
        bool inT, inO;  // whether t and o hold a row there
        Row rt, ro;
    };
    std::vector<Take> take;
    std::set<std::string> seen;
    for (const Side* from : {static_cast<const Side*>(&t), &o}) {
        const TableDef& fd = from == &t ? td : od;
        sql::Statement scan;
        if (!(st = scan.Prepare(db_, "SELECT " + keySel + " FROM " + fd.User(from->schema))))
            return st;
        while (scan.Step(&st)) {
            Row key;
            for (size_t k = 0; k < td.key.size(); ++k)
                key.push_back(Value::From(scan.Value(static_cast<int>(k))));
            Row rt, ro;
            bool ft = false, fo = false;
            Status s = GetRow(tops, td, key, &rt, &ft);
            if (s) s = GetRow(oops, od, key, &ro, &fo);
            if (!s) return s;
            if (ft == fo && rt == ro) continue;
            if (!seen.insert(EncodeRow(key)).second) continue;
            Version vt;
            bool clocked = false;
            if (!(s = GetClock(tops, key, &vt, &clocked))) return s;
            if (clocked && vt.ver > At(o.vec, vt.origin)) {
                // t's own change, unseen by o: it travels and wins. Where o keeps no version of
                // the key, o's row may be a change t never saw (o dropped its record while t was
                // behind): it is kept as the loser, so that nothing goes unrecorded.
                Version vo;
                bool oClocked = false;
                if (!(s = GetClock(oops, key, &vo, &oClocked))) return s;
                if (!oClocked) {
                    Conflict c;
                    c.table = table;
                    c.key = key;
                    c.reason = "concurrent change";
                    c.detected = NowJulian();
                    c.winner = vt;
                    c.winner.del = !ft;
                    c.winnerRow = rt;
                    c.loser = Version{0, 0, !fo, c.detected};
                    c.loserRow = ro;
                    if (!(s = Keep(t, std::move(c)))) return s;
                    caughtUp_.insert(table + "\x1e" + EncodeRow(key));
                }
                continue;
            }
            // o's users' edits not yet recorded as versions wait for the next exchange.
            sql::Statement* pending = Prepared(od.PendingKeySql(o.schema), &s);
            if (!pending) return s;
            BindKey(*pending, key);
            const bool changedInO = pending->Step(&s);
            pending->Reset();
            if (!s) return s;
            if (changedInO) continue;
            take.push_back(Take{key, ft, fo, rt, ro});
        }
        if (!st) return st;
    }
    // Rows of a referenced table that leave or change are settled with their children after
    // the round, as those the round changes are; so are children that come in.
    for (Take& k : take) {
        BindKey(delRow, k.key);
        BindKey(delClock, k.key);
        BindKey(putClock, k.key);
        if (!(st = delRow.Run()) || !(st = delClock.Run()) || !(st = putClock.Run())) return st;
        Touch(table, k.key);
        if (k.inT && referenced_.count(table)) gone_.emplace_back(table, k.rt, false);
    }
    // Keys spelled differently under a NOCASE or RTRIM key are one key: o's row comes in once.
    // A row that clashes on a UNIQUE value with a change of t's own that o has not seen stays
    // out: that change travels to o in the rounds and the clash is settled there, the loser
    // kept.
    for (Take& k : take) {
        if (!k.inO) continue;
        BindKey(putRow, k.key);
        if (!(st = putRow.Run())) {
            if ((sqlite3_extended_errcode(db_.get()) & 0xff) != SQLITE_CONSTRAINT) return st;
            continue;
        }
        if (children_.count(table)) written_.push_back({table, k.ro});
    }
    return Status::Ok();
}

// The start of a round writing t from o: both sides as committed, t's own writes recorded as
// versions, and the round's bookkeeping reset.
Status Exchanger::BeginRound(Side& t, Side& o, int64_t* minted) {
    Status st;
    if (!(st = LoadState(db_, &t)) || !(st = LoadState(db_, &o))) return st;
    ComputeOthersHold(t, o);
    // In one atomic commit with no third replica known, o takes every version of t's fold in
    // this exchange and t collects their clock rows before the commit: the tables that apply in
    // a few statements (no constraint ties their rows to others) may set them aside. Not when o
    // is a mirror: the other process reads t's versions from t's clock rows after the commit.
    FoldAside aside;
    // A file that must catch up keeps a clock row for each of its own changes: the catch-up
    // tells them from the rows o has seen by it.
    const bool behind = LacksCollected(t.vec, o.collected);
    oBehind_ = LacksCollected(o.vec, t.collected);
    if (single_ && !mirror_ && t.compact && !othersKnown_ && !behind) {
        aside.other = &o;
        aside.folded = &folded_[t.schema == "main" ? 0 : 1];
        for (auto& [name, def] : t.tables)
            if (!referenced_.count(name) && !children_.count(name) && def.unique.empty())
                aside.tables.insert(name);
    }
    if (!(st = Fold(db_, &t, minted, &aside))) return st;
    // Both files' changes are versions now (o's were recorded before the rounds): two histories
    // of one origin that went different ways would carry nothing between them, silently.
    if (const Fork fork = FindFork(t, o); fork.found) return Status::Error(ForkMessage(fork, t, o));
    maxSeen_ = t.clock;
    gone_.clear();
    written_.clear();
    unclocked_.clear();
    if (behind) {
        if (LacksCollected(o.vec, t.collected))
            return Status::Error(
                t.path + " and " + o.path +
                " each lack changes the other no longer keeps records of (both were restored "
                "from older copies, or cloned from forgotten replicas); nothing was exchanged. "
                "Exchange each with a replica that is up to date, or make one anew with clone");
        if (mirror_) {
            int64_t whole = 0;
            if (!(st = sql::QueryInt(db_,
                                     std::string("SELECT count(*) FROM peer._quorvel_meta WHERE "
                                                 "k = '") +
                                         kMirrorWholeKey + "'",
                                     &whole)))
                return st;
            if (!whole)
                return Status::Error(
                    t.path + ": lacks changes that " + o.path +
                    " no longer keeps records of, and the replica process there sent only "
                    "versions (an older release); nothing was exchanged. Update Quorvel there");
        }
        for (const std::string& name : order_)
            if (!(st = CatchUp(t, o, name))) return st;
        // The rows taken carry versions up to o's, unseen by the rounds.
        for (auto& [origin, ver] : o.vec) maxSeen_ = std::max(maxSeen_, ver);
    }
    return Status::Ok();
}

// Keys o's users wrote since o last recorded its changes (only possible between the commits of
// a WAL-mode exchange): their rows no longer match o's clock, so they wait for the next round,
// which records them first.
Status Exchanger::BusyKeys(const Side& o, const std::string& table, std::set<std::string>* keys) {
    const TableDef& od = o.tables.at(table);
    sql::Statement s;
    Status st = s.Prepare(db_, od.PendingKeysSql(o.schema));
    if (!st) return st;
    while (s.Step(&st)) {
        Row key;
        for (size_t k = 0; k < od.key.size(); ++k)
            key.push_back(Value::From(s.Value(static_cast<int>(k))));
        keys->insert(EncodeRow(key));
        busy_.insert(table + "\x1e" + EncodeRow(key));
    }
    return st;
}

// Brings every version of table that o holds and t lacks into t, then settles the rows a
// constraint refused.
Status Exchanger::PullTable(Side& t, Side& o, const std::string& table, int64_t* minted,
                            int64_t* applied) {
    const TableDef& td = t.tables.at(table);
    const TableDef& od = o.tables.at(table);
    Status st;
    TableOps& ops = Ops(t, table, &st);
    if (!st) return st;
    std::set<std::string> busyKeys;
    if (!(st = BusyKeys(o, table, &busyKeys))) return st;

    // A table no foreign key or UNIQUE constraint ties to other rows takes most of a batch in
    // a few statements; the rows a version of t's own meets go row by row after them (the
    // order of distinct keys does not matter to a table whose rows constrain only themselves).
    // A batch of a few versions costs less row by row than preparing those statements.
    const bool batchable = busyKeys.empty() && !oBehind_ && !referenced_.count(table) &&
                           !children_.count(table) && td.unique.empty();
    const int nk = static_cast<int>(od.key.size());
    std::vector<Incoming> refused;
    // The statements for one source of o's versions (its clock, or what its fold set aside).
    struct Source {
        std::string table;
        bool whole;  // holds nothing but versions in the range pulled
        BatchOps batch, bare;
        sql::Statement all, rest;
    };
    auto pullRange = [&](Source& src, int64_t origin, int64_t have, int64_t ver) -> Status {
        Status st;
        bool done = false;
        if (batchable && ver - have >= setBasedFrom_) {
            if (!src.batch.count.get()) {
                const std::string byRow = BatchOps::ByRow(o.vec);
                if (!(st = src.batch.Prepare(db_, td, t.schema, od, o.schema, src.table, byRow,
                                             false, src.whole)) ||
                    !(st = src.bare.Prepare(db_, td, t.schema, od, o.schema, src.table, byRow, true,
                                            src.whole)) ||
                    !(st = src.rest.Prepare(db_, od.PullSql(o.schema, BatchOps::JoinT(td, t.schema),
                                                            byRow, src.table))))
                    return st;
            }
            bool byRowNone = false;
            if (!(st = ApplyBatch(t, src.batch, src.bare, origin, have, ver, &done, &byRowNone,
                                  applied)))
                return st;
            if (done && byRowNone) return Status::Ok();
        }
        if (!done && !src.all.get() &&
            !(st = src.all.Prepare(db_, od.PullSql(o.schema, "", "", src.table))))
            return st;
        sql::Statement& pull = done ? src.rest : src.all;
        pull.BindInt(1, origin);
        pull.BindInt(2, have);
        pull.BindInt(3, ver);
        while (pull.Step(&st)) {
            Incoming in;
            in.def = &td;
            in.v.ver = pull.Int(0);
            in.v.origin = pull.Int(1);
            in.v.t = pull.Double(3);
            for (int k = 0; k < nk; ++k) in.key.push_back(Value::From(pull.Value(4 + k)));
            if (busyKeys.count(EncodeRow(in.key))) continue;
            // The table is the truth for content: a row gone without a tombstone (removed where
            // no trigger could see it) travels as a deletion.
            in.v.del = pull.Int(4 + nk) == 0;
            if (!in.v.del)
                for (size_t c = 0; c < od.columns.size(); ++c)
                    in.values.push_back(Value::From(pull.Value(5 + nk + static_cast<int>(c))));
            if (!(st = Process(t, o, ops, in, &refused, applied))) return st;
        }
        pull.Reset();
        return st;
    };
    Source clock{od.Clock(o.schema), false, {}, {}, {}, {}};
    // Versions above what o's vector says it holds are not o's to give.
    for (auto& [origin, ver] : o.vec) {
        const int64_t have = At(t.vec, origin);
        if (ver > have && !(st = pullRange(clock, origin, have, ver))) return st;
    }
    // The versions o's fold set aside are o's own, all above what t held of o before this
    // exchange and none above what o holds.
    if (folded_[o.schema == "main" ? 0 : 1].count(table)) {
        Source aside{od.Aside(o.schema), true, {}, {}, {}, {}};
        const int64_t have = At(t.vec, o.id), ver = At(o.vec, o.id);
        if (ver > have && !(st = pullRange(aside, o.id, have, ver))) return st;
    }
    if (!refused.empty()) return Settle(t, ops, refused, minted, applied);
    return Status::Ok();
}

Status Exchanger::ApplyBatch(const Side& t, BatchOps& joined, BatchOps& bare, int64_t origin,
                             int64_t have, int64_t ver, bool* done, bool* byRowNone,
                             int64_t* applied) {
    *done = false;
    // Without a clock row in t no version meets one of t's own.
    Status st;
    if (!joined.anyClock.Step(&st)) return st.ok() ? Status::Error("no row from EXISTS") : st;
    *byRowNone = joined.anyClock.Int(0) == 0;
    joined.anyClock.Reset();
    BatchOps& b = *byRowNone ? bare : joined;
    for (sql::Statement* s : {&b.count, &b.upsert, &b.del, &b.dropClock, &b.putClock}) {
        if (!s->get()) continue;
        s->BindInt(1, origin);
        s->BindInt(2, have);
        s->BindInt(3, ver);
    }
    if (!b.count.Step(&st)) return st.ok() ? Status::Error("counting a batch gave no row") : st;
    // A whole source's highest version is not read: ver, o's highest, stands in for it.
    const int64_t n = b.count.Int(0), top = b.whole ? ver : b.count.Int(1),
                  clocked = b.whole ? 0 : b.count.Int(2);
    b.count.Reset();
    if (n == 0) {
        *done = true;
        return Status::Ok();
    }
    if (!(st = b.upsert.Run())) {
        // The statement's rows are undone; row by row, each refused row is settled.
        if ((db_.ExtendedCode() & 0xff) == SQLITE_CONSTRAINT) return Status::Ok();
        return st;
    }
    // Every version whose row o holds was inserted or updated: the rest are deletions.
    if (sqlite3_changes64(db_.get()) < n && !(st = b.del.Run())) return st;
    // As CollectedAtOnce: the versions up to collectedUpTo keep no clock row in t.
    int64_t collectedUpTo = 0;
    if (t.compact) collectedUpTo = othersKnown_ ? At(othersHold_, origin) : INT64_MAX;
    if (collectedUpTo > have && clocked) {
        b.dropClock.BindInt(4, collectedUpTo);
        if (!(st = b.dropClock.Run())) return st;
    }
    if (collectedUpTo < ver) {
        b.putClock.BindInt(4, collectedUpTo);
        if (!(st = b.putClock.Run())) return st;
    }
    maxSeen_ = std::max(maxSeen_, top);
    ProgressTick(n);
    *applied += n;
    *done = true;
    return Status::Ok();
}

// What t knows once it holds everything o holds: o's clock, o's versions, and what o knows of
// every other replica.
void Exchanger::LearnFrom(Side& t, const Side& o) {
    LearnHistories(t, o);
    t.clock = std::max(t.clock, maxSeen_);
    for (auto& [origin, ver] : o.vec) t.vec[origin] = std::max(At(t.vec, origin), ver);
    // A file that took back versions of its own it had lost (restored from an older copy) goes
    // on above them.
    t.clock = std::max(t.clock, At(t.vec, t.id));
    VersionVector& known = t.peers[o.id];
    for (auto& [origin, ver] : o.vec) known[origin] = std::max(At(known, origin), ver);
    for (auto& [replica, vec] : o.peers) {
        if (replica == t.id) continue;
        VersionVector& mine = t.peers[replica];
        for (auto& [origin, ver] : vec) mine[origin] = std::max(At(mine, origin), ver);
    }
}

Status Exchanger::Round(Side& t, Side& o, int64_t* minted, int64_t* applied) {
    Status st;
    if (!(st = BeginRound(t, o, minted))) return st;
    int64_t appliedHere = 0;
    for (const std::string& name : order_)
        if (!(st = PullTable(t, o, name, minted, &appliedHere))) return st;
    if (!(st = SettleForeignKeys(t, o, minted))) return st;
    LearnFrom(t, o);
    if (!(st = Collect(t))) return st;
    *applied += appliedHere;
    return SaveState(db_, &t);
}

Status Exchanger::Run(const std::string& sourcePath, const std::string& targetPath,
                      const ExchangeOptions& options, ExchangeStats* stats) {
    a_.schema = "main";
    a_.path = sourcePath;
    b_.schema = "peer";
    b_.path = targetPath;
    timeLimitSeconds_ = options.time_limit_seconds;
    setBasedFrom_ = std::max<int64_t>(1, options.set_based_from);
    afterCommit_ = options.after_commit;
    deadline_ = timeLimitSeconds_ > 0
                    ? std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds_)
                    : std::chrono::steady_clock::time_point::max();
    ProgressScope watched(options.progress);
    // Waits for another connection's locks keep the caller's waiting hook going.
    LockWaitHook hook(options.waiting);
    Status st = mirror_ ? OpenMirror() : Open();
    if (!st) return st;
    txn_ = sql::Transaction(&db_);
    // The read-only look: refusals are found here too, with nothing locked for writing.
    if (!(st = txn_.Begin("DEFERRED"))) return ReadError(a_.path, db_, st);
    if (!(st = CheckTables())) return st;
    if (const Status refused = RefuseForgotten(db_, a_, b_); !refused) {
        txn_.Rollback();
        // Refused all the same; what the forgotten file forgot is taken first.
        const CommitFn noCommit = [](const Side&) { return Status::Ok(); };
        if ((st = txn_.Begin("IMMEDIATE")) && (st = CheckTables()) &&
            (st = TakeFromForgotten(db_, a_, b_, !mirror_, noCommit)))
            st = txn_.Commit();
        if (!st) txn_.Rollback();
        return refused;
    }
    bool idle = false;
    if (!(st = NothingToCarry(&idle))) return st;
    txn_.Rollback();  // it wrote nothing; ending it releases the shared locks
    if (idle) {
        if (stats) *stats = ExchangeStats{};
        take_.idle = true;
        return Status::Ok();
    }
    if (!(st = txn_.Begin("IMMEDIATE"))) return Fail(a_, st);
    // A crash in an earlier two-file commit can leave a super-journal no journal names.
    RemoveStaleSuperJournals(db_);
    if (!(st = CheckTables())) return st;
    if (!(st = LoadForeignKeys())) return Fail(a_, st);
    // Tables to compare with the other file are compared in both files before either records
    // what it found.
    std::map<std::string, std::vector<Row>> unseen[2];
    std::set<std::string> broken[2];
    for (Side* s : {&a_, &b_}) {
        if (mirror_ && s == &b_) break;  // the other process sees to its own file
        if (!(st = EnsureConflictColumns(*s))) return Fail(*s, st);
        if (!(st = LostTracking(db_, *s, &broken[s == &a_ ? 0 : 1]))) return Fail(*s, st);
    }
    // The comparison reads both files' knowledge as this transaction sees it.
    if (!broken[0].empty() || !broken[1].empty())
        for (Side* s : {&a_, &b_})
            if (!(st = LoadState(db_, s))) return Fail(*s, st);
    for (auto [s, o] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
        for (const std::string& table : broken[s == &a_ ? 0 : 1])
            if (!(st = RepairTracking(*s, *o, table, &unseen[s == &a_ ? 0 : 1][table])))
                return Fail(*s, st);
    }
    for (Side* s : {&a_, &b_}) {
        if (mirror_ && s == &b_) break;
        for (auto& [table, keys] : unseen[s == &a_ ? 0 : 1])
            if (!(st = RecordUnseenChanges(*s, table, keys))) return Fail(*s, st);
        // The versions the comparison gave the rows it kept as conflicts.
        if (!unseen[s == &a_ ? 0 : 1].empty() && !(st = SaveState(db_, s))) return Fail(*s, st);
        if (!(st = CommitPoint(*s))) return Fail(*s, st);
    }
    if (!(st = DeliverOwedConflicts())) return st;
    const CommitFn commit = [this](const Side& s) { return CommitPoint(s); };
    if (!(st = CarryForgotten(db_, a_, b_, commit))) return Fail(a_, st);

    // The target's own changes become versions first, so round 1 can carry them (a mirror's
    // were recorded by the other process before it was sent).
    int64_t minted = 0;
    if (!mirror_ && (!(st = LoadState(db_, &b_)) || !(st = Fold(db_, &b_, &minted)) ||
                     !(st = SaveState(db_, &b_))))
        return Fail(b_, st);
    if (!mirror_ && !(st = CommitPoint(b_))) return Fail(b_, st);
    ProgressPhase carrying("exchanging rows", CountToCarry());

    // Each round is one take (exchange/Schedule.h); both files are here, so what one took the
    // other sees at once, and neither owes the other records until the end.
    Side* sides[2] = {&a_, &b_};
    int64_t appliedTo[2] = {0, 0};
    Schedule schedule;
    for (int w = 0;; w ^= 1) {
        Side& t = *sides[w];
        Side& o = *sides[w ^ 1];
        int64_t made = 0;
        if (!(st = Round(t, o, &made, &appliedTo[w]))) return Fail(t, st);
        if (!(st = CommitPoint(t))) return Fail(t, st);
        take_.minted += made;
        if (mirror_) break;  // a mirror's take is one step of the other process's schedule
        if (!schedule.Again({made, false, false})) break;
    }
    const int rounds = mirror_ ? 1 : schedule.taken();
    // Every conflict record is owed to the other file until now.
    if (!mirror_ && !(st = DeliverOwedConflicts())) return st;
    if (!(st = CarryResolutions(db_, a_, b_, commit))) return Fail(a_, st);
    if (single_ && !mirror_) {
        // One atomic commit: each file may record that the other now holds everything.
        for (int w = 0; w < 2; ++w) {
            Side& t = *sides[w];
            Side& o = *sides[w ^ 1];
            if (!(st = LoadState(db_, &t)) || !(st = LoadState(db_, &o))) return Fail(t, st);
            VersionVector& known = t.peers[o.id];
            for (auto& [origin, ver] : o.vec) known[origin] = std::max(At(known, origin), ver);
            // What both now hold may go at once: in a set of two, the clock rows this exchange
            // wrote are gone again before it commits, so the clock tables stay small.
            if (!(st = Collect(t)) || !(st = SaveState(db_, &t))) return Fail(t, st);
        }
    }
    // A mirror holds the other file as it was before this take; the other process checks.
    if (!mirror_ && !(st = VerifyTouchedRows())) {
        if (!committed_.empty())
            return st.Suffixed("; ")
                .Suffixed(a_.path, true)
                .Suffixed(" and ")
                .Suffixed(b_.path, true)
                .Suffixed(" are each consistent");
        return st.NothingChanged();
    }
    if (mirror_) {
        int64_t owed = 0;
        if (!(st = sql::QueryInt(db_,
                                 "SELECT count(*) FROM (SELECT 1 FROM main._quorvel_conflicts "
                                 "WHERE owed_to = " +
                                     std::to_string(b_.id) + " LIMIT 1)",
                                 &owed)))
            return Fail(a_, st);
        take_.owes = owed != 0;
    }
    if (!(st = txn_.Commit())) return Fail(a_, st);
    take_.applied = appliedTo[0];
    take_.conflicts = conflictCount_;
    for (auto& [table, keys] : touched_)
        for (auto& [code, key] : keys) take_.settled.emplace_back(table, key);
    take_.upgraded = upgraded_;
    if (stats) {
        stats->rows_to_source = appliedTo[0];
        stats->rows_to_target = appliedTo[1];
        stats->conflicts = conflictCount_;
        stats->rounds = rounds;
        stats->upgraded = upgraded_;
    }
    return Status::Ok();
}

}  // namespace

Status ExchangeFiles(const std::string& source, const std::string& target,
                     const ExchangeOptions& options, ExchangeStats* stats) {
    Exchanger ex;
    return ex.Run(source, target, options, stats);
}

Status TakeFromMirror(const std::string& path, const std::string& peerName, const MirrorFill& fill,
                      const ExchangeOptions& options, MirrorTake* result) {
    Exchanger ex;
    ex.UseMirror(fill);
    Status st = ex.Run(path, peerName, options, nullptr);
    if (result) *result = ex.take_;
    return st;
}

}  // namespace quorvel::replication
