// The two-way exchange.
//
// One connection opens the source as main and attaches the target as "peer". The exchange runs
// in rounds; each round writes one file T from the other file O: T takes every version of O it
// does not hold (found through O's (origin, ver) index and T's version vector), settles
// conflicts, and records what it now knows. Round 1 writes the source, round 2 the target, and
// more rounds follow only while a round made new versions of its own (rows sent back because a
// constraint refused them).
//
// When both files use a rollback journal, all rounds are one transaction, which SQLite commits
// atomically across the two files. When either is in WAL mode SQLite cannot do that, so each round
// commits on its own; a round writes only its own file, and a file only ever receives versions
// already committed in the file they come from, so a crash between rounds leaves both files
// consistent and the next exchange completes the work.
//
// Most scheduled exchanges find nothing to do, so a first pass only reads (a deferred
// transaction: shared locks, no journal, no sync) and decides whether anything would be written.
// Only then are both files locked for writing and the rounds run. A change committed by another
// connection after that look is carried by the next exchange, as with any change made during one.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "replication/Replica.h"
#include "replication/Store.h"
#include "replication/Values.h"

namespace quorvel::replication {

using sql::Ident;

namespace {

constexpr int kMaxRounds = 8;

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
    std::string cols;
    Row key;
    Version winner;
    Row winnerRow;  // empty when the winner is a deletion
    Version loser;
    Row loserRow;
    std::string reason;
    double detected = 0;
    bool inMain = false;
    bool inPeer = false;
};

struct Incoming {
    const TableDef* def = nullptr;
    Row key;
    Version v;
    Row values;  // the whole row; empty for a deletion
    std::optional<Conflict> conflict;
    std::string error;
};

// Statements on the written side for one table.
struct TableOps {
    sql::Statement getClock, putClock, getRow, upsert, del;

    Status Prepare(const sql::Connection& db, const TableDef& d, const std::string& sc) {
        int nk = static_cast<int>(d.key.size());
        std::string kWhere, kCols, kParams, conflictTarget, sets;
        for (int k = 0; k < nk; ++k) {
            std::string kn = "k" + std::to_string(k);
            kWhere += (k ? " AND " : "") + kn + " = ?" + std::to_string(k + 1);
            kCols += kn + ", ";
            kParams += "?" + std::to_string(k + 1) + ", ";
            // A rowid alias has no index to name a collation for.
            conflictTarget += std::string(k ? ", " : "") + Ident(d.columns[d.key[k]].name) +
                              (d.rowid_alias_key ? "" : " COLLATE " + d.key_collation[k]);
        }
        std::string vals;
        for (size_t c = 0; c < d.columns.size(); ++c) {
            vals += (c ? ", ?" : "?") + std::to_string(c + 1);
            if (std::find(d.key.begin(), d.key.end(), static_cast<int>(c)) != d.key.end()) continue;
            std::string cn = Ident(d.columns[c].name);
            sets += (sets.empty() ? "" : ", ") + cn + " = excluded." + cn;
        }
        std::string p = std::to_string(nk);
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
        if (!(st = getRow.Prepare(db, "SELECT " + d.ColumnList("") + " FROM " + d.User(sc) +
                                          " WHERE " + d.KeyMatch("", 1))))
            return st;
        if (!(st = upsert.Prepare(db, "INSERT INTO " + d.User(sc) + "(" + d.ColumnList("") +
                                          ") VALUES(" + vals + ") ON CONFLICT(" + conflictTarget +
                                          ") DO " +
                                          (sets.empty() ? "NOTHING" : "UPDATE SET " + sets))))
            return st;
        return del.Prepare(db, "DELETE FROM " + d.User(sc) + " WHERE " + d.KeyMatch("", 1));
    }
};

void BindKey(sql::Statement& s, const Row& key) {
    for (size_t k = 0; k < key.size(); ++k) BindValue(s.get(), static_cast<int>(k + 1), key[k]);
}

class Exchanger {
public:
    Status Run(const std::string& sourcePath, const std::string& targetPath, ExchangeStats* stats);

private:
    Status Open();
    Status CheckTables();
    // Whether the write path would leave both files as they are: nothing to record as versions,
    // no versions one side lacks, no knowledge of peers to update, no tombstones to clean up.
    Status NothingToCarry(bool* idle);
    Status Round(Side& t, Side& o, int64_t* minted, int64_t* applied);
    Status Process(Side& o, TableOps& ops, Incoming& in, std::vector<Incoming>* retry,
                   int64_t* applied);
    // Writes in's version into t. Returns false with in.error set when a constraint refused it.
    bool Apply(TableOps& ops, Incoming& in, Status* hard);
    Status Revert(Side& t, TableOps& ops, Incoming& in, int64_t* minted);
    Status GetClock(TableOps& ops, const Row& key, Version* v, bool* found);
    Status GetRow(TableOps& ops, const TableDef& d, const Row& key, Row* row, bool* found);
    Status PutClock(TableOps& ops, const Row& key, const Version& v);
    Status WriteConflicts(Side& t);
    Status Collect(Side& t);
    Status CommitPoint();

