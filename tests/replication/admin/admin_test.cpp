// Making replicas and reading them (init, clone, status, conflicts) and how every call opens
// and judges a file: literal paths, defensive connections, implausible versions, which file a
// failure is reported against, and what a killed call leaves behind.
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "TestUtil.h"
#include "replication/store/Store.h"
#include "replication/testing/FaultInjection.h"

namespace quorvel::replication::test {
namespace {

std::vector<std::string> PeersOf(const std::string& path) {
    ReplicaStatus s;
    Status st = GetStatus(path, &s);
    EXPECT_TRUE(st.ok()) << st.message();
    std::vector<std::string> ids;
    for (const PeerLag& p : s.peers) ids.push_back(p.replica_id);
    return ids;
}

std::string IdOf(const std::string& path) {
    ReplicaStatus s;
    Status st = GetStatus(path, &s);
    EXPECT_TRUE(st.ok()) << st.message();
    return s.replica_id;
}

bool Contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The current folder, changed for one test and restored.
class InFolder {
public:
    explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

// The leftovers SQLite may place beside path.
std::vector<std::string> Beside(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n != name && n.compare(0, name.size(), name) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A clone holds what its source holds, so it is no more readable than the source: it takes the
// source's permission bits within the umask, as cp does (its owner always may read and write
// it), in both journal modes, and SQLite's files beside it follow it.
TEST(ReplicaAdminTest, ACloneTakesTheSourcesPermissionBitsWithinTheUmask) {
    struct Case {
        mode_t source, umask, clone;
    } cases[] = {
        {0600, 022, 0600}, {0640, 022, 0640}, {0644, 022, 0644},
        {0666, 022, 0644}, {0660, 077, 0600}, {0604, 022, 0604},
    };
    for (const char* mode : {"delete", "wal"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " mode, source " + std::to_string(c.source) +
                         ", umask " + std::to_string(c.umask));
            TempDir dir;
            std::string a = dir.File("a.db"), b = dir.File("b.db");
            Client(a).Exec("CREATE TABLE t(id INTEGER PRIMARY KEY); PRAGMA journal_mode = " +
                           std::string(mode));
            MustInit(a);
            ASSERT_EQ(::chmod(a.c_str(), c.source), 0);
            const mode_t old = ::umask(c.umask);
            std::string id;
            Status st = Clone(a, b, &id);
            ::umask(old);
            ASSERT_TRUE(st.ok()) << st.message();
            auto bits = [](const std::string& p) {
                struct stat info;
                return ::stat(p.c_str(), &info) == 0 ? info.st_mode & 0777 : 01000u;
            };
            EXPECT_EQ(bits(b), c.clone);
            Client open(b);
            open.Exec("INSERT INTO t VALUES (1)");
            for (const char* side : {"-wal", "-shm"})
                if (std::filesystem::exists(b + side)) {
                    EXPECT_EQ(bits(b + side), c.clone) << side;
                }
        }
    }
}

TEST(ReplicaAdminTest, CloneRegistersSourceAndCopyInEachOtherEvenWhenBothHoldNothing) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db");
    Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY)");
    MustInit(a);
    MustClone(a, b);
    MustClone(b, c);
    EXPECT_TRUE(Contains(PeersOf(a), IdOf(b)));
    EXPECT_TRUE(Contains(PeersOf(b), IdOf(a)));
    EXPECT_TRUE(Contains(PeersOf(b), IdOf(c)));
    EXPECT_TRUE(Contains(PeersOf(c), IdOf(b)));
    // An exchange between replicas that hold nothing still makes them known to each other.
    MustSync(a, c);
    EXPECT_TRUE(Contains(PeersOf(a), IdOf(c)));
    EXPECT_TRUE(Contains(PeersOf(c), IdOf(a)));
}

// A new set needs no version of the rows it starts with: every replica cloned from it holds
// them. So init and clone write no clock row for them, the first exchange has nothing to carry,
// and the file stays the size of the plain database; edits made afterwards travel as ever, also
// through a clone of a clone and in WAL mode.
TEST(ReplicaAdminTest, ANewSetKeepsNoBookkeepingForTheRowsItStartsWith) {
    for (const char* mode : {"DELETE", "WAL"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db");
        Sql(a, std::string("PRAGMA journal_mode = ") + mode +
                   "; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                   "2000) INSERT INTO t SELECT i, hex(randomblob(40)) FROM n");
        Sql(a, "PRAGMA wal_checkpoint(TRUNCATE)");
        const auto plainSize = ReadBytes(a).size();
        MustInit(a);
        MustClone(a, b);
        MustClone(b, c);
        auto clockRows = [](const std::string& p) {
            return Client(p).One("SELECT count(*) FROM _quorvel_c1");
        };
        for (const std::string& p : {a, b, c}) EXPECT_EQ(clockRows(p), "i:0") << p;
        ExchangeStats s = MustSync(a, b);
        EXPECT_EQ(s.rows_to_source + s.rows_to_target, 0);
        Sql(a, "PRAGMA wal_checkpoint(TRUNCATE)");
        EXPECT_LE(ReadBytes(a).size(), plainSize * 105 / 100 + 65536);

        Sql(c, "UPDATE t SET v = 'from c' WHERE id = 7");
        Sql(a, "UPDATE t SET v = 'from a' WHERE id = 8");
        MustSync(c, b);
        MustSync(b, a);
        MustSync(c, a);
        EXPECT_EQ(Dump(a), Dump(b));
        EXPECT_EQ(Dump(a), Dump(c));
        EXPECT_NE(Dump(c).find("from a"), std::string::npos);
        // Concurrent edits of a starting row still meet as a conflict, kept in both files.
        Sql(a, "UPDATE t SET v = 'a again' WHERE id = 9");
        Sql(b, "UPDATE t SET v = 'b again' WHERE id = 9");
        EXPECT_EQ(MustSync(a, b).conflicts, 1);
        EXPECT_EQ(Dump(a), Dump(b));
        EXPECT_EQ(ConflictCount(a), 1);
        EXPECT_EQ(ConflictCount(b), 1);
    }
}

// A set begun from an empty database, in WAL mode (where each round commits on its own): the
// replica a knows only through a first exchange in which it held nothing must keep a's
// tombstones from being collected until it has them.
TEST(ReplicaAdminTest, AReplicaKnownToHoldNothingHoldsTombstoneCollectionBack) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db");
    Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY, v)");
    MustInit(a);
    MustClone(a, b);
    MustClone(a, c);
    for (const std::string& p : {a, b, c}) Sql(p, "PRAGMA journal_mode = WAL");
    Sql(a, "INSERT INTO t VALUES ('r', 1)");
    MustSync(a, b);
    MustSync(a, c);
    EXPECT_EQ(Dump(b), "[t]\nt:r|i:1\n");
    Sql(a, "DELETE FROM t WHERE id = 'r'");
    MustSync(a, c);
    MustSync(a, c);
    MustSync(b, a);
    EXPECT_EQ(Dump(b), "[t]\n") << "a deleted row lives on in b";
    EXPECT_EQ(Dump(a), Dump(b));
}

class ReplicaSchemaChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sql(a,
            "CREATE TABLE t(id TEXT PRIMARY KEY, n INT);"
            "INSERT INTO t VALUES ('gone', 1), ('edited', 1), ('kept', 1)");
        MustInit(a);
        MustClone(a, b);
        MustSync(a, b);
    }
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
};

TEST_F(ReplicaSchemaChangeTest, AnAddedColumnKeepsTheVersionHistoryOfTheTable) {
    // Changes not yet exchanged on both sides, made before the schema change...
    Sql(a, "DELETE FROM t WHERE id = 'gone'");
    Sql(b, "UPDATE t SET n = 2 WHERE id = 'edited'");
    // ...and after it, before init.
    Sql(a, "ALTER TABLE t ADD COLUMN note TEXT");
    Sql(a, "UPDATE t SET note = 'from a' WHERE id = 'kept'");
    Sql(b, "ALTER TABLE t ADD COLUMN note TEXT");
    for (const std::string& p : {a, b}) {
        InitReport r;
        ASSERT_TRUE(Init(p, &r).ok());
        EXPECT_EQ(r.columns_added, std::vector<std::string>{"t"});
        EXPECT_TRUE(r.newly_tracked.empty());
    }
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.conflicts, 0);
    EXPECT_EQ(Dump(a), "[t]\nt:edited|i:2|null\nt:kept|i:1|t:from a\n");
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(ConflictCount(a), 0);
}

