// Two-way exchanges between replicas: what travels, how conflicts are settled, and what the
// engine must not lose or invent.
#include <chrono>
#include <thread>

#include "TestUtil.h"
#include "platform/engine/SqliteEngine.h"

namespace quorvel::replication::test {
namespace {

class ReplicaExchangeTest : public ::testing::Test {
protected:
    // a is initialised from schema (and rows), then b (and c) are cloned from it.
    void Make(const std::string& schema, int replicas = 2) {
        {
            Client c(a);
            c.Exec(schema);
        }
        MustInit(a);
        if (replicas >= 2) MustClone(a, b);
        if (replicas >= 3) MustClone(a, c);
    }
    void Write(const std::string& path, const std::string& sql) {
        Client cl(path);
        cl.Exec(sql);
    }

    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db");
};

TEST_F(ReplicaExchangeTest, ValuesKeepTheirStorageClassNullsAndLargeBlobs) {
    Make(
        "CREATE TABLE v(id TEXT PRIMARY KEY, x, y BLOB, z REAL);"
        "CREATE TABLE w(a INT, b TEXT, c, PRIMARY KEY(a, b)) WITHOUT ROWID;");
    Write(a,
          "INSERT INTO v VALUES ('int', 1, NULL, 1), ('real', 1.0, x'', 2.5), ('text', '1', "
          "'1', NULL), ('blob', x'31', zeroblob(3), -0.5), ('big', randomblob(1500000), NULL, "
          "1e300), ('null', NULL, NULL, NULL);"
          "INSERT INTO w VALUES (1, 'a', 1), (1, 'b', 1.0), (2, 'a', '1'), (-9223372036854775808, "
          "'', x'00');");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.rows_to_target, 10);
    EXPECT_EQ(s.rows_to_source, 0);
    EXPECT_EQ(Dump(a), Dump(b));
    Client cb(b);
    EXPECT_EQ(cb.One("SELECT typeof(x) || typeof(y) || typeof(z) FROM v WHERE id = 'int'"),
              "t:integernullreal");
    EXPECT_EQ(cb.One("SELECT typeof(x) FROM v WHERE id = 'real'"), "t:real");
    EXPECT_EQ(cb.One("SELECT typeof(x), typeof(y) FROM v WHERE id = 'text'"), "t:text|t:text");
    EXPECT_EQ(cb.One("SELECT typeof(x), length(x) FROM v WHERE id = 'big'"), "t:blob|i:1500000");
}

TEST_F(ReplicaExchangeTest, ChangesOnBothSidesMeetAndLaterExchangesCarryNothing) {
    Make(
        "CREATE TABLE t(id TEXT PRIMARY KEY, n INT); INSERT INTO t VALUES ('a', 1), ('b', 2), "
        "('c', 3);");
    Write(a, "UPDATE t SET n = 10 WHERE id = 'a'; DELETE FROM t WHERE id = 'b';");
    Write(b, "UPDATE t SET n = 30 WHERE id = 'c'; INSERT INTO t VALUES ('d', 4);");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.rows_to_target, 2);
    EXPECT_EQ(s.rows_to_source, 2);
    EXPECT_EQ(s.conflicts, 0);
    EXPECT_EQ(Dump(a), "[t]\nt:a|i:10\nt:c|i:30\nt:d|i:4\n");
    EXPECT_EQ(Dump(b), Dump(a));
    // The engine's own writes are not local edits: nothing travels back.
    ExchangeStats again = MustSync(b, a);
    EXPECT_EQ(again.rows_to_target + again.rows_to_source, 0);
    ReplicaStatus st;
    ASSERT_TRUE(GetStatus(b, &st).ok());
    EXPECT_EQ(st.unexchanged_local_changes, 0);
    ASSERT_EQ(st.peers.size(), 1u);
    EXPECT_EQ(st.peers[0].missing, 0);
}

TEST_F(ReplicaExchangeTest, ChangesTravelOnThroughThirdReplicasAndAreNotCarriedTwice) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY, n INT);", 3);
    Write(a, "INSERT INTO t VALUES ('from-a', 1);");
    MustSync(a, b);
    ExchangeStats bc = MustSync(b, c);
    EXPECT_EQ(bc.rows_to_target, 1);
    EXPECT_EQ(Dump(c), Dump(a));
    ExchangeStats ca = MustSync(c, a);
    EXPECT_EQ(ca.rows_to_target + ca.rows_to_source, 0);
}