    sql::Connection db_;
    sql::Transaction txn_;
    Side a_, b_;
    bool single_ = true;              // both files in rollback-journal mode: one atomic transaction
    std::vector<std::string> order_;  // tables, referenced ones first
    std::vector<Conflict> conflicts_;
    int64_t maxSeen_ = 0;
};

Status Exchanger::Open() {
    struct stat sa, sb;
    Status st = CheckFile(a_.path, &sa);
    if (!st) return st;
    if (!(st = CheckFile(b_.path, &sb))) return st;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return Status::Error(a_.path + " and " + b_.path +
                             " are the same file; an exchange needs two replicas");
    if (!(st = OpenReplicaFile(a_.path, true, &db_))) return st;
    if (!(st = AttachReplicaFile(db_, b_.path, "peer"))) return st;
    // A page cache large enough for the rows of a big exchange: with SQLite's default of 2 MiB
    // the changed pages spill to the file mid-transaction, each spill costing a journal sync.
    // It grows only as pages are touched.
    st = db_.Exec(
        "PRAGMA peer.synchronous = FULL; PRAGMA main.cache_size = -65536;"
        "PRAGMA peer.cache_size = -65536");
    if (st) {
        int64_t n;
        st = sql::QueryInt(db_, "SELECT count(*) FROM peer.sqlite_schema", &n);
    }
    if (!st) return ReadError(b_.path, db_, st);
    if (sqlite3_db_readonly(db_.get(), "peer") == 1)
        return FileError(b_.path, "the file is read-only");
    for (Side* s : {&a_, &b_}) {
        bool yes = false;
        if (!(st = IsReplica(db_, s->schema, &yes))) return ReadError(s->path, db_, st);
        if (!yes) return FileError(s->path, "not a replica (run init or clone first)");
        std::string mode;
        if (!(st = JournalMode(db_, s->schema, &mode))) return ReadError(s->path, db_, st);
        s->wal = mode == "wal";
    }
    single_ = !a_.wal && !b_.wal;
    return Status::Ok();
}

Status Exchanger::CheckTables() {
    Status st;
    for (Side* s : {&a_, &b_})
        if (!(st = LoadIds(db_, s))) return ReadError(s->path, db_, st);
    if (a_.set != b_.set)
        return Status::Error(a_.path + " and " + b_.path + " belong to different replica sets");
    if (a_.id == b_.id)
        return Status::Error(a_.path + " and " + b_.path +
                             " carry the same replica id (a file copy, not a clone); make "
                             "new replicas with clone");
    for (Side* s : {&a_, &b_})
        if (!(st = LoadTables(db_, s))) return st;
    for (auto& [name, def] : a_.tables) {
        auto it = b_.tables.find(name);
        if (it == b_.tables.end())
            return Status::Error("table " + name + " is replicated in " + a_.path + " but not in " +
                                 b_.path);
        if (it->second.shape != def.shape)
            return Status::Error("table " + name + " has different columns or keys in " + a_.path +
                                 " and " + b_.path);
    }
    for (auto& [name, def] : b_.tables)
        if (!a_.tables.count(name))
            return Status::Error("table " + name + " is replicated in " + b_.path + " but not in " +
                                 a_.path);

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
            if (!(st = sql::QueryInt(
                      db_,
                      "SELECT count(*) FROM (SELECT 1 FROM " + def.Pending(s->schema) + " LIMIT 1)",
                      &pending)))
                return ReadError(s->path, db_, st);
            if (pending) return Status::Ok();
        }
    }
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

Status Exchanger::CommitPoint() {
    if (single_) return Status::Ok();
    Status st = txn_.Commit();
    if (!st) return st;
    return txn_.Begin("IMMEDIATE");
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

bool Exchanger::Apply(TableOps& ops, Incoming& in, Status* hard) {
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
            return false;
        }
        *hard = st;
        return false;
    }
    *hard = PutClock(ops, in.key, in.v);
    return hard->ok();
}