TEST_F(ReplicaSchemaChangeTest, AChangeThatEndsTheHistoryIsRefusedWhileChangesAreUnexchanged) {
    Sql(a, "UPDATE t SET n = 5 WHERE id = 'edited'");
    Sql(a, "ALTER TABLE t DROP COLUMN n");
    std::string before = ReadBytes(a);
    InitReport r;
    Status st = Init(a, &r);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(a + ": table t changed more than by added columns"),
              std::string::npos)
        << st.message();
    EXPECT_NE(st.message().find(
                  "put the table back as it was (with its rows), exchange with every replica"),
              std::string::npos)
        << st.message();
    EXPECT_EQ(st.message().find('\n'), std::string::npos);
    EXPECT_TRUE(ReadBytes(a) == before);
    // The safe steps: put it back, exchange, then change every replica and init each.
    Sql(a,
        "ALTER TABLE t ADD COLUMN n INT; UPDATE t SET n = 1; UPDATE t SET n = 5 WHERE id = "
        "'edited'");
    MustSync(a, b);
    EXPECT_EQ(Dump(b), "[t]\nt:edited|i:5\nt:gone|i:1\nt:kept|i:1\n");
    for (const std::string& p : {a, b}) {
        Sql(p, "ALTER TABLE t DROP COLUMN n");
        ASSERT_TRUE(Init(p, &r).ok()) << p;
        EXPECT_EQ(r.changed_columns, std::vector<std::string>{"t"});
        EXPECT_TRUE(r.columns_added.empty());
    }
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
}

// Each case tampers with one place where a file keeps versions.
struct Tamper {
    const char* name;
    const char* sql;
    const char* where;
};

const Tamper kTampers[] = {
    {"clock near 2^63", "UPDATE _quorvel_meta SET v = 9223372036854775000 WHERE k = 'clock'",
     "the replica's clock"},
    {"clock as a real", "UPDATE _quorvel_meta SET v = 1e19 WHERE k = 'clock'",
     "the replica's clock"},
    {"version vector", "UPDATE _quorvel_vector SET ver = 4611686018427387904",
     "the version vector"},
    {"peer vector", "UPDATE _quorvel_peers SET ver = 4611686018427387904", "what a peer holds"},
    // Clock rows every replica holds are dropped, so the tampered row is written afresh.
    {"clock row",
     "INSERT OR REPLACE INTO _quorvel_c1(k0, ver, origin, del, t) VALUES ('x', "
     "4611686018427387904, (SELECT v FROM _quorvel_meta WHERE k = 'replica'), 0, 0)",
     "the version of a row"},
};

TEST(ReplicaAdminTest, AFileWithImplausibleVersionsIsRefusedAndNothingAdoptsThem) {
    for (const Tamper& t : kTampers) {
        SCOPED_TRACE(t.name);
        TempDir dir;
        std::string a = dir.File("a.db"), b = dir.File("b.db");
        Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY, n)");
        MustInit(a);
        Sql(a, "INSERT INTO t VALUES ('x', 1)");  // a version of a's, so a has a vector entry
        MustClone(a, b);
        MustSync(a, b);
        Sql(b, "INSERT INTO t VALUES ('y', 2)");
        Sql(a, t.sql);
        std::string beforeA = ReadBytes(a), beforeB = ReadBytes(b);
        for (bool aFirst : {true, false}) {
            Status st = aFirst ? Exchange(a, b, nullptr) : Exchange(b, a, nullptr);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.message().rfind(a + ": implausible version", 0), 0u) << st.message();
            EXPECT_NE(st.message().find(t.where), std::string::npos) << st.message();
            EXPECT_EQ(st.message().find('\n'), std::string::npos);
        }
        EXPECT_TRUE(ReadBytes(a) == beforeA);
        EXPECT_TRUE(ReadBytes(b) == beforeB);
        ReplicaStatus s;
        EXPECT_FALSE(GetStatus(a, &s).ok());
        std::string id;
        EXPECT_FALSE(Clone(a, dir.File("c.db"), &id).ok());
        EXPECT_FALSE(std::filesystem::exists(dir.File("c.db")));
        EXPECT_TRUE(GetStatus(b, &s).ok());
    }
}

