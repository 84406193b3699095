// How the engine applies what it carries: the origin's results, written with the file's own
// triggers, cascades and REPLACE clauses silent, constraints settled once a batch is in, the same
// winner whichever file starts, and nothing removed without a record in both files.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

class ReplicaApplyTest : public ::testing::TestWithParam<const char*> {
protected:
    // a is initialised from schema, b is cloned from it; both take the journal mode of the test.
    void Make(const std::string& schema) {
        Write(a, schema);
        MustInit(a);
        MustClone(a, b);
        for (const std::string& p : {a, b})
            Write(p, std::string("PRAGMA journal_mode = ") + GetParam());
    }
    void Write(const std::string& path, const std::string& sql) {
        Client cl(path);
        cl.Exec("PRAGMA foreign_keys = ON;" + sql);
    }
    std::vector<std::string> Rows(const std::string& path, const std::string& sql) {
        Client cl(path);
        return cl.Rows(sql);
    }
    // Both files hold the same rows, every constraint holds, the conflict records agree, and
    // a repeat exchange carries and records nothing.
    void ExpectSettled() {
        EXPECT_EQ(Dump(a), Dump(b));
        for (const std::string& p : {a, b}) {
            EXPECT_TRUE(Rows(p, "PRAGMA foreign_key_check").empty()) << p;
            EXPECT_EQ(Rows(p, "PRAGMA integrity_check"), std::vector<std::string>{"t:ok"}) << p;
        }
        // The same records, whole, in both files.
        EXPECT_EQ(ConflictRecords(a), ConflictRecords(b));
        int64_t before = ConflictCount(a);
        ExchangeStats again = MustSync(a, b);
        EXPECT_EQ(again.rows_to_source + again.rows_to_target + again.conflicts, 0);
        EXPECT_EQ(ConflictCount(a), before);
    }

    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
};

INSTANTIATE_TEST_SUITE_P(JournalModes, ReplicaApplyTest, ::testing::Values("delete", "wal"));

TEST_P(ReplicaApplyTest, SwappedAndReorderedUniqueValuesArriveInOneExchange) {
    Make(
        "CREATE TABLE u(id TEXT PRIMARY KEY, email TEXT UNIQUE);"
        "CREATE TABLE list(id INTEGER PRIMARY KEY, pos INTEGER NOT NULL UNIQUE, item TEXT);"
        "CREATE TABLE once(id TEXT PRIMARY KEY, v);"
        // A write-once rule: the engine's writes must not run into it.
        "CREATE TRIGGER once_ro BEFORE UPDATE ON once BEGIN SELECT RAISE(ABORT, 'write once'); "
        "END;"
        "INSERT INTO u VALUES ('x', 'x@q'), ('y', 'y@q');"
        "INSERT INTO list VALUES (1, 1, 'a'), (2, 2, 'b'), (3, 3, 'c');");
    Write(a,
          "UPDATE u SET email = 'tmp' WHERE id = 'x'; UPDATE u SET email = 'x@q' WHERE id = 'y';"
          "UPDATE u SET email = 'y@q' WHERE id = 'x';"
          "UPDATE list SET pos = pos + 10; UPDATE list SET pos = 14 - pos;"
          "INSERT INTO once VALUES ('k', 1);");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.conflicts, 0);
    EXPECT_EQ(Dump(b), Dump(a));
    EXPECT_EQ(Rows(b, "SELECT id, email FROM u ORDER BY id"),
              (std::vector<std::string>{"t:x|t:y@q", "t:y|t:x@q"}));
    EXPECT_EQ(Rows(b, "SELECT item FROM list ORDER BY pos"),
              (std::vector<std::string>{"t:c", "t:b", "t:a"}));
    ExpectSettled();
}

TEST_P(ReplicaApplyTest, AUniqueClashGoesToTheNewerChangeWhicheverFileStarts) {
    for (bool aStarts : {true, false}) {
        SCOPED_TRACE(aStarts ? "a starts" : "b starts");
        TempDir d;
        a = d.File("a.db");
        b = d.File("b.db");
        Make("CREATE TABLE u(id TEXT PRIMARY KEY, email TEXT UNIQUE ON CONFLICT REPLACE, n);");
        Write(a, "INSERT INTO u VALUES ('a1', 'same@q', 1);");
        Write(b, "INSERT INTO u VALUES ('b0', 'zero', 0);");  // b's clock runs ahead
        Write(b, "INSERT INTO u VALUES ('b1', 'same@q', 2);");
        ExchangeStats s = aStarts ? MustSync(a, b) : MustSync(b, a);
        EXPECT_EQ(s.conflicts, 1);
        EXPECT_EQ(Rows(a, "SELECT id FROM u ORDER BY id"),
                  (std::vector<std::string>{"t:b0", "t:b1"}));
        std::vector<ConflictRecord> list;
        ASSERT_TRUE(ListConflicts(a, &list).ok());
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].key, "'a1'");
        EXPECT_NE(list[0].loser.find("same@q"), std::string::npos) << list[0].loser;
        EXPECT_NE(list[0].reason.find("UNIQUE"), std::string::npos) << list[0].reason;
        ExpectSettled();
    }
}

