// Killing an exchange at every file write it makes: afterwards both files pass
// integrity_check, each replica is as it was before or after, and one more exchange finishes the
// job with the same result an uninterrupted exchange gives.
#include <sys/wait.h>

#include "TestUtil.h"
#include "replication/FaultInjection.h"

namespace quorvel::replication::test {
namespace {

void Sql(const std::string& path, const std::string& sql) {
    Client c(path);
    c.Exec(sql);
}

std::string IntegrityOf(const std::string& path) {
    Client c(path);
    return c.One("PRAGMA integrity_check");
}

// Runs one exchange in a child process that dies at its crashAt-th write (0: never). Returns
// the child's exit code; with crashAt 0 *writes gets the number of writes the exchange made.
int ExchangeInChild(const std::string& a, const std::string& b, long crashAt, long* writes,
                    const std::string& countFile) {
    pid_t pid = fork();
    if (pid == 0) {
        testing::CrashAfterWrites(crashAt);
        Status st = Exchange(a, b, nullptr);
        std::ofstream(countFile) << testing::WritesSoFar();
        _exit(st.ok() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (writes) *writes = std::stol(ReadBytes(countFile));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ReplicaCrashTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ReplicaCrashTest, AnExchangeKilledAtAnyWriteIsRepairedByTheNext) {
    const std::string mode = GetParam();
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

    std::string a = dir.File("a.db"), b = dir.File("b.db"), count = dir.File("count");
    auto reset = [&]() {
        for (const std::string& p : {a, b})
            for (const char* s : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(p + s);
        std::filesystem::copy_file(a0, a);
        std::filesystem::copy_file(b0, b);
        // WAL content lives beside the file until checkpointed; the copies start clean.
    };
    for (const std::string& p : {a0, b0}) Sql(p, "PRAGMA wal_checkpoint(TRUNCATE)");
    reset();
    const std::string beforeA = Dump(a), beforeB = Dump(b);
    long total = 0;
    ASSERT_EQ(ExchangeInChild(a, b, 0, &total, count), 0);
    const std::string afterA = Dump(a), afterB = Dump(b);
    ASSERT_EQ(afterA, afterB);
    ASSERT_NE(afterA, beforeA);
    ASSERT_GT(total, 5);

    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(total));
        reset();
        int code = ExchangeInChild(a, b, n, nullptr, count);
        ASSERT_EQ(code, testing::kCrashExitCode);
        ASSERT_EQ(IntegrityOf(a), "t:ok");
        ASSERT_EQ(IntegrityOf(b), "t:ok");
        std::string da = Dump(a), db = Dump(b);
        EXPECT_TRUE(da == beforeA || da == afterA) << da;
        EXPECT_TRUE(db == beforeB || db == afterB) << db;
        if (mode != "wal") {
            // Rollback journals make the two commits one.
            EXPECT_EQ(da == afterA, db == afterB);
        }
        Status st = Exchange(a, b, nullptr);
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(a), afterA);
        EXPECT_EQ(Dump(b), afterA);
        ExchangeStats quiet;
        ASSERT_TRUE(Exchange(b, a, &quiet).ok());
        EXPECT_EQ(quiet.rows_to_source + quiet.rows_to_target, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReplicaCrashTest, ::testing::Values("delete", "wal"));

}  // namespace
}  // namespace quorvel::replication::test