// Paths are files, never URIs: "file:x.db" is the file of that name, not x.db.
TEST(ReplicaAdminTest, APathThatLooksLikeAUriNamesTheFileOfThatName) {
    TempDir dir;
    InFolder here(dir.path());
    Sql("a.db", "CREATE TABLE t(id TEXT PRIMARY KEY, n); INSERT INTO t VALUES ('x', 1)");
    InitReport r;
    ASSERT_TRUE(Init("file:i.db", &r).ok());
    EXPECT_TRUE(std::filesystem::exists(dir.File("file:i.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("i.db")));
    MustInit("a.db");
    MustClone("a.db", "file:t.db");
    MustClone("a.db", "t.db");  // the file a URI reading would reach instead
    EXPECT_TRUE(std::filesystem::exists(dir.File("file:t.db")));
    struct Case {
        const char* name;
        std::function<Status()> exchange;
    } cases[] = {
        {"as target", [] { return Exchange("a.db", "file:t.db", nullptr); }},
        {"as source", [] { return Exchange("file:t.db", "a.db", nullptr); }},
    };
    int n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sql("a.db", "INSERT INTO t VALUES ('new" + std::to_string(n++) + "', 1)");
        std::string untouched = ReadBytes("t.db");
        Status st = c.exchange();
        ASSERT_TRUE(st.ok()) << st.message();
        // The test's own plain client would read "file:" as a URI too: it is given the full path.
        EXPECT_EQ(Dump(dir.File("file:t.db")), Dump("a.db"));
        EXPECT_TRUE(ReadBytes("t.db") == untouched);
    }
    ReplicaStatus s;
    ASSERT_TRUE(GetStatus("file:t.db", &s).ok());
    EXPECT_EQ(s.tables.at(0).rows, 3);
}

TEST(ReplicaAdminTest, NamesThatAreNoFileAreRefused) {
    TempDir dir;
    InFolder here(dir.path());
    Sql("a.db", "CREATE TABLE t(id TEXT PRIMARY KEY)");
    MustInit("a.db");
    std::string id;
    for (const char* target : {":memory:", "", "sub/"}) {
        SCOPED_TRACE(target);
        Status st = Clone("a.db", target, &id);
        EXPECT_FALSE(st.ok());
        EXPECT_EQ(st.message().find('\n'), std::string::npos);
        InitReport r;
        EXPECT_FALSE(Init(target, &r).ok());
    }
    EXPECT_EQ(Beside(dir.path(), "a.db"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir.File(":memory:")));
    EXPECT_TRUE(PeersOf("a.db").empty());
}

TEST(ReplicaAdminTest, ReplicasAreOpenedDefensivelyWithUntrustedSchemas) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY)");
    MustInit(a);
    MustClone(a, b);
    sql::Connection db;
    ASSERT_TRUE(OpenReplicaFile(a, true, &db).ok());
    ASSERT_TRUE(AttachReplicaFile(db, b, "peer").ok());
    int defensive = -1, trusted = -1;
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(trusted, 0);
    // Defensive mode: the schema cannot be rewritten behind SQLite's back, in either file.
    for (const char* schema : {"main", "peer"}) {
        SCOPED_TRACE(schema);
        std::string s = schema;
        EXPECT_FALSE(db.Exec("PRAGMA " + s + ".writable_schema = ON; UPDATE " + s +
                             ".sqlite_schema SET sql = 'x' WHERE name = 't'")
                         .ok());
        (void)db.Exec("PRAGMA " + s + ".writable_schema = OFF");
    }
    ASSERT_TRUE(db.Close().ok());
    EXPECT_EQ(Dump(a), "[t]\n");
    EXPECT_EQ(Dump(b), "[t]\n");
}