TEST_P(ReplicaApplyTest, AChildAddedUnderAParentDeletedElsewhereIsRemovedAndKept) {
    struct Case {
        const char* name;
        const char* references;
        const char* onB;
        const char* child;  // the child's key and its row as b wrote it, as a record shows them
        const char* childRow;
    };
    const Case cases[] = {
        {"deferred key, child added", "REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED",
         "INSERT INTO ch VALUES ('new', 'parent', 'b');", "'new'", "id='new', p='parent', v='b'"},
        {"cascade, child edited", "REFERENCES p(id) ON DELETE CASCADE",
         "UPDATE ch SET v = 'edited' WHERE id = 'old';", "'old'",
         "id='old', p='parent', v='edited'"},
        {"cascade, child added", "REFERENCES p(id) ON DELETE CASCADE",
         "INSERT INTO ch VALUES ('new', 'parent', 'b');", "'new'", "id='new', p='parent', v='b'"},
        {"set null, child added", "REFERENCES p(id) ON DELETE SET NULL",
         "INSERT INTO ch VALUES ('new', 'parent', 'b');", "'new'", "id='new', p='parent', v='b'"},
    };
    for (const Case& c : cases) {
        for (bool aStarts : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (aStarts ? ", a starts" : ", b starts"));
            TempDir d;
            a = d.File("a.db");
            b = d.File("b.db");
            Make(std::string("CREATE TABLE p(id TEXT PRIMARY KEY);"
                             "CREATE TABLE ch(id TEXT PRIMARY KEY, p TEXT ") +
                 c.references +
                 ", v);"
                 "INSERT INTO p VALUES ('parent'), ('other');"
                 "INSERT INTO ch VALUES ('kept', 'other', 0);");
            if (std::string(c.onB).find("old") != std::string::npos)
                Write(a, "INSERT INTO ch VALUES ('old', 'parent', 'a');"), MustSync(a, b);
            Write(a, std::string(c.references).find("CASCADE") != std::string::npos ||
                             std::string(c.references).find("SET NULL") != std::string::npos
                         ? "DELETE FROM p WHERE id = 'parent';"
                         : "DELETE FROM ch WHERE p = 'parent'; DELETE FROM p WHERE id = 'parent';");
            Write(b, c.onB);
            ExchangeStats s = aStarts ? MustSync(a, b) : MustSync(b, a);
            EXPECT_GE(s.conflicts, 1);
            EXPECT_EQ(Rows(a, "SELECT id FROM p"), std::vector<std::string>{"t:other"});
            std::vector<ConflictRecord> list;
            ASSERT_TRUE(ListConflicts(b, &list).ok());
            // Kept whole: the child b wrote, its row as written, the replica that wrote it and
            // when.
            const std::string byB = Rows(b,
                                         "SELECT printf('%016x', v) FROM _quorvel_meta WHERE "
                                         "k = 'replica'")
                                        .at(0)
                                        .substr(2);
            int kept = 0;
            std::string shown;
            for (const ConflictRecord& r : list) {
                shown +=
                    r.table + " " + r.key + " loser " + r.loser + " by " + r.loser_replica + "\n";
                kept += r.table == "ch" && r.key == c.child && r.loser == c.childRow &&
                        r.loser_replica == byB && r.loser_time != "unknown";
            }
            EXPECT_EQ(kept, 1) << "the child's version is not kept whole:\n" << shown;
            ExpectSettled();
        }
    }
}

