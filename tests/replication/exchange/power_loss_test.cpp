// Power loss at every sync of an exchange, of a clone and of the exchange that upgrades files of
// the first replica format, in rollback-journal and WAL mode, with the unsynced writes lost whole
// or torn (see FaultInjection.h for what the disk keeps). After the power comes back both files
// pass integrity_check and each replica is as it was before or after; the next exchange leaves
// both files with the same rows and the same conflict records. A clone leaves the source as it
// was and a complete replica or none. The power also goes once just after each operation
// returned, when only what it synced is sure to be on disk.
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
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

// The first seed of what kTear keeps (QUORVEL_POWER_SEED, default 1): cut n tears with seed
// TearSeedBase() + 7919 * n, printed with every failure.
unsigned TearSeedBase() {
    const char* env = std::getenv("QUORVEL_POWER_SEED");
    return env && *env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 1u;
}

unsigned TearSeed(long cutAt) { return TearSeedBase() + 7919u * static_cast<unsigned>(cutAt); }

// Where the power goes in a child run.
enum : long {
    kNever = 0,         // body runs to the end
    kAsItReturns = -1,  // the power goes as body returns
};

// What a child run ended with: its exit code (0 when body succeeded, 1 when it failed,
// kCrashExitCode when the power went, kChildChecksFailed when a check in the child failed), the
// sync points it passed, and where the power went ("sync N" or "returned N").
constexpr int kChildChecksFailed = 2;
struct ChildRun {
    int code = -1;
    long syncs = 0;
    std::string cut;
};

// Runs body in a child process. With cutAt kNever it runs to the end; with kAsItReturns the
// power goes as body returns; otherwise the power goes at sync point cutAt, or as body returns if
// it passes fewer. Checks that fail in the child are reported here.
ChildRun RunInChild(const std::function<Status()>& body, long cutAt, PowerLoss how,
                    const std::string& countFile) {
    const std::string cutFile = countFile + ".cut";
    std::filesystem::remove(countFile);
    std::filesystem::remove(cutFile);
    pid_t pid = fork();
    if (pid == 0) {
        testing::LosePowerAtSync(cutAt > 0 ? cutAt : 0, how, TearSeed(cutAt > 0 ? cutAt : 0));
        testing::NoteCutIn(cutFile.c_str());
        Status st = body();
        if (::testing::Test::HasFailure()) _exit(kChildChecksFailed);
        if (cutAt != kNever) testing::LosePowerNow();
        std::ofstream(countFile) << testing::SyncsSoFar();
        _exit(st.ok() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (run.code == kChildChecksFailed)
        ADD_FAILURE() << "checks in the child process failed (see its output above)";
    if (std::filesystem::exists(countFile)) run.syncs = std::stol(ReadBytes(countFile));
    if (std::filesystem::exists(cutFile)) run.cut = ReadBytes(cutFile);
    return run;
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
        // The power goes with the connection still open.
        std::unique_ptr<Client> client;
        auto commit = [&] {
            client = std::make_unique<Client>(db);
            client->Exec(std::string("PRAGMA synchronous = ") + c.synchronous +
                         "; INSERT INTO t SELECT randomblob(5000) FROM t");
            return Status::Ok();
        };
        const ChildRun run = RunInChild(commit, kAsItReturns, PowerLoss::kDiscard, count);
        ASSERT_EQ(run.code, testing::kCrashExitCode);
        EXPECT_EQ(run.cut.rfind("returned ", 0), 0u) << run.cut;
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
        std::unique_ptr<Client> client;
        auto update = [&] {
            client = std::make_unique<Client>(db);
            client->Exec("PRAGMA synchronous = OFF; UPDATE t SET v = randomblob(1000)");
            return Status::Ok();
        };
        // The seed given to the shim follows from the cut number; with no sync on the way, the
        // power goes as the update returns.
        const ChildRun run = RunInChild(update, seed, PowerLoss::kTear, count);
        ASSERT_EQ(run.code, testing::kCrashExitCode);
        EXPECT_EQ(run.cut, "returned 0");
        outcomes.insert(ReadBytes(db));
    }
    // Some pages but not all reached the disk: more outcomes than "none" and "all".
    EXPECT_GT(outcomes.size(), 2u);
    CopyDatabase(db0, db);
    std::unique_ptr<Client> client;
    auto update = [&] {
        client = std::make_unique<Client>(db);
        client->Exec("PRAGMA synchronous = OFF; UPDATE t SET v = randomblob(1000)");
        return Status::Ok();
    };
    const ChildRun run = RunInChild(update, 1, PowerLoss::kDiscard, count);
    ASSERT_EQ(run.code, testing::kCrashExitCode);
    EXPECT_EQ(run.cut, "returned 0");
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
    const ChildRun clean = RunInChild(exchange, kNever, how, count);
    EXPECT_EQ(clean.code, 0);
    const long total = clean.syncs;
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
        SCOPED_TRACE("power lost at sync " + std::to_string(n) + " of " + std::to_string(total) +
                     ", tear seed " + std::to_string(TearSeed(n)) +
                     " (QUORVEL_POWER_SEED=" + std::to_string(TearSeedBase()) + ")");
        reset();
        const ChildRun run = RunInChild(exchange, n, how, count);
        EXPECT_EQ(run.code, testing::kCrashExitCode);
        // The power went where it was meant to: at sync n, or once the exchange had returned.
        EXPECT_EQ(run.cut,
                  (n <= total ? "sync " : "returned ") + std::to_string(std::min(n, total)));
        EXPECT_EQ(IntegrityOf(a), "t:ok");
        EXPECT_EQ(IntegrityOf(b), "t:ok");
        if (::testing::Test::HasFailure()) return n;
        const std::string da = Dump(a), db = Dump(b);
        EXPECT_TRUE(da == beforeA || da == afterA) << da;
        EXPECT_TRUE(db == beforeB || db == afterA) << db;
        if (n > total) {
            // The exchange had returned success: what it did is on disk.
            EXPECT_EQ(da, afterA) << "the power went after the exchange returned";
            EXPECT_EQ(db, afterA) << "the power went after the exchange returned";
            EXPECT_EQ(Conflicts(a), conflictsAfter);
            EXPECT_EQ(Conflicts(b), conflictsAfter);
        }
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
    const ChildRun clean = RunInChild(clone, kNever, how(), count);
    ASSERT_EQ(clean.code, 0);
    const long total = clean.syncs;
    ASSERT_EQ(Dump(copy), before);
    ASSERT_GT(total, 2);

    for (long n = 1; n <= total + 1; ++n) {
        SCOPED_TRACE("power lost at sync " + std::to_string(n) + " of " + std::to_string(total) +
                     ", tear seed " + std::to_string(TearSeed(n)) +
                     " (QUORVEL_POWER_SEED=" + std::to_string(TearSeedBase()) + ")");
        reset();
        const ChildRun run = RunInChild(clone, n, how(), count);
        ASSERT_EQ(run.code, testing::kCrashExitCode);
        EXPECT_EQ(run.cut,
                  (n <= total ? "sync " : "returned ") + std::to_string(std::min(n, total)));
        ASSERT_EQ(IntegrityOf(s), "t:ok");
        EXPECT_EQ(Dump(s), before);
        EXPECT_EQ(Conflicts(s), conflictsBefore);
        if (n > total) {
            // The clone had returned success: the new replica stands, whole.
            ASSERT_TRUE(std::filesystem::exists(copy)) << "the power went after the clone returned";
            EXPECT_EQ(IntegrityOf(copy), "t:ok");
            EXPECT_EQ(Dump(copy), before);
        }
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