Status Exchanger::Process(Side& o, TableOps& ops, Incoming& in, std::vector<Incoming>* retry,
                          int64_t* applied) {
    maxSeen_ = std::max(maxSeen_, in.v.ver);
    Version lc;
    bool have = false;
    Status st = GetClock(ops, in.key, &lc, &have);
    if (!st) return st;
    if (have && lc.ver == in.v.ver && lc.origin == in.v.origin) return Status::Ok();
    // t's version is concurrent with the incoming one when o has never seen it.
    if (have && lc.ver > At(o.vec, lc.origin)) {
        Row cur;
        bool present = false;
        if (!(st = GetRow(ops, *in.def, in.key, &cur, &present))) return st;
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
            if (!incomingWins) {
                conflicts_.push_back(std::move(c));
                return Status::Ok();
            }
            in.conflict = std::move(c);
        } else if (!Beats(in.v, lc)) {
            return Status::Ok();  // same content; keep the higher version already here
        }
    }
    Status hard;
    if (Apply(ops, in, &hard)) {
        if (in.conflict) conflicts_.push_back(std::move(*in.conflict));
        ++*applied;
        return Status::Ok();
    }
    if (!hard) return hard;
    retry->push_back(std::move(in));
    return Status::Ok();
}

// A change t's constraints refuse loses: t issues a new version of the row as it stands in t,
// which supersedes the refused one everywhere, and keeps the refused one as a conflict.
Status Exchanger::Revert(Side& t, TableOps& ops, Incoming& in, int64_t* minted) {
    Row cur;
    bool present = false;
    Status st = GetRow(ops, *in.def, in.key, &cur, &present);
    if (!st) return st;
    t.clock = std::max(t.clock, maxSeen_) + 1;
    Version rv{t.clock, t.id, !present, NowJulian()};
    if (!(st = PutClock(ops, in.key, rv))) return st;
    t.vec[t.id] = t.clock;
    ++*minted;
    Conflict c;
    c.table = in.def->name;
    c.key = in.key;
    c.winner = rv;
    c.winnerRow = present ? cur : Row();
    c.loser = in.v;
    c.loserRow = in.values;
    c.reason = in.error;
    c.detected = rv.t;
    conflicts_.push_back(std::move(c));
    return Status::Ok();
}

Status Exchanger::Collect(Side& t) {
    // A tombstone may go once every replica t knows of holds it.
    for (auto& [origin, ver] : t.vec) {
        const int64_t horizon = CollectHorizon(t, origin, ver);
        int64_t from = At(t.collected, origin);
        if (horizon <= from) continue;
        for (auto& [name, def] : t.tables) {
            sql::Statement s;
            Status st = s.Prepare(db_, "DELETE FROM " + def.Clock(t.schema) +
                                           " WHERE origin = ?1 AND ver > ?2 AND ver <= ?3 AND "
                                           "del = 1");
            if (!st) return st;
            s.BindInt(1, origin);
            s.BindInt(2, from);
            s.BindInt(3, horizon);
            if (!(st = s.Run())) return st;
        }
        t.collected[origin] = horizon;
    }
    return Status::Ok();
}

Status Exchanger::WriteConflicts(Side& t) {
    bool main = t.schema == "main";
    sql::Statement s;
    for (Conflict& c : conflicts_) {
        bool& written = main ? c.inMain : c.inPeer;
        if (written) continue;
        if (!s.get()) {
            Status st = s.Prepare(db_, "INSERT INTO " + t.schema +
                                           "._quorvel_conflicts(tbl, cols, pk, winner, "
                                           "winner_origin, winner_ver, winner_time, loser, "
                                           "loser_origin, loser_ver, loser_time, reason, detected) "
                                           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                                           "?12, ?13)");
            if (!st) return st;
        }
        const TableDef& d = t.tables.at(c.table);
        std::string cols;
        for (const Column& col : d.columns) cols += (cols.empty() ? "" : "\x1f") + col.name;
        s.BindText(1, c.table);
        s.BindText(2, cols);
        s.BindBlob(3, EncodeRow(c.key));
        if (c.winner.del)
            s.BindNull(4);
        else
            s.BindBlob(4, EncodeRow(c.winnerRow));
        s.BindInt(5, c.winner.origin);
        s.BindInt(6, c.winner.ver);
        s.BindDouble(7, c.winner.t);
        if (c.loser.del)
            s.BindNull(8);
        else
            s.BindBlob(8, EncodeRow(c.loserRow));
        s.BindInt(9, c.loser.origin);
        s.BindInt(10, c.loser.ver);
        s.BindDouble(11, c.loser.t);
        s.BindText(12, c.reason);
        s.BindDouble(13, c.detected);
        Status st = s.Run();
        if (!st) return st;
        written = true;
    }
    return Status::Ok();
}