TEST_F(ReplicaExchangeTest, DeleteThenReinsertOfTheSameKeyConverges) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY, n INT); INSERT INTO t VALUES ('k', 1);");
    Write(a, "DELETE FROM t WHERE id = 'k'; INSERT INTO t VALUES ('k', 2);");
    MustSync(a, b);
    EXPECT_EQ(Dump(b), "[t]\nt:k|i:2\n");
    Write(b, "DELETE FROM t WHERE id = 'k';");
    MustSync(a, b);
    Write(a, "INSERT INTO t VALUES ('k', 3);");
    MustSync(b, a);
    EXPECT_EQ(Dump(b), "[t]\nt:k|i:3\n");
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(ConflictCount(a), 0);
}

struct ConflictCase {
    const char* name;
    const char* onA;
    const char* onB;
    const char* aAsLoser;  // how a's version reads in the conflicts table when it loses
    const char* bAsLoser;
};

// Each case changes the same row on both sides before they meet.
const ConflictCase kConflicts[] = {
    {"update/update", "UPDATE t SET n = 'A' WHERE id = 1", "UPDATE t SET n = 'B' WHERE id = 1",
     "id=1, n='A'", "id=1, n='B'"},
    {"update/delete", "UPDATE t SET n = 'A' WHERE id = 1", "DELETE FROM t WHERE id = 1",
     "id=1, n='A'", "(deleted)"},
    {"delete/update", "DELETE FROM t WHERE id = 1", "UPDATE t SET n = 'B' WHERE id = 1",
     "(deleted)", "id=1, n='B'"},
    {"insert/insert", "INSERT INTO t VALUES (7, 'A')", "INSERT INTO t VALUES (7, 'B')",
     "id=7, n='A'", "id=7, n='B'"},
    {"rowid collision", "INSERT INTO t(n) VALUES ('A')", "INSERT INTO t(n) VALUES ('B')",
     "id=2, n='A'", "id=2, n='B'"},
};

TEST_F(ReplicaExchangeTest, ConcurrentChangesKeepOneVersionAndTheLoserInBothFiles) {
    for (const ConflictCase& cc : kConflicts) {
        SCOPED_TRACE(cc.name);
        TempDir d;
        std::string x = d.File("x.db"), y = d.File("y.db");
        {
            Client cl(x);
            cl.Exec(
                "CREATE TABLE t(id INTEGER PRIMARY KEY, n TEXT); INSERT INTO t VALUES (1, 'o');");
        }
        MustInit(x);
        MustClone(x, y);
        Write(x, cc.onA);
        Write(y, cc.onB);
        ExchangeStats s = MustSync(x, y);
        EXPECT_EQ(s.conflicts, 1);
        EXPECT_EQ(Dump(x), Dump(y));
        std::vector<ConflictRecord> cx, cy;
        ASSERT_TRUE(ListConflicts(x, &cx).ok());
        ASSERT_TRUE(ListConflicts(y, &cy).ok());
        ASSERT_EQ(cx.size(), 1u);
        ASSERT_EQ(cy.size(), 1u);
        EXPECT_EQ(cx[0].loser, cy[0].loser);
        EXPECT_EQ(cx[0].winner, cy[0].winner);
        EXPECT_NE(cx[0].winner_replica, cx[0].loser_replica);
        // Whatever is in the table is the winner; the other written version is the loser.
        // The winner is the replica whose version is in the table; the other one is kept whole.
        Client cl(x);
        std::string aId = cl.One(
                                "SELECT printf('%016llx', v) FROM _quorvel_meta WHERE k = "
                                "'replica'")
                              .substr(2);
        bool aWon = cx[0].winner_replica == aId;
        EXPECT_EQ(cx[0].loser, aWon ? cc.bAsLoser : cc.aAsLoser);
        EXPECT_EQ(cx[0].winner, aWon ? cc.aAsLoser : cc.bAsLoser);
        std::string dump = Dump(x);
        bool deletionWon = cx[0].winner == "(deleted)";
        EXPECT_EQ(dump.find(aWon ? "t:A" : "t:B") != std::string::npos, !deletionWon) << dump;
        // Both inserts of a rowid collision survive: one in the table, one kept.
        EXPECT_EQ(dump.find(aWon ? "t:B" : "t:A"), std::string::npos) << dump;
        ExchangeStats again = MustSync(y, x);
        EXPECT_EQ(again.rows_to_source + again.rows_to_target + again.conflicts, 0);
    }
}

