// Tables written where no trigger saw it: rebuilt on one side or both while the other edits,
// rebuilt and then given back their triggers by init, renamed, or written through SQLite's
// incremental blob I/O and recovered with a rescan. Every edit travels or is kept as a conflict
// in both files, and the files end the same.
#include <algorithm>

#include "ChannelPair.h"
#include "TestUtil.h"
#include "replication/admin/Admin.h"

namespace quorvel::replication::test {
namespace {

// Rebuilds t the usual SQLite way (a new table, the rows copied, the old one dropped, the new one
// renamed), which drops the engine's triggers with the old table.
const char* kRebuild =
    "CREATE TABLE t_new(id TEXT PRIMARY KEY, v); INSERT INTO t_new SELECT * FROM t;"
    "DROP TABLE t; ALTER TABLE t_new RENAME TO t;";

class ReplicaRepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sql(a,
            "CREATE TABLE t(id TEXT PRIMARY KEY, v);"
            "INSERT INTO t VALUES ('p', 1), ('q', 1), ('r', 1), ('s', 1);");
        MustInit(a);
        MustClone(a, b);
    }
    // Every value in values stands in t of both files or in a conflict record of both, and the
    // files hold the same rows and records.
    void ExpectNothingLost(const std::vector<std::string>& values) {
        EXPECT_EQ(Dump(a), Dump(b));
        EXPECT_EQ(ConflictRows(a, false), ConflictRows(b, false));
        std::vector<ConflictRecord> records;
        ASSERT_TRUE(ListConflicts(a, &records).ok());
        const std::string table = Dump(a);
        for (const std::string& v : values) {
            bool kept = std::any_of(records.begin(), records.end(), [&](const ConflictRecord& c) {
                return c.loser.find(v) != std::string::npos;
            });
            EXPECT_TRUE(kept || table.find(v) != std::string::npos) << v << " lost";
        }
    }
    std::string V(const std::string& id) {
        return Client(a).One("SELECT coalesce((SELECT v FROM t WHERE id = '" + id + "'), 'none')");
    }

    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
};

TEST_F(ReplicaRepairTest, ARebuiltSidesEditOfARowTheOtherEditedTooIsKept) {
    Sql(a, std::string(kRebuild) + "UPDATE t SET v = 'edit-a' WHERE id = 'p';");
    Sql(b, "UPDATE t SET v = 'edit-b' WHERE id = 'p';");
    MustSync(a, b);
    // b's change is the newer one and stands; a's edit is kept as its loser.
    EXPECT_EQ(V("p"), "t:edit-b");
    ExpectNothingLost({"edit-a", "edit-b"});
    EXPECT_EQ(ConflictCount(a), 1);
    EXPECT_EQ(ConflictCount(b), 1);
}

TEST_F(ReplicaRepairTest, TheSameRebuildOnBothSidesKeepsEveryEditOfEither) {
    Sql(a, std::string(kRebuild) + "UPDATE t SET v = 'edit-a' WHERE id = 'p';");
    Sql(b, std::string(kRebuild) +
               "UPDATE t SET v = 'edit-b' WHERE id = 'q'; DELETE FROM t WHERE id = 'r';"
               "INSERT INTO t VALUES ('n', 'new-b');");
    MustSync(a, b);
    ExpectNothingLost({"edit-a", "edit-b", "new-b"});
    // The deleted row is gone, or its deletion lost to a's unchanged row and is on record.
    std::vector<ConflictRecord> records;
    ASSERT_TRUE(ListConflicts(a, &records).ok());
    const bool deletionKept = std::any_of(records.begin(), records.end(), [](const auto& c) {
        return c.key.find("'r'") != std::string::npos;
    });
    EXPECT_TRUE(V("r") == "t:none" || deletionKept);
    // An edit in neither file stays as it was, and nothing travels again.
    EXPECT_EQ(V("s"), "i:1");
    ExchangeStats again = MustSync(b, a);
    EXPECT_EQ(again.rows_to_source + again.rows_to_target + again.conflicts, 0);
}

TEST_F(ReplicaRepairTest, InitAfterARebuildLeavesTheRowsForTheNextSyncToCompare) {
    Sql(a, std::string(kRebuild) +
               "UPDATE t SET v = 'edit-a' WHERE id = 'p';"
               "DELETE FROM t WHERE id = 'q';");
    InitReport report;
    ASSERT_TRUE(Init(a, &report).ok());
    auto t = std::find_if(report.tables.begin(), report.tables.end(),
                          [](const TableReport& r) { return r.name == "t"; });
    ASSERT_NE(t, report.tables.end());
    EXPECT_NE(t->note.find("rebuilt"), std::string::npos) << t->note;
    Sql(b, "UPDATE t SET v = 'edit-b' WHERE id = 's';");
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(V("p"), "t:edit-a");
    EXPECT_EQ(V("q"), "t:none");
    EXPECT_EQ(V("s"), "t:edit-b");
    // A rebuilt table cannot tell its rows unchanged from its unseen edits where b changed the
    // key since: a's row of s is kept as the loser to b's edit, in both files.
    std::vector<ConflictRecord> records;
    ASSERT_TRUE(ListConflicts(b, &records).ok());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, "'s'");
    EXPECT_NE(records[0].winner.find("edit-b"), std::string::npos) << records[0].winner;
    EXPECT_EQ(ConflictCount(a), 1);
    // The comparison was made once.
    EXPECT_TRUE(Client(a).Rows("SELECT k FROM _quorvel_meta WHERE k LIKE 'compare:%'").empty());
}

