// Power loss at every sync of an exchange, of a clone and of the exchange that upgrades files of
// the first replica format, in rollback-journal and WAL mode, with the unsynced writes lost whole
// or torn (see FaultInjection.h for what the disk keeps). After the power comes back both files
// pass integrity_check and each replica is as it was before or after; the next exchange leaves
// both files with the same rows and the same conflict records. A clone leaves the source as it
// was and a complete replica or none. The power also goes once just after each operation
// returned, when only what it synced is sure to be on disk.
#include <sys/wait.h>

#include <functional>
#include <iostream>
#include <set>
#include <tuple>

#include "TestUtil.h"
#include "replication/testing/FaultInjection.h"

namespace quorvel::replication::test {
namespace {

using testing::PowerLoss;

std::string FormatOf(const std::string& path) {
    Client c(path);
    return c.One("SELECT v FROM _quorvel_meta WHERE k = 'format'");
}

// The conflict records, whole but for the clock readings (which differ between runs), in an
// order both files share.
std::string Conflicts(const std::string& path) {
    std::string out;
    for (const std::string& r : ConflictRecords(path, false)) out += r + "\n";
    return out;
}

// Runs body in a child process. With cutAt 0 it runs to the end, *syncs gets the number of sync
// points it passed, and the result is 0 when body succeeded, 1 when it failed. Otherwise the
// power goes at sync point cutAt, or as body returns if it passes fewer, and the result is
// kCrashExitCode.
int RunInChild(const std::function<Status()>& body, long cutAt, PowerLoss how, long* syncs,
               const std::string& countFile) {
    pid_t pid = fork();
    if (pid == 0) {
        testing::LosePowerAtSync(cutAt, how, static_cast<unsigned>(7919 * cutAt + 1));
        Status st = body();
        if (cutAt > 0) testing::LosePowerNow();
        std::ofstream(countFile) << testing::SyncsSoFar();
        _exit(st.ok() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (syncs) *syncs = std::stol(ReadBytes(countFile));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RemoveDatabase(const std::string& p) {
    for (const char* s : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(p + s);
}

// Copies a checkpointed database and nothing beside it.
void CopyDatabase(const std::string& from, const std::string& to) {
    RemoveDatabase(to);
    std::filesystem::copy_file(from, to);
}

// Removes what a clone may leave beside the new replica's name, and the super-journals an
// interrupted commit may leave beside its first file.
void RemoveLeftovers(const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(".quorvel-partial") != std::string::npos ||
            name.find("-mj") != std::string::npos)
            std::filesystem::remove(e.path());
    }
}

const char* Name(PowerLoss how) { return how == PowerLoss::kDiscard ? "discard" : "tear"; }

using Params = std::tuple<const char*, PowerLoss>;

class ReplicaPowerLossTest : public ::testing::TestWithParam<Params> {
protected:
    std::string mode() const { return std::get<0>(GetParam()); }
    PowerLoss how() const { return std::get<1>(GetParam()); }
    void Report(const char* what, long cuts) {
        RecordProperty("power_cuts", static_cast<int>(cuts));
        std::cout << what << " in " << mode() << " mode, unsynced writes " << Name(how()) << ": "
                  << cuts << " power cuts\n";
    }
};

// The shim itself, on a plain SQLite file: what survives a power cut with the connection open
// right after a commit depends on what SQLite synced, as on a real disk.
struct Durability {
    const char* journal;
    const char* synchronous;
    bool kept;
};

TEST(PowerLossShimTest, ACommitSurvivesOnlyWhatItSynced) {
    const Durability cases[] = {
        {"delete", "OFF", false},
        // FULL syncs the database but not the removal of its journal, which comes back and
        // rolls the commit back; EXTRA syncs the folder too.
        {"delete", "FULL", false},
        {"delete", "EXTRA", true},
        {"wal", "NORMAL", false},
        {"wal", "FULL", true},
    };
    for (const Durability& c : cases) {
        SCOPED_TRACE(std::string(c.journal) + ", synchronous " + c.synchronous);
        TempDir dir;
        std::string db = dir.File("x.db"), count = dir.File("count");
        Sql(db, std::string("PRAGMA journal_mode = ") + c.journal +
                    "; CREATE TABLE t(v); INSERT INTO t VALUES (1)");
        const std::string bytes = ReadBytes(db);
        auto commit = [&] {
            Client client(db);
            client.Exec(std::string("PRAGMA synchronous = ") + c.synchronous +
                        "; INSERT INTO t SELECT randomblob(5000) FROM t");
            testing::LosePowerNow();  // with the connection still open
            return Status::Ok();
        };
        ASSERT_EQ(RunInChild(commit, 0, PowerLoss::kDiscard, nullptr, count),
                  testing::kCrashExitCode);
        EXPECT_EQ(IntegrityOf(db), "t:ok");
        Client after(db);
        EXPECT_EQ(after.One("SELECT count(*) FROM t"), c.kept ? "i:2" : "i:1");
        if (std::string(c.synchronous) == "OFF") {
            EXPECT_EQ(ReadBytes(db), bytes);
        }
    }
}

TEST(PowerLossShimTest, TornWritesKeepAFirstPartOfWhatWasWritten) {
    TempDir dir;
    std::string db0 = dir.File("x0.db"), db = dir.File("x.db"), count = dir.File("count");
    Sql(db0,
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO t SELECT i, randomblob(1000) FROM n;");
    const std::string before = ReadBytes(db0);
    std::set<std::string> outcomes;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        CopyDatabase(db0, db);
        auto update = [&] {
            Client client(db);
            client.Exec("PRAGMA synchronous = OFF; UPDATE t SET v = randomblob(1000)");
            testing::LosePowerNow();
            return Status::Ok();
        };
        // The seed given to the shim follows from the cut number.
        ASSERT_EQ(RunInChild(update, seed, PowerLoss::kTear, nullptr, count),
                  testing::kCrashExitCode);
        outcomes.insert(ReadBytes(db));
    }
    // Some pages but not all reached the disk: more outcomes than "none" and "all".
    EXPECT_GT(outcomes.size(), 2u);
    CopyDatabase(db0, db);
    auto update = [&] {
        Client client(db);
        client.Exec("PRAGMA synchronous = OFF; UPDATE t SET v = randomblob(1000)");
        testing::LosePowerNow();
        return Status::Ok();
    };
    ASSERT_EQ(RunInChild(update, 1, PowerLoss::kDiscard, nullptr, count), testing::kCrashExitCode);
    EXPECT_EQ(ReadBytes(db), before);
}

// Cuts the power at every sync of an exchange between replicas in two folders (so that syncing
// one folder does not make the other's entries durable) with changes on both sides, a
// conflict, a delete and a UNIQUE clash. With firstFormat the files are of the first format and
// the exchange upgrades them. Returns the number of power cuts.
long LosePowerDuringExchange(const std::string& mode, PowerLoss how, bool firstFormat) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("a"));
    std::filesystem::create_directory(dir.File("b"));
    std::string a0 = dir.File("a/a0.db"), b0 = dir.File("b/b0.db");
    Sql(a0,
        "CREATE TABLE t(id TEXT PRIMARY KEY, n, u TEXT UNIQUE);"
        "CREATE TABLE w(x INT, y INT, v, PRIMARY KEY(x, y)) WITHOUT ROWID;"
        "INSERT INTO t VALUES ('keep', 1, NULL), ('both', 1, NULL), ('gone', 1, NULL);"
        "INSERT INTO w VALUES (1, 1, 'w');");
    MustInit(a0);
    MustClone(a0, b0);
    if (firstFormat)
        for (const std::string& p : {a0, b0}) MakeFirstFormat(p);
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA journal_mode = " + mode);
    Sql(a0,
        "UPDATE t SET n = 'A' WHERE id = 'both'; DELETE FROM t WHERE id = 'gone';"
        "INSERT INTO t VALUES ('a-new', randomblob(3000), 'clash');"
        "INSERT INTO w VALUES (2, 1, 2.5);");
    Sql(b0,
        "UPDATE t SET n = 'B' WHERE id = 'both'; INSERT INTO t VALUES ('b-new', 2, 'clash');"
        "UPDATE w SET v = x'00' WHERE x = 1;");
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA wal_checkpoint(TRUNCATE)");

    std::string a = dir.File("a/a.db"), b = dir.File("b/b.db"), count = dir.File("count");
    auto reset = [&]() {
        CopyDatabase(a0, a);
        CopyDatabase(b0, b);
        RemoveLeftovers(dir.File("a"));
        RemoveLeftovers(dir.File("b"));
    };
    auto exchange = [&] { return Exchange(a, b, nullptr); };
    reset();
    const std::string beforeA = Dump(a), beforeB = Dump(b), formatBefore = FormatOf(a);
    long total = 0;
    EXPECT_EQ(RunInChild(exchange, 0, how, &total, count), 0);
    const std::string afterA = Dump(a), conflictsAfter = Conflicts(a), formatAfter = FormatOf(a);
    EXPECT_EQ(Dump(b), afterA);
    EXPECT_EQ(Conflicts(b), conflictsAfter);
    EXPECT_NE(conflictsAfter, "") << "the changes hold conflicts";
    EXPECT_NE(afterA, beforeA);
    if (firstFormat) {
        EXPECT_NE(formatAfter, formatBefore);
    }
    EXPECT_GT(total, 3);
    if (::testing::Test::HasFailure()) return 0;

    // One more than the syncs: the last cut comes as the exchange returns.
    for (long n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("power lost at sync " + std::to_string(n) + " of " + std::to_string(total));
        reset();
        EXPECT_EQ(RunInChild(exchange, n, how, nullptr, count), testing::kCrashExitCode);
        EXPECT_EQ(IntegrityOf(a), "t:ok");
        EXPECT_EQ(IntegrityOf(b), "t:ok");
        if (::testing::Test::HasFailure()) return n;
        const std::string da = Dump(a), db = Dump(b);
        EXPECT_TRUE(da == beforeA || da == afterA) << da;
        EXPECT_TRUE(db == beforeB || db == afterA) << db;
        for (const std::string& p : {a, b}) {
            const std::string format = FormatOf(p);
            EXPECT_TRUE(format == formatBefore || format == formatAfter) << p << ": " << format;
        }
        // The rollback journals make the two commits one.
        if (mode != "wal") {
            EXPECT_EQ(da == afterA, db == afterA);
        }

        Status st = Exchange(a, b, nullptr);
        EXPECT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(a), afterA);
        EXPECT_EQ(Dump(b), afterA);
        // The same conflict records in both files, as the uninterrupted exchange left them.
        EXPECT_EQ(Conflicts(a), Conflicts(b));
        EXPECT_EQ(Conflicts(a), conflictsAfter);
        EXPECT_EQ(FormatOf(a), formatAfter);
        EXPECT_EQ(FormatOf(b), formatAfter);
        ExchangeStats quiet;
        EXPECT_TRUE(Exchange(b, a, &quiet).ok());
        EXPECT_EQ(quiet.rows_to_source + quiet.rows_to_target + quiet.conflicts, 0);
        if (::testing::Test::HasFailure()) return n;
    }
    return total + 1;
}

TEST_P(ReplicaPowerLossTest, AnExchangeCutAtAnySyncIsRepairedByTheNext) {
    Report("exchange", LosePowerDuringExchange(mode(), how(), false));
}

TEST_P(ReplicaPowerLossTest, AnUpgradingExchangeCutAtAnySyncIsRepairedByTheNext) {
    Report("upgrading exchange", LosePowerDuringExchange(mode(), how(), true));
}

TEST_P(ReplicaPowerLossTest, ACloneCutAtAnySyncLeavesTheSourceAndACompleteReplicaOrNone) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("s"));
    std::filesystem::create_directory(dir.File("c"));
    std::string s0 = dir.File("s/s0.db"), peer0 = dir.File("s/peer0.db");
    Sql(s0,
        "CREATE TABLE t(id TEXT PRIMARY KEY, n, u TEXT UNIQUE);"
        "INSERT INTO t VALUES ('one', 1, 'x'), ('two', randomblob(5000), NULL);");
    MustInit(s0);
    MustClone(s0, peer0);
    Sql(s0, "PRAGMA journal_mode = " + mode());
    // Unexchanged changes and a kept conflict, so the clone has bookkeeping to copy.
    Sql(s0, "UPDATE t SET n = 'source' WHERE id = 'one'; DELETE FROM t WHERE id = 'two'");
    Sql(peer0, "UPDATE t SET n = 'peer' WHERE id = 'one'");
    ASSERT_TRUE(Exchange(s0, peer0, nullptr).ok());
    Sql(s0, "INSERT INTO t VALUES ('three', 3, 'y'); PRAGMA wal_checkpoint(TRUNCATE)");

    std::string s = dir.File("s/s.db"), peer = dir.File("s/peer.db"), copy = dir.File("c/copy.db");
    std::string count = dir.File("count");
    auto reset = [&]() {
        CopyDatabase(s0, s);
        CopyDatabase(peer0, peer);
        RemoveDatabase(copy);
        RemoveLeftovers(dir.File("s"));
        RemoveLeftovers(dir.File("c"));
    };
    auto clone = [&] {
        std::string id;
        return Clone(s, copy, &id);
    };
    reset();
    const std::string before = Dump(s), conflictsBefore = Conflicts(s);
    ASSERT_NE(conflictsBefore, "");
    long total = 0;
    ASSERT_EQ(RunInChild(clone, 0, how(), &total, count), 0);
    ASSERT_EQ(Dump(copy), before);
    ASSERT_GT(total, 2);

    for (long n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("power lost at sync " + std::to_string(n) + " of " + std::to_string(total));
        reset();
        ASSERT_EQ(RunInChild(clone, n, how(), nullptr, count), testing::kCrashExitCode);
        ASSERT_EQ(IntegrityOf(s), "t:ok");
        EXPECT_EQ(Dump(s), before);
        EXPECT_EQ(Conflicts(s), conflictsBefore);
        ExpectInterruptedCloneRecovers(clone, s, copy, peer, before, std::to_string(n));
    }
    Report("clone", total + 1);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReplicaPowerLossTest,
                         ::testing::Combine(::testing::Values("delete", "wal"),
                                            ::testing::Values(PowerLoss::kDiscard,
                                                              PowerLoss::kTear)),
                         [](const ::testing::TestParamInfo<Params>& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    Name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace quorvel::replication::test