TEST_F(ReplicaExchangeTest, TheWinnerDoesNotDependOnWhoStartsOrTheOrderOfMeetings) {
    Make("CREATE TABLE t(id INTEGER PRIMARY KEY, n TEXT); INSERT INTO t VALUES (1, 'o');", 3);
    Write(a, "UPDATE t SET n = 'A' WHERE id = 1");
    Write(b, "UPDATE t SET n = 'B' WHERE id = 1; UPDATE t SET n = 'BB' WHERE id = 1");
    Write(c, "UPDATE t SET n = 'C' WHERE id = 1");
    // Two copies of the same three replicas meet in different orders.
    TempDir d2;
    std::string a2 = d2.File("a.db"), b2 = d2.File("b.db"), c2 = d2.File("c.db");
    std::filesystem::copy_file(a, a2);
    std::filesystem::copy_file(b, b2);
    std::filesystem::copy_file(c, c2);
    MustSync(a, b);
    MustSync(b, c);
    MustSync(c, a);
    MustSync(c2, b2);
    MustSync(a2, c2);
    MustSync(b2, a2);
    for (const std::string& p : {a, b, c, a2, b2, c2}) EXPECT_EQ(Dump(p), Dump(a)) << p;
}

// The replica id of the file at path, as a number.
uint64_t ReplicaIdOf(const std::string& path) {
    return std::stoull(
        Client(path).One("SELECT v FROM _quorvel_meta WHERE k = 'replica'").substr(2));
}

TEST_F(ReplicaExchangeTest, EqualVersionsGoToTheHigherReplicaIdWhicheverFileStarts) {
    Make("CREATE TABLE t(id INTEGER PRIMARY KEY, n TEXT); INSERT INTO t VALUES (1, 'o');");
    // A fresh clone starts at its source's clock: one write on each side gives both the same
    // logical version.
    Write(a, "UPDATE t SET n = 'A' WHERE id = 1");
    Write(b, "UPDATE t SET n = 'B' WHERE id = 1");
    const std::string expected = ReplicaIdOf(a) > ReplicaIdOf(b) ? "t:A" : "t:B";
    for (bool aStarts : {true, false}) {
        SCOPED_TRACE(aStarts ? "a starts" : "b starts");
        TempDir d;
        const std::string x = d.File("a.db"), y = d.File("b.db");
        std::filesystem::copy_file(a, x);
        std::filesystem::copy_file(b, y);
        ExchangeStats s = aStarts ? MustSync(x, y) : MustSync(y, x);
        EXPECT_EQ(s.conflicts, 1);
        for (const std::string& p : {x, y}) {
            Client c(p);
            EXPECT_EQ(c.One("SELECT n FROM t WHERE id = 1"), expected) << p;
            // The clash was one of equal versions, decided by the replica ids alone.
            EXPECT_EQ(c.One("SELECT winner_ver = loser_ver AND winner_origin > loser_origin FROM "
                            "_quorvel_conflicts"),
                      "i:1")
                << p;
        }
    }
}

