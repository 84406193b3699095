// Replica formats: files of the first format are upgraded at their first exchange and keep every
// clock row until compaction is turned on; a file of a newer format is refused untouched.
#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

int64_t ClockRows(const std::string& path) {
    Client c(path);
    return std::stoll(c.One("SELECT count(*) FROM _quorvel_c1").substr(2));
}

TEST(ReplicaFormatTest, AFirstFormatSetIsUpgradedAndCompactsOnlyOnceTurnedOn) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    {
        Client c(a);
        c.Exec(
            "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
            "INSERT INTO t SELECT i, i FROM n;");
    }
    MustInit(a);
    MustClone(a, b);
    for (const std::string& p : {a, b}) MakeFirstFormat(p);
    Client(a).Exec("UPDATE t SET v = -v WHERE id <= 10;");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.upgraded, (std::vector<std::string>{a, b}));
    MustSync(a, b);
    // Until compaction is on, every key keeps its clock row.
    EXPECT_EQ(ClockRows(a), 50);
    EXPECT_EQ(ClockRows(b), 50);
    for (const std::string& p : {a, b}) ASSERT_TRUE(EnableCompaction(p).ok());
    Client(b).Exec("UPDATE t SET v = 0 WHERE id = 1;");
    MustSync(a, b);
    MustSync(a, b);
    EXPECT_EQ(ClockRows(a), 0);
    EXPECT_EQ(ClockRows(b), 0);
    EXPECT_EQ(Dump(a), Dump(b));
    // Changes still travel, and concurrent ones still meet as conflicts.
    Client(a).Exec("UPDATE t SET v = 'a' WHERE id = 2;");
    Client(b).Exec("UPDATE t SET v = 'b' WHERE id = 2;");
    s = MustSync(b, a);
    EXPECT_EQ(s.conflicts, 1);
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_TRUE(MustSync(a, b).upgraded.empty());
}

TEST(ReplicaFormatTest, AFileOfANewerFormatIsRefusedUntouched) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Client(a).Exec("CREATE TABLE t(id TEXT PRIMARY KEY);");
    MustInit(a);
    MustClone(a, b);
    Client(b).Exec(
        "UPDATE _quorvel_meta SET v = 99 WHERE k = 'format'; INSERT INTO t VALUES ('x')");
    std::string before = ReadBytes(b);
    Status st = Exchange(a, b, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(b + ": written by a newer Quorvel (replica format 99"),
              std::string::npos)
        << st.message();
    EXPECT_EQ(ReadBytes(b), before);
    ReplicaStatus status;
    EXPECT_FALSE(GetStatus(b, &status).ok());
}

}  // namespace
}  // namespace quorvel::replication::test