TEST_P(ReplicaApplyTest, AnOrphanTheOriginKeepsTravelsAsItIs) {
    // Clients that leave foreign keys off may delete a parent and keep its children: a child
    // both files held, or one written with the parent gone, arrives as it is.
    struct Case {
        const char* name;
        const char* onA;
    };
    const Case cases[] = {
        {"a child both held", "DELETE FROM p;"},
        {"a child written under a parent then deleted",
         "DELETE FROM ch; INSERT INTO ch VALUES ('child', 'parent'); DELETE FROM p;"},
        {"a child written with no parent",
         "DELETE FROM ch; DELETE FROM p; "
         "INSERT INTO ch VALUES ('child', 'parent');"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        a = d.File("a.db");
        b = d.File("b.db");
        Make(
            "CREATE TABLE p(id TEXT PRIMARY KEY);"
            "CREATE TABLE ch(id TEXT PRIMARY KEY, p TEXT REFERENCES p(id));"
            "INSERT INTO p VALUES ('parent'); INSERT INTO ch VALUES ('child', 'parent');");
        {
            Client cl(a);
            cl.Exec(c.onA);  // foreign keys are off in a plain client
        }
        ExchangeStats s = MustSync(a, b);
        EXPECT_EQ(s.conflicts, 0);
        EXPECT_EQ(Rows(b, "SELECT id FROM ch"), std::vector<std::string>{"t:child"});
        EXPECT_EQ(Dump(a), Dump(b));
        EXPECT_EQ(ConflictCount(b), 0) << ConflictRows(b);
    }
}

TEST_P(ReplicaApplyTest, WhatATriggerWroteArrivesAsItsOwnChangeAndDoesNotFireAgain) {
    Make(
        "CREATE TABLE item(id TEXT PRIMARY KEY, v);"
        "CREATE TABLE audit(id INTEGER PRIMARY KEY, what TEXT);"
        "CREATE TRIGGER item_audit AFTER INSERT ON item BEGIN "
        "INSERT INTO audit(what) VALUES ('added ' || NEW.id); END;");
    Write(a, "INSERT INTO item VALUES ('one', 1);");
    MustSync(a, b);
    EXPECT_EQ(Rows(b, "SELECT what FROM audit"), std::vector<std::string>{"t:added one"});
    ExpectSettled();
}

TEST_P(ReplicaApplyTest, AHostileTriggerInAPeerFileNeverRunsOnTheEnginesWrites) {
    Make("CREATE TABLE t(id TEXT PRIMARY KEY, v);");
    // Any write the trigger saw would never end; the limit only turns a hang into a failure.
    Write(b,
          "CREATE TRIGGER endless AFTER INSERT ON t BEGIN SELECT count(*) FROM (WITH RECURSIVE "
          "r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i FROM r); END;");
    Write(a, "INSERT INTO t VALUES ('x', 1);");
    ExchangeOptions options;
    options.time_limit_seconds = 30;
    ExchangeStats s;
    Status st = Exchange(a, b, &s, options);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(s.rows_to_target, 1);
    EXPECT_EQ(Dump(a), Dump(b));
}

TEST_P(ReplicaApplyTest, KeysThatChangeSpellingOrStorageClassTravel) {
    Make(
        "CREATE TABLE n(name TEXT COLLATE NOCASE PRIMARY KEY, v);"
        "CREATE TABLE r(name TEXT COLLATE RTRIM PRIMARY KEY, v);"
        "CREATE TABLE x(id PRIMARY KEY, v);"
        "INSERT INTO n VALUES ('alice', 1); INSERT INTO r VALUES ('bob', 1);"
        "INSERT INTO x VALUES (1, 'one');");
    Write(a,
          "UPDATE n SET name = 'Alice'; UPDATE r SET name = 'bob  ';"
          "UPDATE x SET id = 1.0;");
    MustSync(a, b);
    EXPECT_EQ(Rows(b, "SELECT name FROM n"), std::vector<std::string>{"t:Alice"});
    EXPECT_EQ(Rows(b, "SELECT name FROM r"), std::vector<std::string>{"t:bob  "});
    EXPECT_EQ(Rows(b, "SELECT id FROM x"), std::vector<std::string>{"r:1"});
    Write(a, "UPDATE x SET id = '1';");
    MustSync(b, a);
    EXPECT_EQ(Rows(b, "SELECT id FROM x"), std::vector<std::string>{"t:1"});
    ExpectSettled();
}

// A load of rows in key order with a few keys written again in the middle, and keys written in
// no order with some written twice (once in another spelling): each key arrives with its last
// write, whether the batch goes in a few statements or row by row.
TEST_P(ReplicaApplyTest, EachKeyOfALoadArrivesWithItsLastWrite) {
    Make(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
        "CREATE TABLE n(k TEXT COLLATE NOCASE PRIMARY KEY, v);"
        "CREATE TABLE p(id TEXT PRIMARY KEY, v);"
        "CREATE TABLE c(id INTEGER PRIMARY KEY, p TEXT REFERENCES p(id), v);");
    Write(a,
          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1500) "
          "INSERT INTO t SELECT i, 'first' FROM s;"
          "UPDATE t SET v = 'again' WHERE id = 10; DELETE FROM t WHERE id = 20;"
          "WITH RECURSIVE s(i) AS (SELECT 1501 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
          "INSERT INTO t SELECT i, 'first' FROM s;"
          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 400) "
          "INSERT INTO n SELECT 'k' || ((i * 7919) % 400), i FROM s;"
          "UPDATE n SET k = 'K5', v = 'late' WHERE k = 'k5'; UPDATE n SET v = 'later' WHERE "
          "k = 'k399'; DELETE FROM n WHERE k = 'k7';"
          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
          "INSERT INTO p SELECT 'p' || ((i * 37) % 300), i FROM s;"
          "INSERT INTO c SELECT rowid, id, 0 FROM p; UPDATE p SET v = 'late' WHERE id = 'p1';");
    MustSync(a, b);
    EXPECT_EQ(Rows(b, "SELECT count(*), min(id), max(id) FROM t"),
              std::vector<std::string>{"i:2999|i:1|i:3000"});
    EXPECT_EQ(Rows(b, "SELECT v FROM t WHERE id IN (10, 20, 11) ORDER BY id"),
              (std::vector<std::string>{"t:again", "t:first"}));
    EXPECT_EQ(Rows(b, "SELECT k, v FROM n WHERE k IN ('k5', 'k399', 'k7') ORDER BY k"),
              (std::vector<std::string>{"t:k399|t:later", "t:K5|t:late"}));
    EXPECT_EQ(Rows(b, "SELECT count(*) FROM n"), std::vector<std::string>{"i:399"});
    EXPECT_EQ(Rows(b, "SELECT v FROM p WHERE id = 'p1'"), std::vector<std::string>{"t:late"});
    ExpectSettled();
    // In a set of two nothing is left to record once both hold everything.
    for (const std::string& path : {a, b})
        for (const char* clock : {"_quorvel_c1", "_quorvel_c2", "_quorvel_c3", "_quorvel_c4"})
            EXPECT_EQ(Rows(path, std::string("SELECT count(*) FROM ") + clock),
                      std::vector<std::string>{"i:0"})
                << path << " " << clock;
}