TEST_F(ReplicaExchangeTest, ACommitThatFailsMakesTheExchangeFailWithNothingChanged) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY, n);");
    Write(a, "INSERT INTO t VALUES ('a', 1);");
    Write(b, "INSERT INTO t VALUES ('b', 1);");
    const std::string beforeA = Dump(a), beforeB = Dump(b);
    // A reader of b lets the exchange write but not commit: in rollback-journal mode the commit
    // needs b to itself.
    Client reader(b);
    reader.Exec("BEGIN; SELECT count(*) FROM t;");
    Status st;
    {
        ShortBusyTimeout timeout(std::chrono::milliseconds(200));
        st = Exchange(a, b, nullptr);
    }
    EXPECT_FALSE(st.ok()) << "an exchange whose commit failed reported success";
    EXPECT_NE(st.message().find("lock"), std::string::npos) << st.message();
    reader.Exec("COMMIT");
    EXPECT_EQ(Dump(a), beforeA);
    EXPECT_EQ(Dump(b), beforeB);
    EXPECT_EQ(IntegrityOf(a), "t:ok");
    EXPECT_EQ(IntegrityOf(b), "t:ok");
    MustSync(a, b);
    EXPECT_EQ(Dump(a), "[t]\nt:a|i:1\nt:b|i:1\n");
    EXPECT_EQ(Dump(b), Dump(a));
}

TEST_F(ReplicaExchangeTest, AParentDeletedAfterItsChildArrivedIsNoConflictWithIt) {
    struct Case {
        const char* name;
        const char* remove;  // how a deletes the parent
        const char* rows;    // what both files hold afterwards
    };
    const Case cases[] = {
        {"keys on, the child goes with it",
         "PRAGMA foreign_keys = ON; DELETE FROM p WHERE id = 'parent';", "[ch]\n[p]\n"},
        // A client that leaves foreign keys off keeps the child: so does every replica.
        {"keys off, the child stays", "DELETE FROM p WHERE id = 'parent';",
         "[ch]\nt:child|t:parent\n[p]\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir d0;
        a = d0.File("a.db");
        b = d0.File("b.db");
        c = d0.File("c.db");
        // A third replica that never meets the others keeps the child's clock row in place.
        Make(
            "CREATE TABLE p(id TEXT PRIMARY KEY);"
            "CREATE TABLE ch(id TEXT PRIMARY KEY, p TEXT REFERENCES p(id) ON DELETE CASCADE);"
            "INSERT INTO p VALUES ('parent');",
            3);
        // The child is b's last change: a has seen exactly that version of b when it deletes
        // the parent, so the deletion is not concurrent with the child.
        Write(b, "INSERT INTO ch VALUES ('child', 'parent');");
        MustSync(b, a);
        Write(a, k.remove);
        for (bool aStarts : {true, false}) {
            SCOPED_TRACE(aStarts ? "a starts" : "b starts");
            TempDir d;
            const std::string x = d.File("a.db"), y = d.File("b.db");
            std::filesystem::copy_file(a, x);
            std::filesystem::copy_file(b, y);
            ExchangeStats s = aStarts ? MustSync(x, y) : MustSync(y, x);
            EXPECT_EQ(s.conflicts, 0);
            for (const std::string& p : {x, y}) {
                EXPECT_EQ(Dump(p), k.rows) << p;
                EXPECT_EQ(ConflictCount(p), 0) << p << ":\n" << ConflictRows(p);
            }
        }
    }
}

// The write a client makes with the replica's tracking triggers out of the way, as a program
// that bypasses them would: the engine does not see it as a change.
void WriteUntracked(const std::string& path, const std::string& table, const std::string& sql) {
    Client c(path);
    const std::vector<std::string> triggers = c.Rows(
        "SELECT sql FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = '" + table + "'");
    const std::vector<std::string> names = c.Rows(
        "SELECT name FROM sqlite_schema WHERE type = 'trigger' AND tbl_name = '" + table + "'");
    for (const std::string& n : names) c.Exec("DROP TRIGGER \"" + n.substr(2) + "\"");
    c.Exec(sql);
    for (const std::string& t : triggers) c.Exec(t.substr(2));
}

TEST_F(ReplicaExchangeTest, AnExchangeThatLeavesASettledRowDifferentInTheTwoFilesFails) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY, u TEXT UNIQUE);");
    for (const std::string& p : {a, b}) Write(p, "PRAGMA journal_mode = wal");
    // A UNIQUE clash the exchange settles.
    Write(a, "INSERT INTO t VALUES ('a1', 'same');");
    Write(b, "INSERT INTO t VALUES ('b1', 'same');");
    // After each of b's file-by-file commits in a WAL exchange but the first (which only makes
    // b's own changes versions), b's rows at both keys are changed behind the engine's back.
    ExchangeOptions options;
    int commits = 0, changed = 0;
    options.after_commit = [&](const std::string& path) {
        if (path != b || ++commits == 1) return;
        const std::string n = std::to_string(++changed);
        WriteUntracked(b, "t",
                       "DELETE FROM t; INSERT INTO t VALUES ('a1', 'not a''s " + n +
                           "'), ('b1', 'not b''s " + n + "')");
    };
    Status st = Exchange(a, b, nullptr, options);
    ASSERT_GT(changed, 0) << "b was never committed";
    EXPECT_FALSE(st.ok()) << "the exchange found nothing wrong";
    EXPECT_NE(st.message().find("different in table t"), std::string::npos) << st.message();
}