Status Exchanger::Round(Side& t, Side& o, int64_t* minted, int64_t* applied) {
    Status st;
    if (!(st = LoadState(db_, &t)) || !(st = LoadState(db_, &o))) return st;
    if (!(st = Fold(db_, &t, minted))) return st;
    int64_t appliedHere = 0;
    maxSeen_ = t.clock;

    std::vector<Incoming> retry;
    std::map<std::string, TableOps> opsByTable;
    for (const std::string& name : order_) {
        const TableDef& td = t.tables.at(name);
        const TableDef& od = o.tables.at(name);
        TableOps& ops = opsByTable[name];
        if (!(st = ops.Prepare(db_, td, t.schema))) return st;

        // Keys o's users wrote since o last recorded its changes (only possible between the
        // commits of a WAL-mode exchange): their rows no longer match o's clock, so they wait
        // for the next round, which records them first.
        std::set<std::string> busyKeys;
        {
            std::string keys;
            for (size_t k = 0; k < od.key.size(); ++k)
                keys += std::string(k ? ", " : "") + "k" + std::to_string(k);
            sql::Statement s;
            if (!(st = s.Prepare(db_, "SELECT DISTINCT " + keys + " FROM " + od.Pending(o.schema))))
                return st;
            while (s.Step(&st)) {
                Row key;
                for (size_t k = 0; k < od.key.size(); ++k)
                    key.push_back(Value::From(s.Value(static_cast<int>(k))));
                busyKeys.insert(EncodeRow(key));
            }
            if (!st) return st;
        }

        std::string sel = "SELECT c.ver, c.origin, c.del, c.t";
        std::string on;
        for (size_t k = 0; k < od.key.size(); ++k) {
            std::string kn = "c.k" + std::to_string(k);
            sel += ", " + kn;
            on += std::string(k ? " AND " : "") + "u." + Ident(od.columns[od.key[k]].name) +
                  " COLLATE " + od.key_collation[k] + " = " + kn;
        }
        sel += ", u." + Ident(od.columns[od.key[0]].name) + " IS NOT NULL";
        for (const Column& c : od.columns) sel += ", u." + Ident(c.name);
        sql::Statement pull;
        if (!(st = pull.Prepare(db_, sel + " FROM " + od.Clock(o.schema) + " AS c LEFT JOIN " +
                                         od.User(o.schema) + " AS u ON " + on +
                                         " WHERE c.origin = ?1 AND c.ver > ?2")))
            return st;
        int nk = static_cast<int>(od.key.size());
        for (auto& [origin, ver] : o.vec) {
            int64_t have = At(t.vec, origin);
            if (ver <= have) continue;
            pull.BindInt(1, origin);
            pull.BindInt(2, have);
            while (pull.Step(&st)) {
                Incoming in;
                in.def = &td;
                in.v.ver = pull.Int(0);
                in.v.origin = pull.Int(1);
                in.v.t = pull.Double(3);
                for (int k = 0; k < nk; ++k) in.key.push_back(Value::From(pull.Value(4 + k)));
                if (busyKeys.count(EncodeRow(in.key))) continue;
                // The table is the truth for content: a row gone without a tombstone (removed
                // where no trigger could see it) travels as a deletion.
                in.v.del = pull.Int(4 + nk) == 0;
                if (!in.v.del)
                    for (size_t c = 0; c < od.columns.size(); ++c)
                        in.values.push_back(Value::From(pull.Value(5 + nk + static_cast<int>(c))));
                if (!(st = Process(o, ops, in, &retry, &appliedHere))) return st;
            }
            pull.Reset();
            if (!st) return st;
        }
    }

    // Changes a constraint refused may fit once the rest is in (a parent row, a freed UNIQUE
    // value); retry while that helps, then send the rest back.
    bool progress = true;
    while (!retry.empty() && progress) {
        progress = false;
        std::vector<Incoming> next;
        for (Incoming& in : retry) {
            Status hard;
            if (Apply(opsByTable[in.def->name], in, &hard)) {
                if (in.conflict) conflicts_.push_back(std::move(*in.conflict));
                ++appliedHere;
                progress = true;
            } else if (!hard) {
                return hard;
            } else {
                next.push_back(std::move(in));
            }
        }
        retry = std::move(next);
    }
    for (Incoming& in : retry)
        if (!(st = Revert(t, opsByTable[in.def->name], in, minted))) return st;

    t.clock = std::max(t.clock, maxSeen_);
    for (auto& [origin, ver] : o.vec) t.vec[origin] = std::max(At(t.vec, origin), ver);
    VersionVector& known = t.peers[o.id];
    for (auto& [origin, ver] : o.vec) known[origin] = std::max(At(known, origin), ver);
    for (auto& [replica, vec] : o.peers) {
        if (replica == t.id) continue;
        VersionVector& mine = t.peers[replica];
        for (auto& [origin, ver] : vec) mine[origin] = std::max(At(mine, origin), ver);
    }
    if (!(st = Collect(t))) return st;
    if (!(st = WriteConflicts(t))) return st;
    // The engine's own writes fired the tracking triggers; they are not local edits.
    if (appliedHere > 0)
        for (auto& [name, def] : t.tables)
            if (!(st = db_.Exec("DELETE FROM " + def.Pending(t.schema)))) return st;
    *applied += appliedHere;
    return SaveState(db_, &t);
}