// With a third replica known, the versions of a load keep their clock rows until that replica
// holds them too, and reach it through the second.
TEST_P(ReplicaApplyTest, ALoadReachesAThirdReplicaThroughTheSecond) {
    Make("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    const std::string c = dir.File("c.db");
    MustClone(a, c);
    Write(c, std::string("PRAGMA journal_mode = ") + GetParam());
    Write(a,
          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000) "
          "INSERT INTO t SELECT i, 'from a' FROM s; UPDATE t SET v = 'again' WHERE id = 3;");
    MustSync(a, b);
    EXPECT_EQ(Rows(a, "SELECT count(*) FROM _quorvel_c1"), std::vector<std::string>{"i:1000"});
    MustSync(b, c);
    EXPECT_EQ(Dump(c), Dump(a));
    EXPECT_EQ(Rows(c, "SELECT v FROM t WHERE id = 3"), std::vector<std::string>{"t:again"});
    ExchangeStats last = MustSync(a, c);
    EXPECT_EQ(last.rows_to_source + last.rows_to_target + last.conflicts, 0);
    MustSync(a, b);
    EXPECT_EQ(Rows(a, "SELECT count(*) FROM _quorvel_c1"), std::vector<std::string>{"i:0"});
    ExpectSettled();
}

TEST_P(ReplicaApplyTest, ATableRebuiltTheUsualWayKeepsTravelling) {
    Make(
        "CREATE TABLE t(id TEXT PRIMARY KEY, v);"
        "INSERT INTO t VALUES ('same', 1), ('edited', 1), ('dropped', 1);");
    // Rebuilding the table drops its triggers; the edits made meanwhile go untracked.
    Write(a,
          "CREATE TABLE t_new(id TEXT PRIMARY KEY, v); INSERT INTO t_new SELECT * FROM t;"
          "DROP TABLE t; ALTER TABLE t_new RENAME TO t;"
          "UPDATE t SET v = 2 WHERE id = 'edited'; DELETE FROM t WHERE id = 'dropped';"
          "INSERT INTO t VALUES ('added', 1);");
    Write(b, "INSERT INTO t VALUES ('from-b', 1);");
    MustSync(a, b);
    EXPECT_EQ(
        Rows(b, "SELECT id, v FROM t ORDER BY id"),
        (std::vector<std::string>{"t:added|i:1", "t:edited|i:2", "t:from-b|i:1", "t:same|i:1"}));
    // Tracking is back: later local edits travel as usual.
    Write(a, "UPDATE t SET v = 3 WHERE id = 'same';");
    MustSync(a, b);
    EXPECT_EQ(Rows(b, "SELECT v FROM t WHERE id = 'same'"), std::vector<std::string>{"i:3"});
    ExpectSettled();
}