TEST_F(ReplicaExchangeTest, RowsReplaceRemovesThroughUniqueConstraintsTravelAsDeletes) {
    Make(
        "CREATE TABLE u(id INTEGER PRIMARY KEY, email TEXT UNIQUE);"
        "INSERT INTO u VALUES (1, 'x@q'), (2, 'y@q');");
    // REPLACE removes row 1 to make room; no delete trigger fires for it.
    Write(a, "INSERT OR REPLACE INTO u VALUES (3, 'x@q');");
    MustSync(a, b);
    EXPECT_EQ(Dump(b), "[u]\ni:2|t:y@q\ni:3|t:x@q\n");
    Write(b, "UPDATE OR REPLACE u SET email = 'x@q' WHERE id = 2;");
    MustSync(b, a);
    EXPECT_EQ(Dump(a), "[u]\ni:2|t:x@q\n");
    EXPECT_EQ(Dump(b), Dump(a));
}

TEST_F(ReplicaExchangeTest, AChangeAUniqueConstraintRefusesIsKeptAsAConflictAndUndoneEverywhere) {
    Make("CREATE TABLE u(id TEXT PRIMARY KEY, email TEXT UNIQUE);");
    Write(a, "INSERT INTO u VALUES ('a1', 'same@q');");
    Write(b, "INSERT INTO u VALUES ('b1', 'same@q');");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.conflicts, 1);
    EXPECT_EQ(Dump(a), Dump(b));
    Client ca(a);
    EXPECT_EQ(ca.One("SELECT count(*) FROM u"), "i:1");
    std::vector<ConflictRecord> list;
    ASSERT_TRUE(ListConflicts(b, &list).ok());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].reason.find("UNIQUE"), std::string::npos) << list[0].reason;
    EXPECT_EQ(ConflictCount(a), 1);
    // Later exchanges are not blocked.
    Write(a, "INSERT INTO u VALUES ('a2', 'other@q');");
    ExchangeStats later = MustSync(b, a);
    EXPECT_EQ(later.rows_to_source, 1);
    EXPECT_EQ(later.conflicts, 0);
    EXPECT_EQ(Dump(a), Dump(b));
}

TEST_F(ReplicaExchangeTest, AChangeAForeignKeyRefusesIsKeptAsAConflict) {
    Make(
        "CREATE TABLE p(id TEXT PRIMARY KEY);"
        "CREATE TABLE ch(id TEXT PRIMARY KEY, p TEXT REFERENCES p(id));"
        "INSERT INTO p VALUES ('parent');");
    Write(a, "DELETE FROM p;");
    Write(b, "INSERT INTO ch VALUES ('child', 'parent');");
    ExchangeStats s = MustSync(a, b);
    EXPECT_GE(s.conflicts, 1);
    EXPECT_EQ(Dump(a), Dump(b));
    Client ca(a);
    EXPECT_EQ(ca.Rows("PRAGMA foreign_key_check").size(), 0u);
    Client cb(b);
    EXPECT_EQ(cb.Rows("PRAGMA foreign_key_check").size(), 0u);
    ExchangeStats again = MustSync(a, b);
    EXPECT_EQ(again.rows_to_source + again.rows_to_target, 0);
}

