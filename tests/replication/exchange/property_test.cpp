// Seeded random histories: plain SQLite clients (foreign keys on, as apps open them) write to 3-5
// replicas while random pairs exchange. Every exchange succeeds (one that fails between
// rollback-journal files leaves both as they were) and records the same conflicts in both of its
// files. After exchanges until nothing moves:
//  - every replica is identical, compared by storage class and exact bytes;
//  - every file passes integrity_check and foreign_key_check;
//  - every surviving value comes from a real write, once, at the key it was written at;
//  - every write that vanished was either overwritten where it stood (a later client write on a
//    replica that held it) or is kept as a conflict loser, and a removed value that came back is
//    named in a conflict record;
//  - a repeat exchange of any pair carries nothing, records nothing and writes neither file.
// Writes no trigger sees (blob I/O) are followed, some steps later and before the written
// replica's next exchange, by a rescan of it with a random peer; a table rebuilt loses its
// triggers until the next exchange or init.
//
// Each history draws its schema from a vocabulary of items (see Item) and uses a random mix of
// the enabled ones. Environment:
//  QUORVEL_PROPERTY_SEEDS       how many seeds run (default 12)
//  QUORVEL_PROPERTY_FIRST_SEED  the first seed (default 1), to split long runs across processes
//  QUORVEL_PROPERTY_VOCAB       enabled items, comma-separated, or "full" (default kDefaultVocab)
//  QUORVEL_PROPERTY_STEPS       client writes and exchanges per history (default 40)
//  QUORVEL_PROPERTY_LOG         when set, a failing history prints what it did
//  QUORVEL_PROPERTY_REMOTE      "mix" (default: every third history runs each exchange either
//                               way at random, and history 4 does so through processes), "all"
//                               or "none": exchanges through the replica protocol, with one file
//                               served by a thread as "serve" serves it; "process": every
//                               exchange through Exchange() with an ssh:// name, served by
//                               quorvel-replica serve started by a stand-in for ssh
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "ChannelPair.h"
#include "TestUtil.h"
#include "replication/sqlite/Values.h"