TEST(ReplicaAdminTest, InitNamesUserTablesThatUseTheEnginesPrefix) {
    TempDir dir;
    std::string a = dir.File("a.db");
    Sql(a,
        "CREATE TABLE t(id TEXT PRIMARY KEY); CREATE TABLE _quorvel_x(id TEXT PRIMARY KEY);"
        "CREATE TABLE _quorvel_c99(id TEXT PRIMARY KEY)");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        InitReport r;
        ASSERT_TRUE(Init(a, &r).ok());
        std::map<std::string, TableReport> byName;
        for (const TableReport& t : r.tables) byName[t.name] = t;
        EXPECT_EQ(byName.size(), 3u);
        for (const char* name : {"_quorvel_x", "_quorvel_c99"}) {
            ASSERT_TRUE(byName.count(name)) << name;
            EXPECT_FALSE(byName[name].replicated);
            EXPECT_NE(byName[name].note.find("reserved for the engine"), std::string::npos);
        }
        EXPECT_TRUE(byName["t"].replicated);
    }
}

TEST(ReplicaAdminTest, TheBusyTimeoutCanBeShortened) {
    EXPECT_EQ(BusyTimeout(), std::chrono::milliseconds(5000));
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY)");
    MustInit(a);
    MustClone(a, b);
    Sql(a, "INSERT INTO t VALUES ('x')");
    Client writer(b);
    writer.Exec("BEGIN IMMEDIATE");
    Status st;
    std::chrono::steady_clock::duration waited;
    {
        ShortBusyTimeout timeout(std::chrono::milliseconds(50));
        auto start = std::chrono::steady_clock::now();
        st = Exchange(a, b, nullptr);
        waited = std::chrono::steady_clock::now() - start;
    }
    EXPECT_EQ(BusyTimeout(), std::chrono::milliseconds(5000));
    writer.Exec("ROLLBACK");
    EXPECT_FALSE(st.ok());
    // Far below the default wait of 5 seconds.
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

// Which file a failure names: a connection with a and b attached, the way an exchange holds
// them, fails because of b; the message names b whichever file the caller expected.
TEST(ReplicaAdminTest, AFailureIsReportedAgainstTheFileAtFault) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Sql(a,
        "CREATE TABLE t(id TEXT PRIMARY KEY, v);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO t SELECT 'r' || i, randomblob(200) FROM n");
    MustInit(a);
    MustClone(a, b);
    ShortBusyTimeout timeout(std::chrono::milliseconds(50));
    const std::vector<FileRef> files{{"main", a}, {"peer", b}};
    {
        SCOPED_TRACE("a reader holding b");
        Client reader(b);
        reader.Exec("BEGIN; SELECT count(*) FROM t");
        sql::Connection db;
        ASSERT_TRUE(OpenReplicaFile(a, true, &db).ok());
        ASSERT_TRUE(AttachReplicaFile(db, b, "peer").ok());
        sql::Transaction txn(&db);
        ASSERT_TRUE(txn.Begin("IMMEDIATE").ok());
        ASSERT_TRUE(db.Exec("UPDATE main.t SET v = 1; UPDATE peer.t SET v = 1").ok());
        Status st = txn.Commit();
        ASSERT_FALSE(st.ok());
        Status named = FailureIn(db, files, 0, st);
        EXPECT_EQ(named.message(), b + ": locked by another connection; nothing was changed");
        EXPECT_EQ(named.code(), StatusCode::kBusy);
        EXPECT_EQ(named.changes(), StatusChanges::kNothing);
        EXPECT_EQ(named.detail(), b + ": locked by another connection");
        reader.Exec("COMMIT");
    }
    {
        SCOPED_TRACE("b damaged inside a table");
        Client cb(b);
        std::string page = cb.One("SELECT rootpage FROM sqlite_schema WHERE name = 't'");
        long root = std::stol(page.substr(2));
        int fd = ::open(b.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string junk(64, '\xee');
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), (root - 1) * 4096),
                  static_cast<ssize_t>(junk.size()));
        ::close(fd);
        sql::Connection db;
        ASSERT_TRUE(OpenReplicaFile(a, true, &db).ok());
        ASSERT_TRUE(AttachReplicaFile(db, b, "peer").ok());
        int64_t n = 0;
        Status st = sql::QueryInt(db, "SELECT count(*) FROM main.t JOIN peer.t USING (v)", &n);
        ASSERT_FALSE(st.ok());
        Status named = FailureIn(db, files, 0, st);
        EXPECT_EQ(named.message().rfind(b + ": the database is damaged", 0), 0u) << named.message();
        EXPECT_EQ(named.code(), StatusCode::kDamaged);
    }
}

