// Killing an exchange, a clone and an init at every file write they make, in rollback-journal and
// WAL mode. After an exchange is killed both files pass integrity_check, each replica is as it
// was before or after, and one more exchange finishes the job with the rows and conflict records
// an uninterrupted exchange gives, in both files. A killed clone leaves the source as it was and
// either a complete replica or none; a killed init leaves the user's rows as they were and a file
// that the next init makes a working replica. The read-only looks after a killed exchange play
// back its journal, and a clone onto a name a killed replica's journal still lies beside is
// refused.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>

#include "TestUtil.h"
#include "replication/testing/FaultInjection.h"

namespace quorvel::replication::test {
namespace {

// Whether this process adopts the processes its children leave behind, so that it can wait for
// them (the far side of a remote exchange outlives a near side that was killed).
bool AdoptOrphans() {
    static const bool adopted = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    return adopted;
}

// Runs body in a child process that dies at its crashAt-th write (0: never), and waits for every
// process the child started. Returns the child's exit code: 0 when body succeeded, 1 when it
// failed, kCrashExitCode when killed. With crashAt 0, *writes gets the number of writes body
// made.
int RunInChild(const std::function<Status()>& body, long crashAt, long* writes,
               const std::string& countFile) {
    EXPECT_TRUE(AdoptOrphans());
    pid_t pid = fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // what it starts stays in its group
        testing::CrashAfterWrites(crashAt);
        Status st = body();
        std::ofstream(countFile) << testing::WritesSoFar();
        _exit(st.ok() ? 0 : 1);
    }
    ::setpgid(pid, pid);  // either side may set it first
    int status = 0;
    waitpid(pid, &status, 0);
    // The far side of a remote exchange ends once the near side is gone.
    for (int other = 0; waitpid(-pid, &other, 0) > 0 || errno == EINTR;) {
    }
    if (writes) *writes = std::stol(ReadBytes(countFile));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ExchangeInChild(const std::string& a, const std::string& b, long crashAt, long* writes,
                    const std::string& countFile) {
    return RunInChild([&] { return Exchange(a, b, nullptr); }, crashAt, writes, countFile);
}

// An ssh:// name for a file of this machine: remote_cut_ssh stands in for ssh and runs
// quorvel-replica serve here, whatever the host.
std::string RemoteName(const std::string& path) {
    ::setenv("QUORVEL_SSH",
             ("'" + std::string(QUORVEL_BUILD_DIR) + "/tests/remote_cut_ssh'").c_str(), 1);
    ::setenv("QUORVEL_REMOTE_REPLICA",
             ("'" + std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica'").c_str(), 1);
    for (const char* name : {"QUORVEL_CUT_AT", "QUORVEL_CUT_STATE", "QUORVEL_CUT_SSH_CONFIG"})
        ::unsetenv(name);
    return "ssh://crash-test" + path;
}

// The conflict records without clock readings: a version minted by the exchange that refused a
// change, and the moment of detection, differ between runs.
std::string ConflictsWithoutTimes(const std::string& path) { return ConflictRows(path, false); }

void RemoveDatabase(const std::string& p) {
    for (const char* s : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(p + s);
}

// Copies a checkpointed database and nothing beside it.
void CopyDatabase(const std::string& from, const std::string& to) {
    RemoveDatabase(to);
    std::filesystem::copy_file(from, to);
}

class ReplicaCrashTest : public ::testing::TestWithParam<const char*> {};

// Kills an exchange in journal mode at each of its writes; the next exchange leaves both files
// with the rows and conflict records an uninterrupted exchange writes. With writeBetween, a
// client of b writes before the next exchange (again to a key both sides changed, and a new
// one): whatever the killed exchange left in a must then not stand for versions b never kept,
// and the next exchange carries b's new writes everywhere.
// With remote, b is reached by an ssh:// name and served by quorvel-replica in a process of its
// own: only the near side is killed, and its kill points are its own writes. With rebuilt, a
// also rebuilt w the usual SQLite way and edited it unseen, so that the exchange compares w's
// rows and keeps a's row that b changed meanwhile as a conflict.
void KillExchangeAtEveryWrite(const std::string& mode, bool writeBetween, bool remote = false,
                              bool rebuilt = false) {
    TempDir dir;
    std::string a0 = dir.File("a0.db"), b0 = dir.File("b0.db");
    Sql(a0,
        "CREATE TABLE t(id TEXT PRIMARY KEY, n, u TEXT UNIQUE);"
        "CREATE TABLE w(x INT, y INT, v, PRIMARY KEY(x, y)) WITHOUT ROWID;"
        "INSERT INTO t VALUES ('keep', 1, NULL), ('both', 1, NULL), ('gone', 1, NULL);"
        "INSERT INTO w VALUES (1, 1, 'w');");
    MustInit(a0);
    MustClone(a0, b0);
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA journal_mode = " + mode);
    // Changes on both sides: plain ones, a conflict, a delete and a UNIQUE clash.
    Sql(a0,
        "UPDATE t SET n = 'A' WHERE id = 'both'; DELETE FROM t WHERE id = 'gone';"
        "INSERT INTO t VALUES ('a-new', randomblob(3000), 'clash');"
        "INSERT INTO w VALUES (2, 1, 2.5);");
    Sql(b0,
        "UPDATE t SET n = 'B' WHERE id = 'both'; INSERT INTO t VALUES ('b-new', 2, 'clash');"
        "UPDATE w SET v = x'00' WHERE x = 1;");
    if (rebuilt)
        Sql(a0,
            "CREATE TABLE w2(x INT, y INT, v, PRIMARY KEY(x, y)) WITHOUT ROWID;"
            "INSERT INTO w2 SELECT * FROM w; DROP TABLE w; ALTER TABLE w2 RENAME TO w;"
            "UPDATE w SET v = 'a-unseen' WHERE x = 1; INSERT INTO w VALUES (3, 1, 'a-new');");

    std::string a = dir.File("a.db"), b = dir.File("b.db"), count = dir.File("count");
    const std::string target = remote ? RemoteName(b) : b;
    auto reset = [&]() {
        // WAL content lives beside the file until checkpointed; the copies start clean.
        CopyDatabase(a0, a);
        CopyDatabase(b0, b);
    };
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA wal_checkpoint(TRUNCATE)");
    reset();
    const std::string beforeA = Dump(a), beforeB = Dump(b);
    long total = 0;
    ASSERT_EQ(ExchangeInChild(a, target, 0, &total, count), 0);
    const std::string afterA = Dump(a), afterB = Dump(b);
    const std::string conflictsAfter = ConflictsWithoutTimes(a);
    ASSERT_EQ(afterA, afterB);
    ASSERT_EQ(ConflictsWithoutTimes(b), conflictsAfter);
    ASSERT_NE(conflictsAfter, "") << "the changes hold conflicts";
    ASSERT_NE(afterA, beforeA);
    ASSERT_GT(total, 5);
    std::cout << (remote ? "exchange with a remote replica in " : "exchange in ") << mode << " mode"
              << (rebuilt ? " with a rebuilt table" : "") << ": killed at each of " << total
              << " writes\n";

    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(total));
        reset();
        int code = ExchangeInChild(a, target, n, nullptr, count);
        ASSERT_EQ(code, testing::kCrashExitCode);
        ASSERT_EQ(IntegrityOf(a), "t:ok");
        ASSERT_EQ(IntegrityOf(b), "t:ok");
        std::string da = Dump(a), db = Dump(b);
        EXPECT_TRUE(da == beforeA || da == afterA) << da;
        EXPECT_TRUE(db == beforeB || db == afterB) << db;
        std::string ca = ConflictsWithoutTimes(a), cb = ConflictsWithoutTimes(b);
        // In WAL mode the comparison of a rebuilt table commits its records before the rounds:
        // a killed exchange may leave some of the records the finished one writes, never others.
        auto partOfAfter = [&](const std::string& records) {
            std::stringstream in(records);
            for (std::string line; std::getline(in, line);)
                if (conflictsAfter.find(line + "\n") == std::string::npos) return false;
            return true;
        };
        const bool partial = rebuilt && mode == "wal";
        EXPECT_TRUE(ca == "" || ca == conflictsAfter || (partial && partOfAfter(ca))) << ca;
        EXPECT_TRUE(cb == "" || cb == conflictsAfter || (partial && partOfAfter(cb))) << cb;
        if (mode != "wal" && !remote) {
            // Rollback journals make the two commits one.
            EXPECT_EQ(da == afterA, db == afterB);
            EXPECT_EQ(ca, cb);
        }
        if (writeBetween) {
            Sql(b,
                "UPDATE t SET n = 'late' WHERE id = 'both'; INSERT INTO t VALUES ('b-late', 3, "
                "NULL);");
            Status st = Exchange(a, target, nullptr);
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(Dump(a), Dump(b));
            for (const std::string& p : {a, b}) {
                Client c(p);
                EXPECT_EQ(c.One("SELECT n FROM t WHERE id = 'both'"), "t:late") << p;
                EXPECT_EQ(c.One("SELECT n FROM t WHERE id = 'b-late'"), "i:3") << p;
            }
            EXPECT_EQ(ConflictsWithoutTimes(a), ConflictsWithoutTimes(b));
        } else {
            Status st = Exchange(a, target, nullptr);
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(Dump(a), afterA);
            EXPECT_EQ(Dump(b), afterA);
            EXPECT_EQ(ConflictsWithoutTimes(a), conflictsAfter);
            EXPECT_EQ(ConflictsWithoutTimes(b), conflictsAfter);
        }
        ExchangeStats quiet;
        ASSERT_TRUE(Exchange(remote ? target : b, a, &quiet).ok());
        EXPECT_EQ(quiet.rows_to_source + quiet.rows_to_target + quiet.conflicts, 0);
    }
}

TEST_P(ReplicaCrashTest, AnExchangeKilledAtAnyWriteIsRepairedByTheNext) {
    KillExchangeAtEveryWrite(GetParam(), false);
}

TEST_P(ReplicaCrashTest, AnExchangeKilledAtAnyWriteThenWrittenToIsRepairedByTheNext) {
    KillExchangeAtEveryWrite(GetParam(), true);
}

TEST_P(ReplicaCrashTest, AnExchangeWithARemoteReplicaKilledAtAnyWriteHereIsRepairedByTheNext) {
    KillExchangeAtEveryWrite(GetParam(), false, true);
}

TEST_P(ReplicaCrashTest, AnExchangeComparingARebuiltTableKilledAtAnyWriteIsRepairedByTheNext) {
    KillExchangeAtEveryWrite(GetParam(), false, false, true);
}

TEST_P(ReplicaCrashTest, ACloneKilledAtAnyWriteLeavesTheSourceAndACompleteReplicaOrNone) {
    const std::string mode = GetParam();
    TempDir dir;
    std::string s0 = dir.File("s0.db"), peer0 = dir.File("peer0.db");
    Sql(s0,
        "CREATE TABLE t(id TEXT PRIMARY KEY, n, u TEXT UNIQUE);"
        "INSERT INTO t VALUES ('one', 1, 'x'), ('two', randomblob(5000), NULL);");
    MustInit(s0);
    MustClone(s0, peer0);
    Sql(s0, "PRAGMA journal_mode = " + mode);
    // Unexchanged changes and a kept conflict, so the clone has bookkeeping to copy.
    Sql(s0, "UPDATE t SET n = 'source' WHERE id = 'one'; DELETE FROM t WHERE id = 'two'");
    Sql(peer0, "UPDATE t SET n = 'peer' WHERE id = 'one'");
    ASSERT_TRUE(Exchange(s0, peer0, nullptr).ok());
    Sql(s0, "INSERT INTO t VALUES ('three', 3, 'y'); PRAGMA wal_checkpoint(TRUNCATE)");

    std::string s = dir.File("s.db"), peer = dir.File("peer.db"), copy = dir.File("copy.db");
    std::string count = dir.File("count");
    auto reset = [&]() {
        CopyDatabase(s0, s);
        CopyDatabase(peer0, peer);
        RemoveDatabase(copy);
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().string().find(".quorvel-partial") != std::string::npos)
                std::filesystem::remove(e.path());
    };
    auto clone = [&] {
        std::string id;
        return Clone(s, copy, &id);
    };
    reset();
    const std::string before = Dump(s), conflictsBefore = ConflictsWithoutTimes(s);
    long total = 0;
    ASSERT_EQ(RunInChild(clone, 0, &total, count), 0);
    ASSERT_EQ(Dump(copy), before);
    ASSERT_GT(total, 3);
    std::cout << "clone in " << mode << " mode: killed at each of " << total << " writes\n";

    // The kill between publishing the copy under its name and removing the partial file is
    // among the kill points.
    int publishedWithPartial = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("clone killed at write " + std::to_string(n) + " of " + std::to_string(total));
        reset();
        ASSERT_EQ(RunInChild(clone, n, nullptr, count), testing::kCrashExitCode);
        bool partial = false;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            partial |= e.path().string().find(".quorvel-partial") != std::string::npos;
        publishedWithPartial += partial && std::filesystem::exists(copy);
        ASSERT_EQ(IntegrityOf(s), "t:ok");
        EXPECT_EQ(Dump(s), before);
        EXPECT_EQ(ConflictsWithoutTimes(s), conflictsBefore);
        ExpectInterruptedCloneRecovers(clone, s, copy, peer, before, std::to_string(n));
    }
    EXPECT_GT(publishedWithPartial, 0) << "no kill came between the link and the unlink";
}

TEST_P(ReplicaCrashTest, AnInitKilledAtAnyWriteKeepsTheRowsAndTheNextInitFinishes) {
    const std::string mode = GetParam();
    TempDir dir;
    // A plain database becoming the first replica, and a replica starting to track a table
    // added on every replica (the other one already ran its init).
    std::string plain0 = dir.File("plain0.db"), grown0 = dir.File("grown0.db");
    std::string other0 = dir.File("other0.db");
    Sql(plain0,
        "CREATE TABLE t(id TEXT PRIMARY KEY, n, u TEXT UNIQUE);"
        "CREATE TABLE w(x INT, y INT, v, PRIMARY KEY(x, y)) WITHOUT ROWID;"
        "INSERT INTO t VALUES ('one', 1, 'x'), ('two', randomblob(5000), NULL);"
        "INSERT INTO w VALUES (1, 1, 1.5);");
    Sql(plain0, "PRAGMA journal_mode = " + mode);
    Sql(grown0,
        "CREATE TABLE t(id TEXT PRIMARY KEY, n, u TEXT UNIQUE); INSERT INTO t VALUES ('one', 0, "
        "NULL)");
    MustInit(grown0);
    MustClone(grown0, other0);
    for (const std::string& p : {grown0, other0}) {
        Sql(p, "PRAGMA journal_mode = " + mode);
        Sql(p, "CREATE TABLE added(id TEXT PRIMARY KEY, v)");
    }
    Sql(grown0, "INSERT INTO added VALUES ('g', 1); UPDATE t SET n = 1");
    MustInit(other0);
    for (const std::string& p : {plain0, grown0, other0}) Sql(p, "PRAGMA wal_checkpoint(TRUNCATE)");

    struct Case {
        const char* name;
        std::string file0;
    };
    for (const Case& c : {Case{"new set", plain0}, Case{"added table", grown0}}) {
        std::string db = dir.File("db.db"), other = dir.File("other.db"), count = dir.File("count");
        auto reset = [&]() {
            CopyDatabase(c.file0, db);
            CopyDatabase(other0, other);
            RemoveDatabase(dir.File("clone.db"));
        };
        auto init = [&] {
            InitReport r;
            return Init(db, &r);
        };
        reset();
        const std::string rows = Dump(db);
        long total = 0;
        ASSERT_EQ(RunInChild(init, 0, &total, count), 0) << c.name;
        ASSERT_GT(total, 1) << c.name;
        std::cout << c.name << ": killed at each of " << total << " writes\n";
        for (long n = 1; n <= total; ++n) {
            SCOPED_TRACE(std::string(c.name) + ": init killed at write " + std::to_string(n) +
                         " of " + std::to_string(total));
            reset();
            ASSERT_EQ(RunInChild(init, n, nullptr, count), testing::kCrashExitCode);
            ASSERT_EQ(IntegrityOf(db), "t:ok");
            EXPECT_EQ(Dump(db), rows);
            InitReport report;
            Status st = Init(db, &report);
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(Dump(db), rows);
            // The replica tracks every table: a clone of it, or the peer that tracked the added
            // table already, exchanges edits of each.
            std::string peer = other;
            if (c.file0 == plain0) {
                peer = dir.File("clone.db");
                MustClone(db, peer);
            }
            ASSERT_TRUE(Exchange(db, peer, nullptr).ok());
            Sql(db, "UPDATE t SET n = 'edited' WHERE id = 'one'");
            if (c.file0 == grown0) Sql(db, "UPDATE added SET v = 'edited'");
            st = Exchange(db, peer, nullptr);
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(Dump(peer), Dump(db));
            Client check(peer);
            EXPECT_EQ(check.One("SELECT n FROM t WHERE id = 'one'"), "t:edited");
            if (c.file0 == grown0) {
                EXPECT_EQ(check.One("SELECT v FROM added"), "t:edited");
            }
        }
    }
}

// Whether a journal SQLite plays into path stands beside it: a -wal holding frames, or a hot
// -journal (its header's magic is written once it is synced, before the database is written).
bool LeftBeside(const std::string& path, const char* suffix) {
    const std::string bytes = ReadBytes(path + suffix);
    if (std::string(suffix) == "-wal") return !bytes.empty();
    return bytes.size() >= 8 && bytes.compare(0, 8, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7") == 0;
}

// A kill mid-commit leaves a hot journal (or, in WAL mode, a -wal the next open plays). The
// read-only looks play it back as a writing open would, so status, conflicts and verify give
// the state before or after the exchange, and the next exchange finishes the job.
TEST_P(ReplicaCrashTest, TheLooksAfterAKilledExchangeSeeTheLastCommit) {
    const std::string mode = GetParam();
    TempDir dir;
    std::string a0 = dir.File("a0.db"), b0 = dir.File("b0.db");
    Sql(a0,
        "CREATE TABLE t(id TEXT PRIMARY KEY, n); INSERT INTO t VALUES ('both', 1), ('gone', 1)");
    MustInit(a0);
    MustClone(a0, b0);
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA journal_mode = " + mode);
    Sql(a0,
        "UPDATE t SET n = 'A' WHERE id = 'both'; DELETE FROM t WHERE id = 'gone';"
        "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 40) "
        "INSERT INTO t SELECT 'a' || x, randomblob(2000) FROM s");
    Sql(b0, "UPDATE t SET n = 'B' WHERE id = 'both'");
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::string a = dir.File("a.db"), b = dir.File("b.db"), count = dir.File("count");
    auto reset = [&]() {
        CopyDatabase(a0, a);
        CopyDatabase(b0, b);
    };
    reset();
    const std::string beforeA = Dump(a);
    long total = 0;
    ASSERT_EQ(ExchangeInChild(a, b, 0, &total, count), 0);
    const std::string afterA = Dump(a);
    int hot = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(total));
        reset();
        ASSERT_EQ(ExchangeInChild(a, b, n, nullptr, count), testing::kCrashExitCode);
        const char* journal = mode == "wal" ? "-wal" : "-journal";
        if (LeftBeside(a, journal) || LeftBeside(b, journal)) ++hot;
        // Read-only looks first: nothing has opened the files for writing since the kill.
        ReplicaStatus status;
        Status st = GetStatus(a, &status);
        ASSERT_TRUE(st.ok()) << st.message();
        std::vector<ConflictRecord> conflicts;
        st = ListConflicts(b, &conflicts);
        ASSERT_TRUE(st.ok()) << st.message();
        ReplicaComparison compared;
        st = CompareReplicas(b, a, &compared);
        ASSERT_TRUE(st.ok()) << st.message();
        // Nothing is left to play back.
        EXPECT_FALSE(LeftBeside(a, "-journal"));
        EXPECT_FALSE(LeftBeside(b, "-journal"));
        const std::string da = Dump(a);
        EXPECT_TRUE(da == beforeA || da == afterA) << da;
        st = Exchange(a, b, nullptr);
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(a), afterA);
        EXPECT_EQ(Dump(b), afterA);
    }
    std::cout << mode << " mode: " << hot << " of " << total << " kills left a journal\n";
    EXPECT_GT(hot, 0) << "some kill leaves a journal to play back";
}