// Two UNIQUE columns, each clashing with another row of the incoming batch: the row a refused
// change leaves in place may no longer fit once the rest is in. It goes too, kept whole.
TEST_P(ReplicaApplyTest, ARowThatNoLongerFitsItsUniqueValuesAfterABatchIsKeptAsAConflict) {
    const std::string schema =
        "CREATE TABLE ig(k TEXT PRIMARY KEY, tag TEXT NOT NULL, e TEXT UNIQUE, f INT UNIQUE);";
    MustInit(a);
    MustClone(a, b);
    for (const std::string& p : {a, b}) {
        Write(p, schema);
        MustInit(p);
        Write(p, std::string("PRAGMA journal_mode = ") + GetParam());
    }
    Write(a,
          "INSERT INTO ig VALUES ('g0', 'a0', 'e0', -1), ('g1', 'a1', 'e1', 1), "
          "('g2', 'a2', 'e2', -2), ('g3', 'a3', 'e3', 3);");
    Write(b, "INSERT INTO ig VALUES ('g5', 'b1', 'e3', 1), ('g3', 'b2', 'e2', 4);");
    ExchangeStats s;
    Status st = Exchange(b, a, &s);
    ASSERT_TRUE(st.ok()) << st.message();
    std::vector<ConflictRecord> records;
    ASSERT_TRUE(ListConflicts(a, &records).ok());
    const std::string table = Dump(a);
    for (const char* tag : {"a0", "a1", "a2", "a3", "b1", "b2"}) {
        const bool kept = std::any_of(records.begin(), records.end(), [&](const auto& c) {
            return c.loser.find(std::string("tag='") + tag + "'") != std::string::npos;
        });
        EXPECT_TRUE(kept || table.find(std::string("t:") + tag + "|") != std::string::npos)
            << tag << " lost";
    }
    ExpectSettled();
}

TEST_P(ReplicaApplyTest, RowsACheckOfOneFileRefusesAreUndoneAndTheRestOfTheBatchArrives) {
    // The same table in both files, but only b carries the CHECK.
    MustInit(a);
    MustClone(a, b);
    Write(a, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);");
    Write(b, "CREATE TABLE t(id INTEGER PRIMARY KEY, v CHECK (v < 100));");
    for (const std::string& p : {a, b}) {
        MustInit(p);
        Write(p, std::string("PRAGMA journal_mode = ") + GetParam());
    }
    Write(a, "INSERT INTO t VALUES (1, 10), (2, 20);");
    MustSync(a, b);
    // One batch: a new row and an update b refuses, between rows it takes.
    Write(a,
          "INSERT INTO t VALUES (3, 500), (4, 40), (5, 50); UPDATE t SET v = 700 WHERE id = 2;"
          "UPDATE t SET v = 11 WHERE id = 1;");
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.conflicts, 2);
    const std::vector<std::string> expected{"i:1|i:11", "i:2|i:20", "i:4|i:40", "i:5|i:50"};
    EXPECT_EQ(Rows(b, "SELECT id, v FROM t ORDER BY id"), expected);
    EXPECT_EQ(Rows(a, "SELECT id, v FROM t ORDER BY id"), expected);
    EXPECT_EQ(ConflictCount(a), 2);
    EXPECT_EQ(ConflictCount(b), 2);
    ExpectSettled();
}

TEST_P(ReplicaApplyTest, AnExchangeThatRunsPastItsTimeLimitStopsWithNothingChanged) {
    // A CHECK the file carries that takes long for every row the engine writes (it reads the
    // row, so SQLite cannot evaluate it once for a whole statement).
    Make(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v CHECK (length(hex(zeroblob(10000000 + v))) > "
        "0));");
    Write(a,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
          "INSERT INTO t SELECT i, i FROM n;");
    std::string before = ReadBytes(b);
    ExchangeOptions options;
    options.time_limit_seconds = 1;
    Status st = Exchange(a, b, nullptr, options);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("time limit"), std::string::npos) << st.message();
    EXPECT_TRUE(st.code() == StatusCode::kTimedOut || st.code() == StatusCode::kPartlyCommitted)
        << st.message();
    if (std::string(GetParam()) == "delete") {
        EXPECT_EQ(ReadBytes(b), before);
    }
}