Status Exchanger::Run(const std::string& sourcePath, const std::string& targetPath,
                      ExchangeStats* stats) {
    a_.schema = "main";
    a_.path = sourcePath;
    b_.schema = "peer";
    b_.path = targetPath;
    Status st = Open();
    if (!st) return st;
    txn_ = sql::Transaction(&db_);
    // The read-only look: refusals are found here too, with nothing locked for writing.
    if (!(st = txn_.Begin("DEFERRED"))) return ReadError(a_.path, db_, st);
    if (!(st = CheckTables())) return st;
    bool idle = false;
    if (!(st = NothingToCarry(&idle))) return st;
    txn_.Rollback();  // it wrote nothing; ending it releases the shared locks
    if (idle) {
        if (stats) *stats = ExchangeStats{};
        return Status::Ok();
    }
    if (!(st = txn_.Begin("IMMEDIATE")))
        return Status::Error("cannot lock " + a_.path + " and " + b_.path + ": " + st.message() +
                             "; nothing was changed");
    if (!(st = CheckTables())) return st;

    auto fail = [&](const Side& s, const Status& e) { return ReadError(s.path, db_, e); };
    // The target's own changes become versions first, so round 1 can carry them.
    int64_t minted = 0;
    if (!(st = LoadState(db_, &b_)) || !(st = Fold(db_, &b_, &minted)) ||
        !(st = SaveState(db_, &b_)))
        return fail(b_, st);
    if (!(st = CommitPoint())) return fail(b_, st);

    Side* sides[2] = {&a_, &b_};
    int64_t appliedTo[2] = {0, 0};
    int rounds = 0;
    for (int w = 0;; w ^= 1) {
        Side& t = *sides[w];
        Side& o = *sides[w ^ 1];
        int64_t made = 0;
        if (!(st = Round(t, o, &made, &appliedTo[w]))) return fail(t, st);
        if (!(st = CommitPoint())) return fail(t, st);
        ++rounds;
        if (rounds >= 2 && made == 0) break;
        if (rounds >= kMaxRounds) break;
    }
    // Conflicts found in the last round still belong in the other file too.
    for (Side* s : sides) {
        if (!(st = WriteConflicts(*s))) return fail(*s, st);
    }
    if (single_) {
        // One atomic commit: each file may record that the other now holds everything.
        for (int w = 0; w < 2; ++w) {
            Side& t = *sides[w];
            Side& o = *sides[w ^ 1];
            if (!(st = LoadState(db_, &t)) || !(st = LoadState(db_, &o))) return fail(t, st);
            VersionVector& known = t.peers[o.id];
            for (auto& [origin, ver] : o.vec) known[origin] = std::max(At(known, origin), ver);
            if (!(st = SaveState(db_, &t))) return fail(t, st);
        }
    }
    if (!(st = txn_.Commit())) return fail(a_, st);
    if (stats) {
        stats->rows_to_source = appliedTo[0];
        stats->rows_to_target = appliedTo[1];
        stats->conflicts = static_cast<int64_t>(conflicts_.size());
        stats->rounds = rounds;
    }
    return Status::Ok();
}

}  // namespace

Status Exchange(const std::string& source, const std::string& target, ExchangeStats* stats) {
    Exchanger ex;
    return ex.Run(source, target, stats);
}

}  // namespace quorvel::replication