// A replica deleted after a killed exchange leaves its journal (or -wal) behind. A clone onto
// that name is refused, naming the leftover, rather than made into a file the stale journal
// would then be played into; once the leftover is removed the clone is a sound replica.
TEST_P(ReplicaCrashTest, ACloneOntoANameWithALeftoverJournalIsRefusedNamingIt) {
    const std::string mode = GetParam();
    const char* journal = mode == "wal" ? "-wal" : "-journal";
    TempDir dir;
    std::string a0 = dir.File("a0.db"), b0 = dir.File("b0.db");
    Sql(a0, "CREATE TABLE t(id TEXT PRIMARY KEY, n); INSERT INTO t VALUES ('one', 1)");
    MustInit(a0);
    MustClone(a0, b0);
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA journal_mode = " + mode);
    Sql(b0,
        "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 40) "
        "INSERT INTO t SELECT 'b' || x, randomblob(2000) FROM s");
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::string a = dir.File("a.db"), b = dir.File("b.db"), count = dir.File("count");
    long total = 0;
    CopyDatabase(a0, a);
    CopyDatabase(b0, b);
    ASSERT_EQ(ExchangeInChild(a, b, 0, &total, count), 0);
    int refused = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(total));
        CopyDatabase(a0, a);
        CopyDatabase(b0, b);
        ASSERT_EQ(ExchangeInChild(a, b, n, nullptr, count), testing::kCrashExitCode);
        if (!LeftBeside(a, journal)) continue;
        // The user deletes the replica, not what lies beside it, and clones anew onto its name.
        std::filesystem::remove(a);
        std::filesystem::remove(a + "-shm");
        std::string id;
        Status st = Clone(b, a, &id);
        ASSERT_FALSE(st.ok()) << "a clone over " << a << journal;
        EXPECT_EQ(st.message().rfind(a + journal + ": already exists", 0), 0u) << st.message();
        EXPECT_FALSE(std::filesystem::exists(a));
        ++refused;
        std::filesystem::remove(a + journal);
        st = Clone(b, a, &id);
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(a), Dump(b));
        ReplicaStatus status;
        st = GetStatus(a, &status);
        ASSERT_TRUE(st.ok()) << st.message();
        RemoveDatabase(a);
    }
    std::cout << mode << " mode: " << refused << " of " << total << " kills left a " << journal
              << "\n";
    EXPECT_GT(refused, 0) << "some kill leaves a " << journal;
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReplicaCrashTest, ::testing::Values("delete", "wal"));

}  // namespace
}  // namespace quorvel::replication::test