std::vector<std::string> SuperJournalsBeside(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& n : Beside(dir, name))
        if (n.compare(name.size(), 3, "-mj") == 0) out.push_back(n);
    return out;
}

// Clone commits the source and the copy in one two-file transaction. Killed at any write, it
// leaves the source intact and the next call that locks the source removes a super-journal
// that no journal names any more.
TEST(ReplicaAdminTest, AKilledCloneLeavesNoStaleSuperJournalAfterTheNextCall) {
    TempDir dir;
    std::string a = dir.File("a.db");
    Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('x', randomblob(5000))");
    MustInit(a);
    int stale = 0;
    for (long at = 1;; ++at) {
        SCOPED_TRACE(at);
        std::string copy = dir.File("c" + std::to_string(at) + ".db");
        Sql(a, "INSERT INTO t VALUES ('p" + std::to_string(at) + "', 1)");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            testing::CrashAfterWrites(at);
            std::string id;
            _exit(Clone(a, copy, &id).ok() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == testing::kCrashExitCode) << code;
        if (!SuperJournalsBeside(dir.path(), "a.db").empty()) ++stale;
        Client c(a);
        EXPECT_EQ(c.One("PRAGMA integrity_check"), "t:ok");
        // The next clone locks a and clears what the killed one left.
        for (const char* suffix : {"", "-journal"})
            std::filesystem::remove(copy + ".quorvel-partial" + suffix);
        MustInit(a);
        EXPECT_EQ(SuperJournalsBeside(dir.path(), "a.db"), std::vector<std::string>{});
        if (code == 0) break;
        ASSERT_LT(at, 400) << "the clone never finished";
    }
    // The kill points include the window where the super-journal is all that is left.
    EXPECT_GT(stale, 0);
}

TEST(ReplicaAdminTest, ASuperJournalThatAJournalStillNamesIsKept) {
    TempDir dir;
    std::string a = dir.File("a.db");
    Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY)");
    MustInit(a);
    // A hot journal of another file that names its super-journal at its end, as SQLite writes
    // it: the name, its length, a checksum and the journal magic.
    auto journalNaming = [](const std::string& super) {
        std::string j = std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + std::string(504, '\0');
        j += super;
        uint32_t n = static_cast<uint32_t>(super.size());
        for (int shift : {24, 16, 8, 0}) j += static_cast<char>((n >> shift) & 0xff);
        j += std::string(4, '\0');
        j += std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
        return j;
    };
    std::string named = dir.File("a.db-mj01234590A"), unnamed = dir.File("a.db-mj0ABCDE9FF");
    std::ofstream(dir.File("other.db-journal")) << journalNaming(named);
    std::ofstream(dir.File("third.db-journal")) << journalNaming(dir.File("x.db-mj000000900"));
    std::ofstream(named) << dir.File("other.db-journal") << '\0';
    std::ofstream(unnamed) << dir.File("third.db-journal") << '\0' << dir.File("gone.db-journal")
                           << '\0';
    MustInit(a);
    EXPECT_EQ(SuperJournalsBeside(dir.path(), "a.db"),
              std::vector<std::string>{"a.db-mj01234590A"});
}

}  // namespace
}  // namespace quorvel::replication::test