TEST_F(ReplicaExchangeTest, TombstonesGoOnlyOnceEveryKnownReplicaHoldsThem) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY); INSERT INTO t VALUES ('x'), ('y');", 3);
    auto tombstones = [](const std::string& p) {
        Client cl(p);
        return cl.One("SELECT count(*) FROM _quorvel_c1 WHERE del = 1");
    };
    Write(a, "DELETE FROM t WHERE id = 'x';");
    MustSync(a, b);
    // c has not seen the delete: neither a nor b may forget it.
    EXPECT_EQ(tombstones(a), "i:1");
    EXPECT_EQ(tombstones(b), "i:1");
    MustSync(b, c);
    MustSync(c, a);
    MustSync(a, b);
    MustSync(b, c);
    for (const std::string& p : {a, b, c}) EXPECT_EQ(tombstones(p), "i:0") << p;
    EXPECT_EQ(Dump(c), "[t]\nt:y\n");
    // A replica that missed nothing still agrees after more changes.
    Write(c, "INSERT INTO t VALUES ('x');");
    MustSync(c, a);
    EXPECT_EQ(Dump(a), Dump(c));
}

TEST_F(ReplicaExchangeTest, WalReplicasExchangeAndKeepTheirJournalMode) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY, n); INSERT INTO t VALUES ('a', 1);");
    Write(b, "PRAGMA journal_mode = WAL; UPDATE t SET n = 2;");
    Write(a, "INSERT INTO t VALUES ('b', 1);");
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
    Client ca(a), cb(b);
    EXPECT_EQ(ca.One("PRAGMA journal_mode"), "t:delete");
    EXPECT_EQ(cb.One("PRAGMA journal_mode"), "t:wal");
}

// A clone is the source's committed state as a replica of its own, in the source's journal mode,
// whether that state is all in the file (rollback journal) or partly in the WAL, and whatever
// plain clients wrote since the last exchange.
TEST_F(ReplicaExchangeTest, CloneCopiesTheCommittedStateInEitherJournalMode) {
    for (const char* mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        TempDir d;
        std::string src = d.File("src.db"), copy = d.File("copy.db"), peer = d.File("peer.db");
        {
            Client cl(src);
            cl.Exec(std::string("PRAGMA journal_mode = ") + mode +
                    "; CREATE TABLE t(id TEXT PRIMARY KEY, v);"
                    "INSERT INTO t VALUES ('old', randomblob(5000));");
        }
        MustInit(src);
        MustClone(src, peer);
        // Kept open so a WAL is not checkpointed away: the newest commits live only there.
        Client user(src);
        user.Exec(
            "UPDATE t SET v = 'changed' WHERE id = 'old';"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
            "INSERT INTO t SELECT 'n' || i, randomblob(i) FROM s;");
        // In WAL mode a reader holding a snapshot goes on (a rollback journal makes the
        // source's commit wait for readers instead).
        bool wal = std::string(mode) == "wal";
        if (wal) user.Exec("BEGIN; SELECT count(*) FROM t;");
        std::string id;
        Status st = Clone(src, copy, &id);
        ASSERT_TRUE(st.ok()) << st.message();
        if (wal) user.Exec("COMMIT");
        EXPECT_FALSE(std::filesystem::exists(copy + ".quorvel-partial"));

        Client cc(copy);
        EXPECT_EQ(cc.One("PRAGMA integrity_check"), "t:ok");
        EXPECT_EQ(cc.One("PRAGMA journal_mode"), std::string("t:") + mode);
        EXPECT_EQ(cc.One("SELECT printf('%016llx', v) FROM _quorvel_meta WHERE k = 'replica'"),
                  "t:" + id);
        EXPECT_EQ(cc.One("SELECT count(*) FROM _quorvel_conflicts"), "i:0");
        EXPECT_EQ(Dump(copy), Dump(src));
        EXPECT_EQ(user.One("SELECT count(*) FROM t"), "i:301");
        // The source's changes became versions the copy already holds: nothing moves between
        // them, and the copy's own changes reach the source's other peers.
        ExchangeStats quiet = MustSync(src, copy);
        EXPECT_EQ(quiet.rows_to_source + quiet.rows_to_target, 0);
        cc.Exec("DELETE FROM t WHERE id = 'n7'; INSERT INTO t VALUES ('from copy', 1);");
        MustSync(copy, src);
        MustSync(src, peer);
        EXPECT_EQ(Dump(peer), Dump(copy));
        EXPECT_EQ(ConflictCount(peer), 0);
    }
}