TEST_F(ReplicaRepairTest, RenamingATableIsRefusedWhileAPeerMayLackItsChanges) {
    Sql(b, "UPDATE t SET v = 'edit-b' WHERE id = 'p'; ALTER TABLE t RENAME TO t2;");
    InitReport report;
    Status st = Init(b, &report);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("table t was renamed to t2"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find("rename it back"), std::string::npos) << st.message();
    // Nothing changed: renamed back, the edit still travels.
    Sql(b, "ALTER TABLE t2 RENAME TO t;");
    MustSync(a, b);
    EXPECT_EQ(V("p"), "t:edit-b");
    // Once every replica holds every change, the rename is taken.
    Sql(b, "ALTER TABLE t RENAME TO t2;");
    EXPECT_TRUE(Init(b, &report).ok());
}

TEST_F(ReplicaRepairTest, ARowDeletedUnseenIsFoundThoughThePeerComparedWithNeverHeldIt) {
    const std::string c = dir.File("c.db");
    MustClone(a, c);
    Sql(a, "INSERT INTO t VALUES ('only-a-c', 1);");
    MustSync(a, c);
    Sql(a, std::string(kRebuild) + "DELETE FROM t WHERE id = 'only-a-c';");
    MustSync(a, b);  // b never held the row
    MustSync(a, c);
    EXPECT_EQ(Dump(a), Dump(c));
    EXPECT_EQ(Client(c).One("SELECT count(*) FROM t WHERE id = 'only-a-c'"), "i:0");
}

// Writes through sqlite3_blob_write into t(id, v) at key id, fixed size.
void BlobWrite(const std::string& path, const std::string& id, const std::string& bytes) {
    Client c(path);
    int64_t rowid = std::stoll(c.One("SELECT rowid FROM t WHERE id = '" + id + "'").substr(2));
    sqlite3_blob* blob = nullptr;
    ASSERT_EQ(sqlite3_blob_open(c.get(), "main", "t", "v", rowid, 1, &blob), SQLITE_OK);
    EXPECT_EQ(sqlite3_blob_write(blob, bytes.data(), static_cast<int>(bytes.size()), 0), SQLITE_OK);
    sqlite3_blob_close(blob);
}

TEST_F(ReplicaRepairTest, ARescanRecordsBlobWritesAndLeavesThePeersUnexchangedEdits) {
    Sql(a, "UPDATE t SET v = x'00000000' WHERE id IN ('p', 'q');");
    MustSync(a, b);
    BlobWrite(a, "p", "AAAA");
    BlobWrite(a, "q", "BBBB");
    Sql(b, "UPDATE t SET v = 'edit-b' WHERE id = 'q';");
    // No trigger saw the blob writes: a sync alone leaves the files different.
    MustSync(a, b);
    EXPECT_NE(Dump(a), Dump(b));
    ExchangeStats s;
    Status st = Rescan(a, b, {}, &s);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(Client(b).One("SELECT v FROM t WHERE id = 'p'"), "b:41414141");
    // b's edit made before the rescan stands.
    EXPECT_EQ(V("q"), "t:edit-b");
    EXPECT_EQ(ConflictCount(a), 0);
}

// Through the replica protocol each side compares its own file with the other's mirror: the
// near one and the far one, rebuilt or marked for a rescan.
TEST_F(ReplicaRepairTest, RebuiltAndRescannedTablesOnEitherSideOfTheProtocolTravel) {
    for (bool nearRebuilds : {true, false}) {
        SCOPED_TRACE(nearRebuilds ? "near rebuilds" : "far rebuilds");
        TempDir d;
        const std::string n = d.File("near.db"), f = d.File("far.db");
        Sql(n,
            "CREATE TABLE t(id TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('p', x'0000'),"
            "('q', x'0000'), ('r', 1);");
        MustInit(n);
        MustClone(n, f);
        const std::string& rebuilt = nearRebuilds ? n : f;
        const std::string& blobbed = nearRebuilds ? f : n;
        Sql(rebuilt, std::string(kRebuild) + "UPDATE t SET v = 'rebuilt' WHERE id = 'r';");
        BlobWrite(blobbed, "q", "QQ");
        ASSERT_TRUE(MarkFileForRescan(blobbed, {"t"}).ok());
        ExchangeStats s;
        Status st = ExchangeInProcess(n, f, true, &s);
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(n), Dump(f));
        EXPECT_EQ(ConflictRows(n, false), ConflictRows(f, false));
        // The first file to compare cannot tell the other's unseen write from its own: each
        // stands in the table or is kept as a conflict in both files.
        std::vector<ConflictRecord> records;
        ASSERT_TRUE(ListConflicts(n, &records).ok());
        for (auto [id, value] : {std::pair{"r", "rebuilt"}, std::pair{"q", "X'5151'"}}) {
            const bool kept = std::any_of(records.begin(), records.end(), [&](const auto& c) {
                return c.key == "'" + std::string(id) + "'" &&
                       c.loser.find(value) != std::string::npos;
            });
            EXPECT_TRUE(kept ||
                        Dump(n).find(value == std::string("rebuilt") ? "t:rebuilt" : "b:5151") !=
                            std::string::npos)
                << id << " lost";
        }
    }
}

TEST_F(ReplicaRepairTest, ARescanOfOneTableNamesATableThatIsNotReplicated) {
    ExchangeStats s;
    Status st = Rescan(a, b, {"nope"}, &s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(),
              a + ": no replicated table named nope (status lists the replicated tables)");
    EXPECT_TRUE(Rescan(a, b, {"t"}, &s).ok());
}

}  // namespace
}  // namespace quorvel::replication::test