TEST(ReplicaWalExchangeTest, ALockTakenBetweenTheCommitsSaysWhatWasCommitted) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    {
        Client c(a);
        c.Exec("CREATE TABLE t(id TEXT PRIMARY KEY, v);");
    }
    MustInit(a);
    MustClone(a, b);
    for (const std::string& p : {a, b}) Client(p).Exec("PRAGMA journal_mode = wal");
    Client(a).Exec("INSERT INTO t VALUES ('from-a', 1);");
    Client(b).Exec("INSERT INTO t VALUES ('from-b', 1);");
    std::unique_ptr<Client> holder;
    ExchangeOptions options;
    options.after_commit = [&](const std::string& path) {
        if (path == a && !holder) {
            holder = std::make_unique<Client>(b);
            sqlite3_busy_timeout(holder->get(), 0);
            holder->Exec("BEGIN IMMEDIATE");
        }
    };
    Status st;
    {
        ShortBusyTimeout timeout(std::chrono::milliseconds(100));
        st = Exchange(a, b, nullptr, options);
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().find("nothing was changed"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find(a + " already took part of the exchange"), std::string::npos)
        << st.message();
    EXPECT_EQ(st.code(), StatusCode::kPartlyCommitted);
    const std::vector<std::string>& committed = st.committedOn();
    EXPECT_NE(std::find(committed.begin(), committed.end(), a), committed.end());
    holder->Exec("ROLLBACK");
    holder.reset();
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(Client(b).Rows("SELECT id FROM t ORDER BY id"),
              (std::vector<std::string>{"t:from-a", "t:from-b"}));
}

// Records an interrupted exchange still owed its peer are paid to that peer, however many other
// replicas the file meets in between.
TEST(ReplicaWalExchangeTest, RecordsOwedToAPeerReachItAfterExchangesWithOthers) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db");
    Client(a).Exec("CREATE TABLE t(id TEXT PRIMARY KEY, v);");
    MustInit(a);
    MustClone(a, b);
    MustClone(a, c);
    for (const std::string& p : {a, b, c}) Client(p).Exec("PRAGMA journal_mode = wal");
    Client(a).Exec("INSERT INTO t VALUES ('k', 'a');");
    Client(b).Exec("INSERT INTO t VALUES ('k', 'b');");
    // a keeps the clash's record in its first commit; then b is locked, and the exchange stops
    // with the record still owed to b.
    std::unique_ptr<Client> holder;
    ExchangeOptions options;
    options.after_commit = [&](const std::string& path) {
        if (path == a && !holder) {
            holder = std::make_unique<Client>(b);
            sqlite3_busy_timeout(holder->get(), 0);
            holder->Exec("BEGIN IMMEDIATE");
        }
    };
    Status st;
    {
        ShortBusyTimeout timeout(std::chrono::milliseconds(100));
        st = Exchange(a, b, nullptr, options);
    }
    ASSERT_FALSE(st.ok());
    holder->Exec("ROLLBACK");
    holder.reset();
    ASSERT_EQ(ConflictCount(a), 1);
    MustSync(a, c);
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(ConflictCount(b), 1) << "b never got the record it was owed";
    EXPECT_EQ(ConflictRecords(a), ConflictRecords(b));
}

TEST(ReplicaExchangeMessageTest, ADamagedTargetIsNamed) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Client(a).Exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT i, randomblob(100) FROM n;");
    MustInit(a);
    MustClone(a, b);
    MustSync(a, b);
    Client(a).Exec("UPDATE t SET v = 1 WHERE id = 1500;");
    // Garble the page headers of b's table below its root.
    int64_t root =
        std::stoll(Client(b).One("SELECT rootpage FROM sqlite_schema WHERE name = 't'").substr(2));
    int64_t pages = std::stoll(Client(b).One("PRAGMA page_count").substr(2));
    {
        std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
        const std::string junk(8, '\x7f');
        for (int64_t p = root + 1; p <= pages; ++p) {
            f.seekp((p - 1) * 4096);
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
    }
    Status st = Exchange(a, b, nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind(b + ": ", 0), 0u) << st.message();
}

}  // namespace
}  // namespace quorvel::replication::test