TEST_F(ReplicaExchangeTest, ALockedReplicaMakesTheExchangeFailAfterABoundedWaitWithNothingChanged) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY, n);");
    Write(a, "INSERT INTO t VALUES ('a', 1);");
    std::string beforeA = ReadBytes(a), beforeB = ReadBytes(b);
    Client holder(b);
    holder.Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('held', 1);");
    constexpr std::chrono::milliseconds kWait(200);
    std::chrono::steady_clock::duration waited;
    Status st;
    {
        ShortBusyTimeout timeout(kWait);
        auto start = std::chrono::steady_clock::now();
        ExchangeStats s;
        st = Exchange(a, b, &s);
        waited = std::chrono::steady_clock::now() - start;
    }
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("lock"), std::string::npos) << st.message();
    // It waited for the lock, and for the busy timeout only.
    EXPECT_GE(waited, kWait / 2);
    EXPECT_LT(waited, std::chrono::seconds(4));
    EXPECT_EQ(ReadBytes(a), beforeA);
    EXPECT_EQ(ReadBytes(b), beforeB);
    holder.Exec("COMMIT");
    // The change written while the exchange waited is carried by the next one.
    MustSync(a, b);
    EXPECT_EQ(Dump(a), "[t]\nt:a|i:1\nt:held|i:1\n");
}

