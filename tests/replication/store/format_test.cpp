// Replica formats: files of the first format are upgraded at their first exchange and keep every
// clock row until compaction is turned on; files of the second format (as release 1.0.0 makes
// them) start each origin's history where they stand; a file of a newer format is refused
// untouched.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ChannelPair.h"
#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

int64_t ClockRows(const std::string& path) {
    Client c(path);
    return std::stoll(c.One("SELECT count(*) FROM _quorvel_c1").substr(2));
}

// Run with local exchanges, and with b on the far side of the replica protocol (in one process).
class ReplicaFormatTest : public ::testing::TestWithParam<bool> {
protected:
    ExchangeStats MustSync(const std::string& x, const std::string& y) {
        if (!GetParam()) return test::MustSync(x, y);
        ExchangeStats s;
        // b is always the far one, so the names in s.upgraded are known.
        const bool xFar = x == far_;
        Status st = xFar ? ExchangeInProcess(y, x, false, &s) : ExchangeInProcess(x, y, true, &s);
        EXPECT_TRUE(st.ok()) << st.message();
        for (std::string& p : s.upgraded)
            if (p == "far:" + far_) p = far_;
        return s;
    }
    std::string far_;
};

TEST_P(ReplicaFormatTest, AFirstFormatSetIsUpgradedAndCompactsOnlyOnceTurnedOn) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    far_ = b;
    // The rows are written once the table is tracked, so each has a version and a clock row, as
    // the first format kept them.
    Client(a).Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v);");
    MustInit(a);
    Client(a).Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
        "INSERT INTO t SELECT i, i FROM n;");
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

// A pair of replicas the release before the tracking triggers' renewal made (dumped with the
// sqlite3 shell: tables r with a rowid alias key, n with a BINARY key on a NOCASE column, u with a
// UNIQUE column and a partial UNIQUE index; b holds an edit of n not yet recorded as a version).
void LoadReleaseFixture(const std::string& path, const char* name) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/replication/store/fixtures/" + name);
    std::stringstream sql;
    sql << in.rdbuf();
    ASSERT_FALSE(sql.str().empty()) << name;
    Client(path).Exec(sql.str());
}

TEST_P(ReplicaFormatTest, TrackingTriggersOfTheLastReleaseAreRenewedAndItsPendingEditsTravel) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    far_ = b;
    LoadReleaseFixture(a, "release-a.sql");
    LoadReleaseFixture(b, "release-b.sql");
    const std::string tracking = "SELECT v FROM _quorvel_meta WHERE k = 'tracking'";
    EXPECT_TRUE(Client(a).Rows(tracking).empty());
    MustSync(a, b);
    for (const std::string& p : {a, b}) {
        EXPECT_EQ(Client(p).One(tracking), "i:2") << p;
        EXPECT_EQ(Client(p).One("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND "
                                "name = '_quorvel_t2_updk' AND sql NOT LIKE '%UPDATE OF%'"),
                  "i:1")
            << p;
    }
    // What the old triggers recorded arrived.
    EXPECT_EQ(Client(a).One("SELECT v FROM n WHERE k = 'B'"), "i:20");
    // The writes the old triggers got wrong now travel as they are.
    Client(a).Exec(
        "INSERT OR IGNORE INTO u VALUES ('w', 'ex', 5); UPDATE r SET rowid = 10 WHERE id = 2;"
        "UPDATE n SET k = 'A' WHERE k = 'a'; INSERT INTO u VALUES ('v', 'vee', -1);");
    Client(b).Exec(
        "UPDATE u SET e = 'ex2' WHERE id = 'x'; UPDATE u SET e = 'why2' WHERE id = 'y';");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.conflicts, 0);
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(Dump(a),
              "[n]\nt:A|i:1\nt:B|i:20\n[r]\ni:10|t:two\ni:1|t:uno\n[u]\nt:v|t:vee|i:-1\n"
              "t:x|t:ex2|i:1\nt:y|t:why2|i:-1\nt:z|t:zed|i:-1\n");
    EXPECT_TRUE(MustSync(a, b).upgraded.empty());
}

TEST_P(ReplicaFormatTest, SecondFormatFilesStartTheirHistoriesWhereTheyStandAndForksAfterAreFound) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), backup = dir.File("backup.db");
    far_ = b;
    for (const char* n : {"a", "b"})
        std::filesystem::copy_file(std::string(QUORVEL_FORMAT2_FIXTURES) + "/format2-" + n + ".db",
                                   dir.File(std::string(n) + ".db"));
    EXPECT_EQ(Client(a).One("SELECT v FROM _quorvel_meta WHERE k = 'format'"), "i:2");
    EXPECT_EQ(Client(a).One("SELECT count(*) FROM _quorvel_meta WHERE k LIKE 'history:%'"), "i:0");
    Client(a).Exec("UPDATE t SET v = 3 WHERE id = 'z'");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.upgraded, (std::vector<std::string>{a, b}));
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(Client(b).One("SELECT v FROM t WHERE id = 'z'"), "i:3");
    for (const std::string& p : {a, b}) {
        Client c(p);
        EXPECT_EQ(c.One("SELECT v FROM _quorvel_meta WHERE k = 'format'"), "i:3") << p;
        // One history for each origin the file held versions of.
        EXPECT_EQ(c.One("SELECT count(*) FROM _quorvel_meta WHERE k LIKE 'history:%'"),
                  c.One("SELECT count(*) FROM _quorvel_vector WHERE ver > 0"))
            << p;
    }
    // A fork made after the upgrade is found: a restored from a copy taken now, then changed.
    std::filesystem::copy_file(a, backup);
    Client(a).Exec("UPDATE t SET v = 'lost' WHERE id = 'x'");
    MustSync(a, b);
    std::filesystem::copy_file(backup, a, std::filesystem::copy_options::overwrite_existing);
    Client(a).Exec("INSERT INTO t VALUES ('new', 1)");
    Status st = GetParam() ? ExchangeInProcess(a, b, true, &s) : Exchange(a, b, &s);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("quorvel-replica reissue " + a + " "), std::string::npos)
        << st.message();
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, ReplicaFormatTest, ::testing::Bool());

TEST(ReplicaNewerFormatTest, AFileOfANewerFormatIsRefusedUntouched) {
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