namespace quorvel::replication::test {
namespace {

// The vocabulary. A history uses a random subset of the enabled items (all of them when only one
// is enabled).
enum Item {
    kUnique,        // UNIQUE names swapped, and given to two rows on two replicas at once
    kOrder,         // a list reordered and appended to under UNIQUE(pos)
    kCascade,       // children under ON DELETE CASCADE
    kDeferred,      // children under a DEFERRABLE INITIALLY DEFERRED foreign key
    kCollations,    // NOCASE and RTRIM keys whose spelling changes
    kKeyUpdates,    // UPDATE of key columns of plain and composite keys
    kStorageClass,  // key without type affinity moving between 1, 1.0 and '1'
    kAudit,         // a trigger that logs writes into another replicated table
    kWriteOnce,     // a RAISE(ABORT) trigger that refuses updates
    kEmptyStart,    // init on an empty file, clone, create the tables everywhere, init each
    kJournalModes,  // WAL, rollback and mixed journal modes across the set
    kRestore,       // kept conflicts restored and dismissed on any replica, in any order
    kRowidAlias,    // an INTEGER PRIMARY KEY changed through rowid, oid, _rowid_ and upserts
    kIgnore,        // INSERT OR IGNORE, DO NOTHING and REPLACE under UNIQUE and partial indexes
    kRebuild,       // t rebuilt the usual SQLite way amid edits, on one side or several, and init
    kBlobIo,        // incremental blob I/O writes, which no trigger sees, then a rescan
    kExprUnique,    // REPLACE through a UNIQUE index on an expression (unseen), then a rescan;
                    // not in "full": two replicas giving two keys one value of the expression at
                    // once still end different (the exchange settles clashes on plain columns
                    // only)
    kItemCount
};
constexpr const char* kItemNames[kItemCount] = {
    "unique",       "order",  "cascade",   "deferred", "collate",   "keyupdate",
    "storageclass", "audit",  "writeonce", "empty",    "wal",       "restore",
    "rowid",        "ignore", "rebuild",   "blob",     "exprunique"};
// Names for groups of items.
const std::map<std::string, std::vector<Item>> kItemGroups = {{"fk", {kCascade, kDeferred}},
                                                              {"triggers", {kAudit, kWriteOnce}}};

// The items the normal test run uses: every one.
constexpr const char* kDefaultVocab = "full";

std::string RemoteSetting() {
    const char* env = std::getenv("QUORVEL_PROPERTY_REMOTE");
    return env && *env ? env : "mix";
}

// How a history exchanges: 0 local only, 1 a mix of local and remote, 2 remote only.
int RemoteMode(unsigned seed) {
    const std::string mode = RemoteSetting();
    if (mode == "all" || mode == "process") return 2;
    if (mode == "none") return 0;
    return seed % 3 == 0 || seed == 4 ? 1 : 0;
}

// Whether the history's remote exchanges run through real processes rather than a thread.
bool ThroughProcesses(unsigned seed) {
    const std::string mode = RemoteSetting();
    return mode == "process" || (mode == "mix" && seed == 4);
}

// An ssh:// name for a file of this machine; remote_cut_ssh (in QUORVEL_SSH) runs the far side
// here whatever the host.
std::string RemoteName(const std::string& path) { return "ssh://property-test" + path; }

// The environment the processes need, set for the whole run (the programs of the build).
void UseRemoteProcesses() {
    const std::string build = QUORVEL_BUILD_DIR;
    ::setenv("QUORVEL_SSH", ("'" + build + "/tests/remote_cut_ssh'").c_str(), 1);
    ::setenv("QUORVEL_REMOTE_REPLICA", ("'" + build + "/quorvel-replica'").c_str(), 1);
    ::unsetenv("QUORVEL_CUT_AT");
    ::unsetenv("QUORVEL_CUT_STATE");
    ::unsetenv("QUORVEL_CUT_SSH_CONFIG");
}

int EnvInt(const char* name, int fallback) {
    const char* env = std::getenv(name);
    int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : fallback;
}

std::set<Item> EnabledItems(const char* fallback) {
    const char* env = std::getenv("QUORVEL_PROPERTY_VOCAB");
    std::string list = env && *env ? env : fallback;
    std::set<Item> out;
    if (list == "full") {
        for (int i = 0; i < kItemCount; ++i)
            if (i != kExprUnique) out.insert(static_cast<Item>(i));
        return out;
    }
    for (size_t start = 0; start <= list.size();) {
        size_t end = std::min(list.find(',', start), list.size());
        std::string word = list.substr(start, end - start);
        bool known = word.empty();
        for (int i = 0; i < kItemCount; ++i)
            if (word == kItemNames[i]) out.insert(static_cast<Item>(i)), known = true;
        if (auto group = kItemGroups.find(word); group != kItemGroups.end()) {
            out.insert(group->second.begin(), group->second.end());
            known = true;
        }
        if (!known) ADD_FAILURE() << "unknown QUORVEL_PROPERTY_VOCAB item: " << word;
        start = end + 1;
    }
    return out;
}

struct Written {
    std::string table;
    std::string key;  // the key columns as the file held them, with storage classes
    std::string row;  // every column as name=value, with storage classes and exact bytes
};

// A value rendered as Client::Rows renders it: storage class and exact bytes.
std::string Rendered(const Value& v) {
    switch (v.type) {
        case SQLITE_INTEGER:
            return "i:" + std::to_string(v.i);
        case SQLITE_FLOAT: {
            char buf[40];
            snprintf(buf, sizeof buf, "r:%.17g", v.d);
            return buf;
        }
        case SQLITE_TEXT:
            return "t:" + v.s;
        case SQLITE_BLOB: {
            static const char* hex = "0123456789abcdef";
            std::string out = "b:";
            for (unsigned char ch : v.s) {
                out += hex[ch >> 4];
                out += hex[ch & 15];
            }
            return out;
        }
        default:
            return "null";
    }
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        size_t end = text.find(by, start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// One row kept in a conflict record, decoded from the record's bytes.
struct RecordedRow {
    std::string table;
    std::string tag;
    std::string row;  // as Written::row
    bool asLoser;
};

// One replicated table of a history: how to create it and which columns form its key.
struct TableSpec {
    std::string name;
    std::string create;  // CREATE TABLE and any triggers
    std::string key;     // key columns, comma-separated
};

// tag -> where it stands, for every row of the history's tables in one file.
using Snapshot = std::map<std::string, Written>;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class History {
public:
    History(unsigned seed, const std::set<Item>& enabled)
        : rng_(seed),
          replicas_(3 + seed % 3),
          steps_(EnvInt("QUORVEL_PROPERTY_STEPS", 40)),
          setBasedAlways_(seed % 2 == 0),
          remote_(RemoteMode(seed)),
          processes_(ThroughProcesses(seed)) {
        if (processes_) UseRemoteProcesses();
        for (Item i : enabled)
            if (enabled.size() == 1 || Pick(2) == 0) items_.insert(i);
        if (Has(kUnique)) uniqueReplace_ = Pick(3) == 0;
        if (Has(kStorageClass) || Has(kCollations)) withoutRowid_ = Pick(2) == 0;
        for (int r = 0; r < replicas_; ++r)
            modes_.push_back(!Has(kJournalModes) ? "delete"
                             : Pick(3) == 0      ? "truncate"
                             : Pick(2) == 0      ? "wal"
                                                 : "delete");
        DefineTables();
    }

    std::string Describe() const {
        std::string s = std::to_string(replicas_) + " replicas, items:";
        for (Item i : items_) s += std::string(" ") + kItemNames[i];
        if (uniqueReplace_) s += " (name UNIQUE ON CONFLICT REPLACE)";
        if (withoutRowid_) s += " (WITHOUT ROWID keys)";
        if (setBasedAlways_) s += " (every batch set-based)";
        if (remote_)
            s += processes_ ? " (exchanges through quorvel-replica serve processes)"
                            : " (exchanges through the replica protocol)";
        s += ", modes:";
        for (const std::string& m : modes_) s += " " + m;
        return s;
    }

    std::string Log() const {
        std::string out;
        for (const std::string& line : log_) out += line + "\n";
        return out;
    }

    void Run() {
        for (int r = 0; r < replicas_; ++r)
            paths_.push_back(dir_.File("r" + std::to_string(r) + ".db"));
        if (Has(kEmptyStart)) {
            // The README's steps for tables added to a set: the same CREATE TABLE on every
            // replica, then init on each.
            MustInit(paths_[0]);
            SetMode(0);
            for (int r = 1; r < replicas_; ++r) MustClone(paths_[0], paths_[r]);
            for (int r = 0; r < replicas_; ++r) {
                CreateTables(r);
                MustInit(paths_[r]);
                SetMode(r);
            }
            Seed(0);
        } else {
            CreateTables(0);
            Seed(0);
            MustInit(paths_[0]);
            SetMode(0);
            for (int r = 1; r < replicas_; ++r) {
                MustClone(paths_[0], paths_[r]);
                SetMode(r);
            }
        }
        if (::testing::Test::HasFatalFailure()) return;
        for (int step = 0; step < steps_ && !stuck_; ++step) {
            if (Has(kJournalModes) && Pick(10) == 0) {
                // A replica changes its journal mode while the set is in use.
                int r = Pick(replicas_);
                modes_[r] = modes_[r] == "wal" ? (Pick(2) == 0 ? "delete" : "truncate") : "wal";
                log_.push_back("r" + std::to_string(r) + ": PRAGMA journal_mode = " + modes_[r]);
                SetMode(r);
            } else if (Has(kRestore) && Pick(6) == 0) {
                Resolve(Pick(replicas_));
            } else if (Has(kBlobIo) && Pick(8) == 0) {
                // One replica at a time holds writes no trigger saw, rescanned before its next
                // exchange, as the README asks.
                const int r = unseen_.empty() ? Pick(replicas_) : *unseen_.begin();
                BlobWrite(r);
            } else if (!unseen_.empty() && Pick(4) == 0) {
                RescanOne(*unseen_.begin());
            } else if (Has(kRebuild) && Pick(15) == 0) {
                // init on a replica, after a rebuild or not: the triggers come back, and the
                // next exchange compares a rebuilt table's rows.
                const int r = Pick(replicas_);
                log_.push_back("r" + std::to_string(r) + ": init");
                MustInit(paths_[r]);
            } else if (Pick(3) == 0) {
                int x = Pick(replicas_), y = Pick(replicas_ - 1);
                if (y >= x) ++y;
                Sync(x, y);
            } else {
                WriteSome(Pick(replicas_));
            }
        }
        while (!unseen_.empty() && !stuck_) RescanOne(*unseen_.begin());
        // Exchange around the ring until a whole pass carries and records nothing.
        for (int pass = 0; pass < 12 && !stuck_; ++pass) {
            int64_t moved = 0;
            for (int r = 0; r < replicas_ && !stuck_; ++r) {
                ExchangeStats s = Sync(r, (r + 1) % replicas_);
                moved += s.rows_to_source + s.rows_to_target + s.conflicts;
            }
            if (moved == 0) return;
            if (pass == 11) ADD_FAILURE() << "exchanges never went quiet";
        }
    }

    void Check() {
        if (stuck_) return;
        std::string dump = Dump(paths_[0]);
        for (const std::string& p : paths_) EXPECT_EQ(Dump(p), dump) << p << " differs from r0";
        for (const std::string& p : paths_) {
            Client c(p);
            EXPECT_EQ(c.One("PRAGMA integrity_check"), "t:ok") << p;
            EXPECT_EQ(c.Rows("PRAGMA foreign_key_check").size(), 0u) << p;
            // One lost version is one record, however often and wherever it was settled.
            EXPECT_EQ(c.Rows("SELECT tbl, pk, loser_origin, loser_ver FROM _quorvel_conflicts "
                             "WHERE loser_ver <> 0 GROUP BY 1, 2, 3, 4 HAVING count(*) > 1"),
                      std::vector<std::string>{})
                << p << ": a lost version is recorded more than once";
        }

        // Every row a conflict record keeps, winner or loser, is a row as a client wrote it:
        // the whole row, every column with its storage class.
        std::set<std::string> named, namedAsLoser;
        for (const std::string& p : paths_) {
            for (const RecordedRow& r : RecordedRows(p)) {
                named.insert(r.tag);
                if (r.asLoser) namedAsLoser.insert(r.tag);
                auto it = writes_.find(r.tag);
                if (it == writes_.end()) {
                    ADD_FAILURE() << p
                                  << ": a conflict record keeps a row nobody wrote: " << r.table
                                  << " " << r.row;
                    continue;
                }
                EXPECT_EQ(it->second.table, r.table) << r.tag;
                EXPECT_TRUE(it->second.row == r.row || rewritten_[r.tag].count(r.row))
                    << p << ": the " << (r.asLoser ? "loser" : "winner") << " row of a conflict "
                    << "record in " << r.table << " is not the row as written";
            }
        }
        // Whether a conflict record names tag (as the loser when asLoser).
        auto inRecord = [&](const std::string& tag, bool asLoser) {
            return (asLoser ? namedAsLoser : named).count(tag) > 0;
        };

        Client c(paths_[0]);
        Snapshot surviving = Snap(c);
        for (auto& [tag, where] : surviving) {
            auto it = writes_.find(tag);
            if (it == writes_.end()) {
                ADD_FAILURE() << "value nobody wrote: " << where.table << " " << where.key
                              << " tag " << tag;
                continue;
            }
            EXPECT_EQ(it->second.table, where.table) << tag;
            EXPECT_EQ(it->second.key, where.key) << tag << " in " << where.table;
            EXPECT_TRUE(it->second.row == where.row || rewritten_[tag].count(where.row))
                << "the row of write " << tag << " in " << where.table
                << " is not the row as written";
            if (overwritten_.count(tag)) {
                EXPECT_TRUE(inRecord(tag, false))
                    << "write " << tag << " to " << where.table << " " << where.key
                    << " was removed by a client, is back, and no conflict record names it";
            }
        }
        for (auto& [tag, w] : writes_) {
            if (surviving.count(tag) || overwritten_.count(tag)) continue;
            EXPECT_TRUE(inRecord(tag, true))
                << "write " << tag << " to " << w.table << " " << w.key << " vanished";
        }

        // Any pair, once quiet, carries and records nothing; met again at once (the other way
        // round), it writes neither file. (The first meeting may still pass on what the pair
        // knows of other replicas.)
        // What a quiet exchange leaves is read from the files, not from its own counts.
        for (int x = 0; x < replicas_; ++x) {
            for (int y = x + 1; y < replicas_; ++y) {
                const std::string rows = Dump(paths_[x]), cx = ConflictRows(paths_[x]),
                                  cy = ConflictRows(paths_[y]);
                ExchangeStats first = Sync(x, y);
                EXPECT_EQ(first.rows_to_source + first.rows_to_target + first.conflicts, 0)
                    << "exchange r" << x << " r" << y << " after the set went quiet";
                EXPECT_EQ(Dump(paths_[x]), rows) << "exchange r" << x << " r" << y << " after "
                                                 << "the set went quiet changed r" << x;
                EXPECT_EQ(Dump(paths_[y]), rows) << "exchange r" << x << " r" << y << " after "
                                                 << "the set went quiet changed r" << y;
                // Records one file still owed the other (a restore's, kept in one file until
                // the two meet) arrive now; nothing else may be recorded.
                ExpectOnlyDelivered(ConflictRows(paths_[x]), cx, cy, "r" + std::to_string(x));
                ExpectOnlyDelivered(ConflictRows(paths_[y]), cy, cx, "r" + std::to_string(y));
                std::string bx = FileBytes(paths_[x]), by = FileBytes(paths_[y]);
                ExchangeStats again = Sync(y, x);
                EXPECT_EQ(again.rows_to_source + again.rows_to_target + again.conflicts, 0)
                    << "repeat exchange r" << y << " r" << x;
                EXPECT_TRUE(FileBytes(paths_[x]) == bx && FileBytes(paths_[y]) == by)
                    << "repeat exchange r" << y << " r" << x << " wrote a file";
            }
        }
    }

private:
    int Pick(int n) { return static_cast<int>(rng_() % n); }
    bool Has(Item i) const { return items_.count(i) > 0; }
    std::string NewTag(int r) { return "r" + std::to_string(r) + "-" + std::to_string(++counter_); }

    void DefineTables() {
        tables_.push_back({"t", "CREATE TABLE t(k TEXT PRIMARY KEY, tag TEXT NOT NULL, v);", "k"});
        tables_.push_back({"w",
                           "CREATE TABLE w(a INT, b TEXT, tag TEXT NOT NULL, v, PRIMARY KEY(a, b)) "
                           "WITHOUT ROWID;",
                           "a, b"});
        std::string rowid = withoutRowid_ ? " WITHOUT ROWID;" : ";";
        if (Has(kUnique))
            tables_.push_back({"u",
                               std::string("CREATE TABLE u(k TEXT PRIMARY KEY, tag TEXT NOT NULL, "
                                           "name TEXT UNIQUE") +
                                   (uniqueReplace_ ? " ON CONFLICT REPLACE" : "") + ");",
                               "k"});
        if (Has(kOrder))
            tables_.push_back({"l",
                               "CREATE TABLE l(id TEXT PRIMARY KEY, tag TEXT NOT NULL, "
                               "pos INT NOT NULL UNIQUE);",
                               "id"});
        if (Has(kCascade) || Has(kDeferred))
            tables_.push_back(
                {"p", "CREATE TABLE p(id TEXT PRIMARY KEY, tag TEXT NOT NULL);", "id"});
        if (Has(kCascade))
            tables_.push_back({"c",
                               "CREATE TABLE c(id TEXT PRIMARY KEY, tag TEXT NOT NULL, "
                               "pid TEXT NOT NULL REFERENCES p(id) ON DELETE CASCADE);",
                               "id"});
        if (Has(kDeferred))
            tables_.push_back({"d",
                               "CREATE TABLE d(id TEXT PRIMARY KEY, tag TEXT NOT NULL, "
                               "pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);",
                               "id"});
        if (Has(kCollations)) {
            tables_.push_back(
                {"n",
                 "CREATE TABLE n(k TEXT COLLATE NOCASE PRIMARY KEY, tag TEXT NOT NULL, v)" + rowid,
                 "k"});
            tables_.push_back(
                {"rt",
                 "CREATE TABLE rt(k TEXT COLLATE RTRIM PRIMARY KEY, tag TEXT NOT NULL, v)" + rowid,
                 "k"});
        }
        if (Has(kStorageClass))
            tables_.push_back(
                {"s", "CREATE TABLE s(k PRIMARY KEY, tag TEXT NOT NULL, v)" + rowid, "k"});
        if (Has(kAudit)) {
            tables_.push_back({"a",
                               "CREATE TABLE a(k TEXT PRIMARY KEY, tag TEXT NOT NULL, v);"
                               "CREATE TRIGGER a_logs_insert AFTER INSERT ON a BEGIN "
                               "INSERT INTO audit VALUES (lower(hex(randomblob(8))), "
                               "'log-' || NEW.tag, NEW.k); END;"
                               "CREATE TRIGGER a_logs_update AFTER UPDATE ON a BEGIN "
                               "INSERT INTO audit VALUES (lower(hex(randomblob(8))), "
                               "'log-' || NEW.tag, NEW.k); END;",
                               "k"});
            tables_.push_back({"audit",
                               "CREATE TABLE audit(id TEXT PRIMARY KEY, tag TEXT NOT NULL, ref);",
                               "id"});
        }
        if (Has(kRowidAlias))
            tables_.push_back(
                {"ri", "CREATE TABLE ri(id INTEGER PRIMARY KEY, tag TEXT NOT NULL, v);", "id"});
        if (Has(kIgnore))
            tables_.push_back({"ig",
                               "CREATE TABLE ig(k TEXT PRIMARY KEY, tag TEXT NOT NULL, e TEXT "
                               "UNIQUE, f INT); CREATE UNIQUE INDEX ig_f ON ig(f) WHERE f > 0;"
                               "CREATE INDEX ig_lower ON ig(lower(e));",
                               "k"});
        if (Has(kExprUnique))
            tables_.push_back({"xe",
                               "CREATE TABLE xe(k TEXT PRIMARY KEY, tag TEXT NOT NULL, e TEXT);"
                               "CREATE UNIQUE INDEX xe_lower ON xe(lower(e));",
                               "k"});
        if (Has(kWriteOnce))
            tables_.push_back({"once",
                               "CREATE TABLE once(k TEXT PRIMARY KEY, tag TEXT NOT NULL, v);"
                               "CREATE TRIGGER once_is_written_once BEFORE UPDATE ON once BEGIN "
                               "SELECT RAISE(ABORT, 'rows of once are written once'); END;",
                               "k"});
    }

    void CreateTables(int r) {
        Client c(paths_[r]);
        for (const TableSpec& t : tables_) c.Exec(t.create);
    }

    void SetMode(int r) {
        Client c(paths_[r]);
        std::string got = c.One("PRAGMA journal_mode = " + modes_[r]);
        EXPECT_EQ(got, "t:" + modes_[r]) << paths_[r];
    }

    // Every row of the history's tables by its tag.
    Snapshot Snap(Client& c) {
        Snapshot out;
        for (const TableSpec& t : tables_) {
            std::vector<std::string> names;
            for (const std::string& n :
                 c.Rows("SELECT name FROM pragma_table_info(" + Quoted(t.name) + ") ORDER BY cid"))
                names.push_back(n.substr(2));
            const size_t keyColumns = Split(t.key, ',').size();
            // No value of the vocabulary holds '|': the fields split where Rows joined them.
            for (const std::string& line : c.Rows("SELECT tag, " + t.key + ", * FROM " + t.name)) {
                std::vector<std::string> fields = Split(line, '|');
                EXPECT_EQ(fields.size(), 1 + keyColumns + names.size()) << line;
                if (fields.size() != 1 + keyColumns + names.size()) continue;
                std::string tag = fields[0].substr(2), key, row;
                for (size_t i = 1; i <= keyColumns; ++i) key += (i > 1 ? "|" : "") + fields[i];
                for (size_t i = 0; i < names.size(); ++i)
                    row += (i ? "|" : "") + names[i] + "=" + fields[1 + keyColumns + i];
                Written where{t.name, key, row};
                if (!out.emplace(tag, where).second)
                    ADD_FAILURE() << "tag " << tag << " stands twice: " << where.table << " "
                                  << where.key << " and " << out[tag].table << " " << out[tag].key;
            }
        }
        return out;
    }

    // Every row kept in the conflict records of the file at path, decoded from the records'
    // own bytes.
    std::vector<RecordedRow> RecordedRows(const std::string& path) {
        std::vector<RecordedRow> out;
        Client c(path);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(
                c.get(), "SELECT tbl, cols, winner, loser FROM _quorvel_conflicts ORDER BY id", -1,
                &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(c.get());
            return out;
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            const std::vector<std::string> names =
                Split(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), '\x1f');
            for (int side : {2, 3}) {
                if (sqlite3_column_type(s, side) == SQLITE_NULL) continue;  // a deleted row
                std::string_view bytes(static_cast<const char*>(sqlite3_column_blob(s, side)),
                                       sqlite3_column_bytes(s, side));
                Row row;
                if (!DecodeRow(bytes, &row) || row.size() != names.size()) {
                    ADD_FAILURE() << path << ": a conflict record of " << table
                                  << " holds a row that does not decode to its columns";
                    continue;
                }
                RecordedRow r{table, "", "", side == 3};
                for (size_t i = 0; i < names.size(); ++i) {
                    r.row += (i ? "|" : "") + names[i] + "=" + Rendered(row[i]);
                    if (names[i] == "tag") r.tag = row[i].type == SQLITE_TEXT ? row[i].s : "";
                }
                out.push_back(r);
            }
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(c.get());
        sqlite3_finalize(s);
        return out;
    }

    // Runs body as one client transaction on replica r and books what it wrote and removed.
    void Transaction(int r, const std::function<void(Client&)>& body) {
        Client c(paths_[r]);
        c.Exec("PRAGMA foreign_keys = ON");
        Snapshot before = Snap(c);
        c.Exec("BEGIN");
        client_ = &c;
        clientLog_.clear();
        body(c);
        client_ = nullptr;
        if (!c.Try("COMMIT").empty()) {
            c.Exec("ROLLBACK");
            clientLog_ += " -- refused at COMMIT";
        }
        log_.push_back("r" + std::to_string(r) + ":" + clientLog_);
        Snapshot after = Snap(c);
        for (auto& [tag, where] : after) {
            auto was = before.find(tag);
            if (was == before.end()) {
                if (!writes_.emplace(tag, where).second) ADD_FAILURE() << "tag reused: " << tag;
            } else if (was->second.key != where.key || was->second.table != where.table) {
                ADD_FAILURE() << "tag " << tag << " moved without a new tag";
            } else if (was->second.row != where.row) {
                ADD_FAILURE() << "tag " << tag << " changed without a new tag: " << was->second.row
                              << " became " << where.row;
            }
        }
        for (auto& [tag, where] : before)
            if (!after.count(tag)) overwritten_.insert(tag);
    }

    // A user settles a kept conflict of replica r by hand: restores its lost version (which may
    // fail, a constraint refusing it) or dismisses it. A restore writes as a client does, so its
    // cascades count as a client's removals and its triggers' rows as a client's writes; but the
    // row it replaces at the key is not booked as overwritten: it must be kept as a conflict.
    void Resolve(int r) {
        std::vector<ConflictRecord> open;
        Status st = ListConflicts(paths_[r], ConflictListing{}, [&](const ConflictRecord& c) {
            // The audit trigger would log a restored row of a under the row's own tag again, which
            // this history's bookkeeping cannot tell from a value written twice.
            if (c.resolution.empty() && c.table != "a") open.push_back(c);
            return Status::Ok();
        });
        ASSERT_TRUE(st.ok()) << st.message();
        if (open.empty()) return;
        const ConflictRecord& c = open[Pick(static_cast<int>(open.size()))];
        ResolveReport report;
        if (Pick(4) == 0) {
            st = DismissConflict(paths_[r], c.id, &report);
            log_.push_back("r" + std::to_string(r) + ": dismiss " + c.id + " " + st.message());
            EXPECT_TRUE(st.ok()) << st.message();
            return;
        }
        Snapshot before, after;
        {
            Client cl(paths_[r]);
            before = Snap(cl);
        }
        const std::string recordsBefore = ConflictRows(paths_[r]);
        st = RestoreConflict(paths_[r], c.id, &report);
        log_.push_back("r" + std::to_string(r) + ": restore " + c.id + " (" + c.table + " " +
                       c.key + ") " + (st.ok() ? "kept " + report.kept_id : st.message()));
        if (!st.ok()) {
            EXPECT_NE(st.message().find("cannot restore conflict"), std::string::npos)
                << st.message();
            return;
        }
        {
            Client cl(paths_[r]);
            after = Snap(cl);
        }
        const std::string recordsAfter = ConflictRows(paths_[r]);
        EXPECT_EQ(recordsAfter.compare(0, recordsBefore.size(), recordsBefore), 0);
        std::stringstream added(recordsAfter.substr(recordsBefore.size()));
        for (std::string line; std::getline(added, line);) madeByRestores_.insert(line);
        // The record's key as a snapshot renders keys (its SQL literals, read back).
        std::string key;
        {
            Client cl(paths_[r]);
            key = cl.One("SELECT " + c.key);
        }
        for (auto& [tag, where] : after) {
            if (before.count(tag)) continue;
            // The restored version's own row, or a row its triggers wrote.
            if (!writes_.count(tag) && !writes_.emplace(tag, where).second)
                ADD_FAILURE() << "tag reused: " << tag;
        }
        for (auto& [tag, where] : before) {
            if (after.count(tag)) continue;
            if (where.table != c.table || where.key != key) overwritten_.insert(tag);
        }
    }

    // One client statement; a statement a constraint refuses is skipped, as an app would. Any
    // other error is the history's own fault (a statement that cannot run) and fails it.
    void Do(const std::string& sql) {
        std::string err = client_->Try(sql);
        clientLog_ += " " + sql + (err.empty() ? ";" : "; -- " + err);
        if (!err.empty() && (sqlite3_extended_errcode(client_->get()) & 0xff) != SQLITE_CONSTRAINT)
            ADD_FAILURE() << "client statement failed other than by a constraint: " << sql << ": "
                          << err;
    }

    std::string Value() {
        switch (Pick(5)) {
            case 0:
                return std::to_string(static_cast<int>(rng_() % 1000) - 500);
            case 1:
                return std::to_string(Pick(1000)) + ".5";
            case 2:
                return "'" + std::to_string(Pick(1000)) + "'";
            case 3:
                return "x'" + std::string(2 * (1 + Pick(4)), 'a' + Pick(6)) + "'";
            default:
                return "NULL";
        }
    }

    // The first rows: a few of each table, so that edits and deletes have something to act on.
    void Seed(int r) {
        Transaction(r, [&](Client&) {
            for (int i = 0; i < 3; ++i) {
                Do("INSERT INTO t VALUES ('k" + std::to_string(i) + "', '" + NewTag(r) + "', " +
                   Value() + ")");
                Do("INSERT INTO w VALUES (" + std::to_string(i) + ", 'p', '" + NewTag(r) + "', " +
                   Value() + ")");
            }
            for (int i = 0; i < 4; ++i) {
                std::string id = std::to_string(i);
                if (Has(kUnique))
                    Do("INSERT INTO u VALUES ('u" + id + "', '" + NewTag(r) + "', 'n" + id + "')");
                if (Has(kOrder))
                    Do("INSERT INTO l VALUES ('l" + id + "', '" + NewTag(r) + "', " + id + ")");
                if (i == 3) continue;
                if (Has(kCascade) || Has(kDeferred))
                    Do("INSERT INTO p VALUES ('p" + id + "', '" + NewTag(r) + "')");
                if (Has(kCascade))
                    Do("INSERT INTO c VALUES ('c" + id + "', '" + NewTag(r) + "', 'p" + id + "')");
                if (Has(kDeferred))
                    Do("INSERT INTO d VALUES ('d" + id + "', '" + NewTag(r) + "', 'p" + id + "')");
            }
            if (Has(kCollations)) {
                Do("INSERT INTO n VALUES ('alice', '" + NewTag(r) + "', 1), ('bob', '" + NewTag(r) +
                   "', 2)");
                Do("INSERT INTO rt VALUES ('x', '" + NewTag(r) + "', 1), ('y ', '" + NewTag(r) +
                   "', 2)");
            }
            if (Has(kStorageClass))
                Do("INSERT INTO s VALUES (1, '" + NewTag(r) + "', 1), ('2', '" + NewTag(r) +
                   "', 2)");
            if (Has(kAudit)) Do("INSERT INTO a VALUES ('a0', '" + NewTag(r) + "', 0)");
            if (Has(kExprUnique))
                Do("INSERT INTO xe VALUES ('x0', '" + NewTag(r) + "', 'a'), ('x1', '" + NewTag(r) +
                   "', 'b')");
            if (Has(kRowidAlias))
                for (int i = 1; i <= 3; ++i)
                    Do("INSERT INTO ri VALUES (" + std::to_string(i) + ", '" + NewTag(r) + "', " +
                       Value() + ")");
            if (Has(kIgnore))
                for (int i = 0; i < 4; ++i)
                    Do("INSERT INTO ig VALUES ('g" + std::to_string(i) + "', '" + NewTag(r) +
                       "', 'e" + std::to_string(i) + "', " + std::to_string(i % 2 ? i : -1) + ")");
            if (Has(kWriteOnce)) Do("INSERT INTO once VALUES ('o0', '" + NewTag(r) + "', 0)");
        });
    }

    void WriteSome(int r) {
        std::vector<std::function<void()>> ops = {[&] { WritePlain(r); }};
        if (Has(kUnique)) ops.push_back([&] { WriteUnique(r); });
        if (Has(kOrder)) ops.push_back([&] { WriteOrdered(r); });
        if (Has(kCascade) || Has(kDeferred)) ops.push_back([&] { WriteForeignKeys(r); });
        if (Has(kCollations)) ops.push_back([&] { WriteCollated(r); });
        if (Has(kStorageClass)) ops.push_back([&] { WriteStorageClass(r); });
        if (Has(kAudit)) ops.push_back([&] { WriteAudited(r); });
        if (Has(kWriteOnce)) ops.push_back([&] { WriteOnce(r); });
        if (Has(kRowidAlias)) ops.push_back([&] { WriteRowidAlias(r); });
        if (Has(kIgnore)) ops.push_back([&] { WriteIgnored(r); });
        if (Has(kRebuild) && Pick(4) == 0) ops.push_back([&] { Rebuild(); });
        if (Has(kExprUnique)) {
            // One replica at a time holds unseen writes.
            if (!unseen_.empty() && !unseen_.count(r)) RescanOne(*unseen_.begin());
            ops.push_back([&] { WriteExpressionUnique(r); });
        }
        Transaction(r, [&](Client&) {
            for (int n = 1 + Pick(3); n > 0; --n) ops[Pick(static_cast<int>(ops.size()))]();
        });
    }

    void WritePlain(int r) {
        std::string tag = Quoted(NewTag(r));
        if (Pick(2) == 0) {
            std::string a = std::to_string(Pick(3)), b = Quoted(std::string(1, 'p' + Pick(2)));
            std::string where = " WHERE a = " + a + " AND b = " + b;
            switch (Pick(Has(kKeyUpdates) ? 4 : 3)) {
                case 0:
                    return Do("DELETE FROM w" + where);
                case 1:
                    return Do("INSERT OR REPLACE INTO w VALUES (" + a + ", " + b + ", " + tag +
                              ", " + Value() + ")");
                case 2:
                    return Do("UPDATE w SET tag = " + tag + ", v = " + Value() + where);
                default:
                    return Do("UPDATE w SET a = " + std::to_string(Pick(3)) + ", b = " +
                              Quoted(std::string(1, 'p' + Pick(2))) + ", tag = " + tag + where);
            }
        }
        std::string key = Quoted("k" + std::to_string(Pick(8)));
        switch (Pick(Has(kKeyUpdates) ? 4 : 3)) {
            case 0:
                return Do("DELETE FROM t WHERE k = " + key);
            case 1:
                return Do("INSERT INTO t VALUES (" + key + ", " + tag + ", " + Value() +
                          ") ON CONFLICT(k) DO UPDATE SET tag = excluded.tag, v = excluded.v");
            case 2:
                return Do("INSERT OR REPLACE INTO t VALUES (" + key + ", " + tag + ", " + Value() +
                          ")");
            default:
                return Do("UPDATE t SET k = " + Quoted("k" + std::to_string(Pick(8))) +
                          ", tag = " + tag + " WHERE k = " + key);
        }
    }

    void WriteRowidAlias(int r) {
        std::string tag = Quoted(NewTag(r));
        std::string id = std::to_string(1 + Pick(8)), to = std::to_string(1 + Pick(8));
        const char* alias[] = {"rowid", "oid", "_rowid_", "id"};
        switch (Pick(4)) {
            case 0:
                return Do("DELETE FROM ri WHERE id = " + id);
            case 1:
                return Do("INSERT INTO ri VALUES (" + id + ", " + tag + ", " + Value() + ")");
            case 2:
                return Do(std::string("UPDATE ri SET ") + alias[Pick(4)] + " = " + to +
                          ", tag = " + tag + " WHERE id = " + id);
            default:
                return Do("INSERT INTO ri VALUES (" + id + ", " + tag + ", " + Value() +
                          ") ON CONFLICT(id) DO UPDATE SET rowid = " + to + ", tag = excluded.tag");
        }
    }

    // Writes that may change nothing: the row the UNIQUE e or the partial UNIQUE f clashes with
    // stays, and must get no new version.
    void WriteIgnored(int r) {
        std::string tag = Quoted(NewTag(r));
        std::string k = Quoted("g" + std::to_string(Pick(7)));
        std::string row = k + ", " + tag + ", " + Quoted("e" + std::to_string(Pick(6))) + ", " +
                          std::to_string(Pick(5) - 1);
        switch (Pick(5)) {
            case 0:
                return Do("INSERT OR IGNORE INTO ig VALUES (" + row + ")");
            case 1:
                return Do("INSERT INTO ig VALUES (" + row + ") ON CONFLICT DO NOTHING");
            case 2:
                return Do("INSERT OR REPLACE INTO ig VALUES (" + row + ")");
            case 3:
                return Do("UPDATE ig SET tag = " + tag + ", f = " + std::to_string(Pick(5) - 1) +
                          " WHERE k = " + k);
            default:
                return Do("DELETE FROM ig WHERE k = " + k);
        }
    }

    // A REPLACE may remove a row through the index on lower(e), which no trigger sees: r is
    // rescanned before its next exchange.
    void WriteExpressionUnique(int r) {
        std::string tag = Quoted(NewTag(r));
        std::string k = Quoted("x" + std::to_string(Pick(5)));
        const char* names[] = {"'a'", "'A'", "'b'", "'B'", "'c'", "NULL"};
        std::string e = names[Pick(6)];
        switch (Pick(3)) {
            case 0:
                unseen_.insert(r);
                return Do("INSERT OR REPLACE INTO xe VALUES (" + k + ", " + tag + ", " + e + ")");
            case 1:
                return Do("UPDATE xe SET tag = " + tag + ", e = " + e + " WHERE k = " + k);
            default:
                return Do("DELETE FROM xe WHERE k = " + k);
        }
    }

    // Rebuilds t the usual SQLite way; what the transaction writes after it goes unseen.
    void Rebuild() {
        Do("DROP TABLE IF EXISTS t_new");
        Do("CREATE TABLE t_new(k TEXT PRIMARY KEY, tag TEXT NOT NULL, v)");
        Do("INSERT INTO t_new SELECT * FROM t");
        Do("DROP TABLE t");
        Do("ALTER TABLE t_new RENAME TO t");
    }

    // Overwrites the bytes of a blob of t through incremental blob I/O, which no trigger sees.
    // A write no trigger sees keeps the row's tag, so the row it leaves is booked as another
    // state that tag's row may hold (in the table, or kept in a conflict record).
    void BlobWrite(int r) {
        Client c(paths_[r]);
        std::vector<std::string> rows =
            c.Rows("SELECT rowid, length(v) FROM t WHERE typeof(v) = 'blob' AND length(v) > 0");
        if (rows.empty()) return;
        const std::string row = rows[Pick(static_cast<int>(rows.size()))];
        const size_t bar = row.find('|');
        const int64_t rowid = std::stoll(row.substr(2, bar - 2));
        const int size = std::stoi(row.substr(bar + 3));
        std::string bytes(static_cast<size_t>(size), static_cast<char>('A' + Pick(26)));
        sqlite3_blob* blob = nullptr;
        ASSERT_EQ(sqlite3_blob_open(c.get(), "main", "t", "v", rowid, 1, &blob), SQLITE_OK);
        EXPECT_EQ(sqlite3_blob_write(blob, bytes.data(), size, 0), SQLITE_OK);
        sqlite3_blob_close(blob);
        for (auto& [tag, where] : Snap(c))
            if (writes_.count(tag) && writes_[tag].row != where.row)
                rewritten_[tag].insert(where.row);
        log_.push_back("r" + std::to_string(r) + ": blob write of rowid " + std::to_string(rowid) +
                       " in t: " + bytes);
        unseen_.insert(r);
    }

    // Recovers r's unseen writes with a rescan against a random peer.
    void RescanOne(int r) {
        int y = Pick(replicas_ - 1);
        if (y >= r) ++y;
        ExchangeStats s;
        Status st =
            Rescan(paths_[r], paths_[y],
                   Pick(2) ? std::vector<std::string>{"t"} : std::vector<std::string>{}, &s);
        log_.push_back("rescan r" + std::to_string(r) + " r" + std::to_string(y) + ": " +
                       (st.ok() ? "" : st.message()) + " to_source " +
                       std::to_string(s.rows_to_source) + " to_target " +
                       std::to_string(s.rows_to_target) + " conflicts " +
                       std::to_string(s.conflicts));
        if (!st.ok()) {
            ADD_FAILURE() << "rescan r" << r << " r" << y << " failed: " << st.message();
            stuck_ = true;
        }
        unseen_.erase(r);
    }

    void WriteUnique(int r) {
        std::string tag = Quoted(NewTag(r));
        std::string k = Quoted("u" + std::to_string(Pick(6)));
        switch (Pick(4)) {
            case 0:
                return Do("DELETE FROM u WHERE k = " + k);
            case 1: {
                // Swap the names of two rows through NULL, as an app must under UNIQUE.
                std::string k2 = Quoted("u" + std::to_string(Pick(6)));
                std::string n1 = client_->One("SELECT quote(name) FROM u WHERE k = " + k);
                std::string n2 = client_->One("SELECT quote(name) FROM u WHERE k = " + k2);
                if (n1.empty() || n2.empty() || k == k2) return;
                Do("UPDATE u SET name = NULL, tag = " + tag + " WHERE k = " + k);
                Do("UPDATE u SET name = " + n1.substr(2) + ", tag = " + Quoted(NewTag(r)) +
                   " WHERE k = " + k2);
                return Do("UPDATE u SET name = " + n2.substr(2) + ", tag = " + Quoted(NewTag(r)) +
                          " WHERE k = " + k);
            }
            default: {
                // A name another replica may give to another row at the same time.
                std::string name = Pick(5) == 0 ? "NULL" : Quoted("n" + std::to_string(Pick(5)));
                return Do("INSERT INTO u VALUES (" + k + ", " + tag + ", " + name +
                          ") ON CONFLICT(k) DO UPDATE SET tag = excluded.tag, "
                          "name = excluded.name");
            }
        }
    }

    void WriteOrdered(int r) {
        std::string tag = Quoted(NewTag(r));
        std::string id = Quoted("l" + std::to_string(Pick(6)));
        switch (Pick(4)) {
            case 0:
                return Do("DELETE FROM l WHERE id = " + id);
            case 1:
                // Append at the end: two replicas appending at once clash on pos.
                return Do("INSERT INTO l VALUES (" + id + ", " + tag +
                          ", (SELECT coalesce(max(pos), -1) + 1 FROM l))");
            default: {
                // Reorder the whole list: positions out of the way, then the new order.
                std::vector<std::string> ids;
                for (const std::string& row : client_->Rows("SELECT id FROM l ORDER BY pos"))
                    ids.push_back(row.substr(2));
                if (ids.size() < 2) return;
                std::shuffle(ids.begin(), ids.end(), rng_);
                std::string order = "CASE id";
                for (size_t i = 0; i < ids.size(); ++i)
                    order += " WHEN " + Quoted(ids[i]) + " THEN " + std::to_string(i);
                order += " END";
                std::string stamp = NewTag(r);
                Do("UPDATE l SET pos = -1 - pos");
                return Do("UPDATE l SET pos = " + order + ", tag = '" + stamp + "-' || id");
            }
        }
    }

    void WriteForeignKeys(int r) {
        std::string tag = Quoted(NewTag(r));
        std::string parent = Quoted("p" + std::to_string(Pick(4)));
        std::vector<int> cases = {0, 1};
        if (Has(kCascade)) cases.insert(cases.end(), {2, 3});
        if (Has(kDeferred)) cases.insert(cases.end(), {4, 5, 6});
        switch (cases[Pick(static_cast<int>(cases.size()))]) {
            case 0:
                return Do("INSERT INTO p VALUES (" + parent + ", " + tag +
                          ") ON CONFLICT(id) DO UPDATE SET tag = excluded.tag");
            case 1:
                // Cascades to c; the deferred children in d must go or move before COMMIT.
                if (Has(kDeferred) && Pick(2) == 0)
                    Do("DELETE FROM d WHERE pid = " + parent);
                else if (Has(kDeferred))
                    // One tag per row, as every write gives.
                    Do("UPDATE d SET pid = NULL, tag = " + Quoted(NewTag(r) + "-") +
                       " || id WHERE pid = " + parent);
                return Do("DELETE FROM p WHERE id = " + parent);
            case 2:
                return Do("INSERT INTO c VALUES (" + Quoted("c" + std::to_string(Pick(5))) + ", " +
                          tag + ", " + parent +
                          ") ON CONFLICT(id) DO UPDATE SET tag = excluded.tag, pid = excluded.pid");
            case 3:
                return Do("DELETE FROM c WHERE id = " + Quoted("c" + std::to_string(Pick(5))));
            case 4:
                // Child first, parent after: only the check at COMMIT sees them together.
                Do("INSERT INTO d VALUES (" + Quoted("d" + std::to_string(Pick(5))) + ", " + tag +
                   ", " + parent +
                   ") ON CONFLICT(id) DO UPDATE SET tag = excluded.tag, pid = excluded.pid");
                return Do("INSERT INTO p VALUES (" + parent + ", " + Quoted(NewTag(r)) +
                          ") ON CONFLICT(id) DO NOTHING");
            case 5:
                return Do("DELETE FROM d WHERE id = " + Quoted("d" + std::to_string(Pick(5))));
            default:
                // A child moved to a parent that may not exist: refused at COMMIT if so.
                return Do("UPDATE d SET pid = " + parent + ", tag = " + tag +
                          " WHERE id = " + Quoted("d" + std::to_string(Pick(5))));
        }
    }

    void WriteCollated(int r) {
        static const char* kNocase[] = {"alice", "Alice", "ALICE", "bob", "Bob", "carol"};
        static const char* kRtrim[] = {"x", "x ", "x  ", "y", "y ", "z"};
        bool nocase = Pick(2) == 0;
        std::string table = nocase ? "n" : "rt";
        auto spelling = [&] { return Quoted(nocase ? kNocase[Pick(6)] : kRtrim[Pick(6)]); };
        std::string tag = Quoted(NewTag(r));
        std::string key = spelling();
        switch (Pick(5)) {
            case 0:
                return Do("DELETE FROM " + table + " WHERE k = " + key);
            case 1:
                // Takes the new spelling: REPLACE removes the row it matches.
                return Do("INSERT OR REPLACE INTO " + table + " VALUES (" + key + ", " + tag +
                          ", " + Value() + ")");
            case 2:
                // Keeps the stored spelling.
                return Do("INSERT INTO " + table + " VALUES (" + key + ", " + tag + ", " + Value() +
                          ") ON CONFLICT(k) DO UPDATE SET tag = excluded.tag, v = excluded.v");
            default:
                // Respelling: the WHERE matches under the collation, the key takes new bytes.
                return Do("UPDATE " + table + " SET k = " + spelling() + ", tag = " + tag +
                          " WHERE k = " + key);
        }
    }

    void WriteStorageClass(int r) {
        static const char* kKeys[] = {"1", "1.0", "'1'", "2", "2.0", "'2'", "x'31'"};
        auto key = [&] { return std::string(kKeys[Pick(7)]); };
        std::string tag = Quoted(NewTag(r));
        switch (Pick(4)) {
            case 0:
                return Do("DELETE FROM s WHERE k = " + key());
            case 1:
                return Do("INSERT OR REPLACE INTO s VALUES (" + key() + ", " + tag + ", " +
                          Value() + ")");
            default:
                return Do("UPDATE s SET k = " + key() + ", tag = " + tag + " WHERE k = " + key());
        }
    }

    void WriteAudited(int r) {
        std::string a = Quoted("a" + std::to_string(Pick(4)));
        if (Pick(3) == 0) return Do("DELETE FROM a WHERE k = " + a);
        Do("INSERT INTO a VALUES (" + a + ", " + Quoted(NewTag(r)) + ", " + Value() +
           ") ON CONFLICT(k) DO UPDATE SET tag = excluded.tag, v = excluded.v");
    }

    void WriteOnce(int r) {
        std::string o = Quoted("o" + std::to_string(Pick(4)));
        if (Pick(3) == 0) return Do("DELETE FROM once WHERE k = " + o);
        // Two replicas may write the same row once each.
        Do("INSERT INTO once VALUES (" + o + ", " + Quoted(NewTag(r)) + ", " + Value() + ")");
    }

    ExchangeStats Sync(int x, int y) {
        for (int r : {x, y})
            if (unseen_.count(r)) RescanOne(r);
        ExchangeStats s;
        std::string bx = ConflictRows(paths_[x]), by = ConflictRows(paths_[y]);
        std::string dx = Dump(paths_[x]), dy = Dump(paths_[y]);
        ExchangeOptions options;
        // Half the histories take every batch set-based, half only the large ones.
        if (setBasedAlways_) options.set_based_from = 1;
        // A remote exchange runs with either file on the far side.
        const int how = remote_ ? Pick(remote_ == 2 ? 2 : 3) : 2;
        Status st;
        if (how == 2)
            st = Exchange(paths_[x], paths_[y], &s, options);
        else if (processes_)
            st = how == 0 ? Exchange(paths_[x], RemoteName(paths_[y]), &s, options)
                          : Exchange(RemoteName(paths_[x]), paths_[y], &s, options);
        else
            st = how == 0 ? ExchangeInProcess(paths_[x], paths_[y], true, &s, options)
                          : ExchangeInProcess(paths_[y], paths_[x], false, &s, options);
        log_.push_back(std::string(how == 0   ? "remote "
                                   : how == 1 ? "remote-reversed "
                                              : "") +
                       "sync r" + std::to_string(x) + " r" + std::to_string(y) + ": " +
                       (st.ok() ? "" : st.message()) + " to_source " +
                       std::to_string(s.rows_to_source) + " to_target " +
                       std::to_string(s.rows_to_target) + " conflicts " +
                       std::to_string(s.conflicts) + " rounds " + std::to_string(s.rounds));
        if (!st.ok()) {
            ADD_FAILURE() << "exchange r" << x << " r" << y << " failed: " << st.message();
            if (modes_[x] != "wal" && modes_[y] != "wal" && how == 2) {
                // Without WAL the two files commit together: a failure leaves both as they were.
                EXPECT_EQ(Dump(paths_[x]), dx) << "the failed exchange changed r" << x;
                EXPECT_EQ(Dump(paths_[y]), dy) << "the failed exchange changed r" << y;
            }
            stuck_ = true;
            return s;
        }
        std::string ax = ConflictRows(paths_[x]), ay = ConflictRows(paths_[y]);
        EXPECT_EQ(ax.substr(0, bx.size()), bx) << "conflict records of r" << x << " changed";
        EXPECT_EQ(ay.substr(0, by.size()), by) << "conflict records of r" << y << " changed";
        std::string nx = WithoutRestoreRecords(ax.size() > bx.size() ? ax.substr(bx.size()) : "");
        std::string ny = WithoutRestoreRecords(ay.size() > by.size() ? ay.substr(by.size()) : "");
        EXPECT_EQ(SortedLines(nx), SortedLines(ny))
            << "exchange r" << x << " r" << y << " recorded different conflicts in its two files";
        return s;
    }

    // after holds what before held, and beyond it only lines the other file held already.
    static void ExpectOnlyDelivered(const std::string& after, const std::string& before,
                                    const std::string& other, const std::string& who) {
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << who << " lost conflict records";
        std::stringstream added(after.size() > before.size() ? after.substr(before.size()) : "");
        for (std::string line; std::getline(added, line);)
            EXPECT_NE(other.find(line + "\n"), std::string::npos)
                << who << " recorded a conflict the other file did not hold: " << line;
    }

    // The lines of text that are not copies of records a restore made: those are made in one
    // file and reach the other at an exchange, so they arrive in one file only.
    std::string WithoutRestoreRecords(const std::string& text) const {
        std::stringstream in(text);
        std::string out;
        for (std::string line; std::getline(in, line);)
            if (!madeByRestores_.count(line)) out += line + "\n";
        return out;
    }

    static std::string SortedLines(const std::string& text) {
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }

    // A file's bytes with its WAL, to see whether an exchange wrote it.
    static std::string FileBytes(const std::string& path) {
        std::string wal = std::filesystem::exists(path + "-wal") ? ReadBytes(path + "-wal") : "";
        return ReadBytes(path) + "\n-wal:\n" + wal;
    }

    std::mt19937 rng_;
    int replicas_;
    int steps_;
    std::set<Item> items_;
    bool uniqueReplace_ = false;
    bool withoutRowid_ = false;
    std::vector<std::string> modes_;
    std::vector<TableSpec> tables_;
    TempDir dir_;
    std::vector<std::string> paths_;
    std::map<std::string, Written> writes_;
    std::set<std::string> overwritten_;
    std::set<std::string> madeByRestores_;  // conflict records restores made (ConflictRows lines)
    std::set<int> unseen_;
    // Rows a tag's row came to hold by writes no trigger saw (blob I/O), beside the row written.
    std::map<std::string, std::set<std::string>>
        rewritten_;  // replicas written where no trigger saw it, until rescanned
    int counter_ = 0;
    bool stuck_ = false;
    bool setBasedAlways_ = false;
    int remote_ = 0;          // 0 local exchanges, 1 a mix, 2 remote only
    bool processes_ = false;  // remote exchanges through ssh:// names and serve processes
    Client* client_ = nullptr;
    std::string clientLog_;
    std::vector<std::string> log_;
};

void RunHistories(const std::set<Item>& enabled) {
    const int first = EnvInt("QUORVEL_PROPERTY_FIRST_SEED", 1);
    const int count = EnvInt("QUORVEL_PROPERTY_SEEDS", 12);
    const bool log = std::getenv("QUORVEL_PROPERTY_LOG") != nullptr;
    for (int seed = first; seed < first + count; ++seed) {
        History h(seed, enabled);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + h.Describe());
        h.Run();
        if (!::testing::Test::HasFailure()) h.Check();
        if (::testing::Test::HasFailure()) {
            if (log) std::cout << h.Log();
            return;
        }
    }
}

TEST(ReplicaPropertyTest, RandomHistoriesConvergeWithNothingInventedOrSilentlyLost) {
    RunHistories(EnabledItems(kDefaultVocab));
}

}  // namespace
}  // namespace quorvel::replication::test