// An exchange with nothing to carry only reads: both files keep their bytes and modification
// times, it needs no write lock, and the change that comes next is carried as ever.
TEST_F(ReplicaExchangeTest, AnExchangeWithNothingToCarryWritesNeitherFile) {
    struct Case {
        const char* mode;       // b's journal mode
        const char* lastWrite;  // the change that settles before the quiet exchange
    };
    for (const Case& k : {Case{"delete", "UPDATE t SET n = 2 WHERE id = 'a';"},
                          Case{"delete", "DELETE FROM t WHERE id = 'b';"},
                          Case{"wal", "INSERT INTO t VALUES ('c', 3);"}}) {
        SCOPED_TRACE(std::string(k.mode) + ": " + k.lastWrite);
        TempDir d;
        std::string x = d.File("x.db"), y = d.File("y.db");
        {
            Client cl(x);
            cl.Exec(
                "CREATE TABLE t(id TEXT PRIMARY KEY, n); INSERT INTO t VALUES ('a', 1), ('b', 1);");
        }
        MustInit(x);
        MustClone(x, y);
        {
            Client cy(y);
            cy.Exec(std::string("PRAGMA journal_mode = ") + k.mode);
            Client cx(x);
            cx.Exec(k.lastWrite);
        }
        // Until both files know the other holds everything (and tombstones are cleaned up),
        // an exchange still has bookkeeping to write; it settles within a few.
        for (int i = 0; i < 3; ++i) MustSync(x, y);

        auto mtime = [](const std::string& p) {
            struct stat info {};
            EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
            return std::pair(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        };
        std::string bytesX = ReadBytes(x), bytesY = ReadBytes(y);
        auto timeX = mtime(x), timeY = mtime(y), folderTime = mtime(d.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ExchangeStats quiet = MustSync(x, y);
        EXPECT_EQ(quiet.rows_to_source + quiet.rows_to_target + quiet.conflicts, 0);
        // With rollback journals not even a super-journal comes and goes in the folder (a WAL
        // file's readers make its -wal and -shm files there).
        if (std::string(k.mode) == "delete") {
            EXPECT_EQ(mtime(d.path()), folderTime);
        }

        // A writer holding y's write lock does not hold up an exchange that has nothing to write.
        Client holder(y);
        holder.Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('held', 1);");
        quiet = MustSync(y, x);
        EXPECT_EQ(quiet.rows_to_source + quiet.rows_to_target + quiet.conflicts, 0);
        holder.Exec("ROLLBACK");
        EXPECT_TRUE(ReadBytes(x) == bytesX);
        EXPECT_TRUE(ReadBytes(y) == bytesY);
        EXPECT_EQ(mtime(x), timeX);
        EXPECT_EQ(mtime(y), timeY);

        // The next change on either side is carried right away.
        Write(y, "UPDATE t SET n = 9 WHERE id = 'a';");
        ExchangeStats s = MustSync(x, y);
        EXPECT_EQ(s.rows_to_source, 1);
        Write(x, "INSERT INTO t VALUES ('d', 4);");
        s = MustSync(x, y);
        EXPECT_EQ(s.rows_to_target, 1);
        EXPECT_EQ(Dump(x), Dump(y));
        Client cy(y);
        EXPECT_EQ(cy.One("SELECT n FROM t WHERE id = 'a'"), "i:9");
    }
}

TEST_F(ReplicaExchangeTest, InitReportsWhatIsReplicatedAndPicksUpNewTables) {
    {
        Client cl(a);
        cl.Exec(
            "CREATE TABLE keyed(id TEXT PRIMARY KEY); CREATE TABLE loose(x);"
            "CREATE TABLE counter(id INTEGER PRIMARY KEY, n); INSERT INTO keyed VALUES ('k');");
    }
    InitReport r;
    ASSERT_TRUE(Init(a, &r).ok());
    EXPECT_TRUE(r.created_set);
    std::map<std::string, TableReport> byName;
    for (const TableReport& t : r.tables) byName[t.name] = t;
    EXPECT_TRUE(byName["keyed"].replicated);
    EXPECT_FALSE(byName["loose"].replicated);
    EXPECT_EQ(byName["loose"].note, "no PRIMARY KEY");
    EXPECT_TRUE(byName["counter"].replicated);
    EXPECT_NE(byName["counter"].note.find("INTEGER PRIMARY KEY"), std::string::npos);
    MustClone(a, b);
    Write(a,
          "CREATE TABLE later(id TEXT PRIMARY KEY, v); INSERT INTO later VALUES ('l', 1);"
          "ALTER TABLE keyed ADD COLUMN extra;");
    InitReport again;
    ASSERT_TRUE(Init(a, &again).ok());
    EXPECT_FALSE(again.created_set);
    EXPECT_EQ(again.set_id, r.set_id);
    // An added column keeps the table's tracking (and its version history).
    EXPECT_EQ(again.newly_tracked, std::vector<std::string>({"later"}));
    EXPECT_EQ(again.changed_columns, std::vector<std::string>{"keyed"});
    EXPECT_EQ(again.columns_added, std::vector<std::string>{"keyed"});
    // Until b has the same tables, the exchange refuses and names a table.
    Status st = Exchange(a, b, nullptr);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("keyed"), std::string::npos) << st.message();
    Write(b, "CREATE TABLE later(id TEXT PRIMARY KEY, v); ALTER TABLE keyed ADD COLUMN extra;");
    InitReport onB;
    ASSERT_TRUE(Init(b, &onB).ok());
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
}

TEST_F(ReplicaExchangeTest, TheDBEngineAdapterRunsOnlyTheTwoWayExchange) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY);");
    Write(a, "INSERT INTO t VALUES ('x');");
    std::unique_ptr<DBEngine> engine = MakeSqliteEngine();
    ASSERT_NE(engine->Workspaces(0), nullptr);
    EXPECT_EQ(engine->Workspaces(1), nullptr);
    std::unique_ptr<Database> db;
    Client plain(dir.File("plain.db"));
    plain.Exec("CREATE TABLE z(x)");
    EXPECT_FALSE(engine->Workspaces(0)->OpenDatabase(dir.File("plain.db"), &db).ok());
    EXPECT_EQ(db, nullptr);
    ASSERT_TRUE(engine->Workspaces(0)->OpenDatabase(a, &db).ok());
    std::string beforeA = ReadBytes(a), beforeB = ReadBytes(b);
    for (int type : {0, 1, 2, 3, 5, -1}) {
        Status st = db->Synchronize(b, type);
        EXPECT_FALSE(st.ok()) << type;
    }
    EXPECT_EQ(ReadBytes(a), beforeA);
    EXPECT_EQ(ReadBytes(b), beforeB);
    Status st = db->Synchronize(b, kTwoWayExchange);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Dump(b), "[t]\nt:x\n");
    EXPECT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace quorvel::replication::test
