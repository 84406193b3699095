// Settling conflicts by hand (restore, dismiss) and forgetting replicas, through exchanges in both
// journal modes; and the progress the long calls report.
#include <regex>

#include "TestUtil.h"
#include "replication/Replica.h"

namespace quorvel::replication::test {
namespace {

struct Pair {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
};

// a and b (a clone of a) in the journal mode given, each holding a concurrent update of n1 and
// a delete against an update of n2: two conflicts kept in both.
void MakeConflicts(Pair& p, const std::string& mode) {
    {
        Client c(p.a);
        c.Exec(
            "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT UNIQUE);"
            "INSERT INTO notes VALUES ('n1', 'first'), ('n2', 'second')");
    }
    MustInit(p.a);
    MustClone(p.a, p.b);
    for (const std::string& f : {p.a, p.b}) Client(f).Exec("PRAGMA journal_mode = " + mode);
    Client(p.a).Exec(
        "UPDATE notes SET body = 'from a' WHERE id = 'n1'; DELETE FROM notes WHERE "
        "id = 'n2'");
    Client(p.b).Exec(
        "UPDATE notes SET body = 'from b' WHERE id = 'n1'; UPDATE notes SET body = "
        "'kept' WHERE id = 'n2'");
    ExchangeStats s = MustSync(p.a, p.b);
    ASSERT_EQ(s.conflicts, 2);
}

std::vector<ConflictRecord> Listed(const std::string& path) {
    std::vector<ConflictRecord> out;
    Status st = ListConflicts(path, &out);
    EXPECT_TRUE(st.ok()) << st.message();
    return out;
}

const ConflictRecord* ByKey(const std::vector<ConflictRecord>& list, const std::string& key) {
    for (const ConflictRecord& c : list)
        if (c.key == key) return &c;
    return nullptr;
}

TEST(ResolveTest, IdsAreShortAndTheSameInBothFiles) {
    Pair p;
    MakeConflicts(p, "delete");
    const std::vector<ConflictRecord> la = Listed(p.a), lb = Listed(p.b);
    ASSERT_EQ(la.size(), 2u);
    ASSERT_EQ(lb.size(), 2u);
    for (const ConflictRecord& c : la) {
        EXPECT_TRUE(std::regex_match(c.id, std::regex("[0-9a-f]{12}"))) << c.id;
        const ConflictRecord* other = ByKey(lb, c.key);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(other->id, c.id);
    }
    EXPECT_NE(la[0].id, la[1].id);
}

struct Case {
    const char* name;
    const char* mode;
    const char* action;  // restore, dismiss, dismiss-all
    bool onTarget;       // resolved in b rather than a
};

class ResolutionTravels : public ::testing::TestWithParam<Case> {};

// A resolution made in either file reaches the other at the next exchange, one way; the
// exchange after that finds nothing to carry and writes neither file.
TEST_P(ResolutionTravels, ToTheOtherFileAndThenRestsIdle) {
    const Case& k = GetParam();
    Pair p;
    MakeConflicts(p, k.mode);
    const std::string& here = k.onTarget ? p.b : p.a;
    const std::string& there = k.onTarget ? p.a : p.b;
    const std::vector<ConflictRecord> listed = Listed(here);
    const ConflictRecord* n1 = ByKey(listed, "'n1'");
    ASSERT_NE(n1, nullptr);
    const std::string id = n1->id, loser = n1->loser, winner = n1->winner;
    ResolveReport r;
    Status st = k.action == std::string("restore")   ? RestoreConflict(here, id.substr(0, 6), &r)
                : k.action == std::string("dismiss") ? DismissConflict(here, id, &r)
                                                     : DismissAllConflicts(here, &r);
    ASSERT_TRUE(st.ok()) << st.message();
    const std::string expectHow = k.action == std::string("restore") ? "restored" : "dismissed";
    const int64_t resolvedCount = k.action == std::string("dismiss-all") ? 2 : 1;
    // A restore keeps the row it replaced (the winner) as a new unresolved record, owed to the
    // replica that wrote it.
    const bool restore = k.action == std::string("restore");
    EXPECT_EQ(r.kept_id.empty(), !restore) << r.kept_id;

    for (const ConflictRecord& c : Listed(there)) EXPECT_EQ(c.resolution, "") << c.id;
    ExchangeStats s = MustSync(p.a, p.b);
    EXPECT_EQ(s.conflicts, 0);  // a restored version wins as any newer change does
    EXPECT_EQ(Dump(p.a), Dump(p.b));
    for (const std::string& f : {p.a, p.b}) {
        int64_t resolved = 0;
        for (const ConflictRecord& c : Listed(f)) {
            if (c.resolution.empty()) continue;
            ++resolved;
            if (c.id == id) {
                EXPECT_EQ(c.resolution, expectHow) << f;
            }
        }
        EXPECT_EQ(resolved, resolvedCount) << f;
        EXPECT_EQ(ConflictCount(f), restore ? 3 : 2) << f;
        if (!restore) continue;
        bool kept = false;
        for (const ConflictRecord& c : Listed(f)) {
            if (c.id != r.kept_id) continue;
            kept = true;
            EXPECT_EQ(c.resolution, "") << f;
            EXPECT_EQ(c.loser, winner) << f;
            EXPECT_EQ(c.winner, loser) << f;
            EXPECT_EQ(c.reason, "replaced by restoring conflict " + id) << f;
        }
        EXPECT_TRUE(kept) << f << " keeps the replaced row as conflict " << r.kept_id;
    }
    if (k.action == std::string("restore")) {
        // The lost version is the row now, in both files.
        const std::string body = loser.find("from a") != std::string::npos ? "from a" : "from b";
        EXPECT_EQ(Client(p.a).One("SELECT body FROM notes WHERE id = 'n1'"), "t:" + body);
    }

    // A WAL-mode exchange commits file by file, so the source learns only at the next one that
    // the target holds the source's new version (the restored row).
    if (k.mode == std::string("wal")) MustSync(p.a, p.b);
    // An exchange that finds nothing to carry runs no round and writes neither file.
    EXPECT_EQ(MustSync(p.b, p.a).rounds, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, ResolutionTravels,
    ::testing::Values(Case{"RestoreInSource", "delete", "restore", false},
                      Case{"RestoreInTarget", "delete", "restore", true},
                      Case{"DismissInTarget", "delete", "dismiss", true},
                      Case{"DismissAllInSource", "delete", "dismiss-all", false},
                      Case{"RestoreInSourceWal", "wal", "restore", false},
                      Case{"RestoreInTargetWal", "wal", "restore", true},
                      Case{"DismissInSourceWal", "wal", "dismiss", false},
                      Case{"DismissAllInTargetWal", "wal", "dismiss-all", true}),
    [](const auto& info) { return std::string(info.param.name); });

std::string IdOf(const std::string& path) {
    ReplicaStatus s;
    EXPECT_TRUE(GetStatus(path, &s).ok());
    return s.replica_id;
}

TEST(ResolveTest, RestoringADeletedLoserDeletesTheRowEverywhere) {
    Pair p;
    Client(p.a).Exec(
        "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT); INSERT INTO notes "
        "VALUES ('n2', 'second')");
    MustInit(p.a);
    MustClone(p.a, p.b);
    // Between versions of one clock value the higher replica id wins: the delete is made on the
    // lower one, so that it loses.
    const bool aLower = IdOf(p.a) < IdOf(p.b);
    Client(aLower ? p.a : p.b).Exec("DELETE FROM notes WHERE id = 'n2'");
    Client(aLower ? p.b : p.a).Exec("UPDATE notes SET body = 'kept' WHERE id = 'n2'");
    MustSync(p.a, p.b);
    const std::vector<ConflictRecord> listed = Listed(p.a);
    const ConflictRecord* n2 = ByKey(listed, "'n2'");
    ASSERT_NE(n2, nullptr);
    ASSERT_EQ(n2->loser, "(deleted)");
    ResolveReport r;
    Status st = RestoreConflict(p.a, n2->id, &r);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_TRUE(r.deleted);
    MustSync(p.a, p.b);
    for (const std::string& f : {p.a, p.b}) {
        EXPECT_EQ(Client(f).One("SELECT count(*) FROM notes WHERE id = 'n2'"), "i:0") << f;
        // The row the deletion removed is kept, unresolved, in both files.
        const ConflictRecord* kept = nullptr;
        const std::vector<ConflictRecord> now = Listed(f);
        for (const ConflictRecord& c : now)
            if (c.id == r.kept_id) kept = &c;
        ASSERT_NE(kept, nullptr) << f << " keeps " << r.kept_id;
        EXPECT_EQ(kept->winner, "(deleted)");
        EXPECT_EQ(kept->loser, "id='n2', body='kept'");
        EXPECT_EQ(kept->resolution, "");
    }
}

// A restored child whose parent was deleted since is refused, immediate or deferred foreign
// key alike, with the restore's own message, and nothing changes.
TEST(ResolveTest, ARestoredChildWithoutItsParentIsRefusedAndChangesNothing) {
    for (const char* when : {"", " DEFERRABLE INITIALLY DEFERRED"}) {
        SCOPED_TRACE(*when ? "deferred" : "immediate");
        Pair p;
        Client(p.a).Exec(
            "CREATE TABLE parent(id TEXT PRIMARY KEY); CREATE TABLE child(id TEXT PRIMARY KEY, "
            "pid TEXT REFERENCES parent(id)" +
            std::string(when) +
            ", v); INSERT INTO parent VALUES ('p'), ('q'); INSERT INTO child VALUES ('c', 'p', "
            "0)");
        MustInit(p.a);
        MustClone(p.a, p.b);
        Client(p.a).Exec("UPDATE child SET v = 'a' WHERE id = 'c'");
        Client(p.b).Exec("UPDATE child SET v = 'b' WHERE id = 'c'");
        MustSync(p.a, p.b);
        const std::vector<ConflictRecord> listed = Listed(p.a);
        ASSERT_EQ(listed.size(), 1u);
        // The child moves to the other parent and the first one goes, so the lost version's
        // parent is gone.
        Client(p.a).Exec(
            "PRAGMA foreign_keys = ON; UPDATE child SET pid = 'q' WHERE id = 'c'; DELETE FROM "
            "parent WHERE id = 'p'");
        const std::string before = Dump(p.a), records = ConflictRows(p.a);
        ResolveReport r;
        Status st = RestoreConflict(p.a, listed[0].id, &r);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.message().find("cannot restore conflict " + listed[0].id +
                                    ": FOREIGN KEY constraint failed; nothing was changed"),
                  std::string::npos)
            << st.message();
        EXPECT_EQ(Dump(p.a), before);
        EXPECT_EQ(ConflictRows(p.a), records);
        EXPECT_EQ(Listed(p.a)[0].resolution, "");
    }
}

// What a restore replaces is kept as a new unresolved record, whatever the row became since the
// conflict; a restore that replaces no row (the key was deleted since, or already holds the lost
// version) keeps nothing new.
TEST(ResolveTest, ARestoreKeepsTheRowItReplacesWhateverItBecameAndNothingElse) {
    struct Case {
        const char* name;
        const char* since;  // run in the restoring file after the conflict (%s: the lost body)
        bool kept;
        const char* keptBody;  // the kept record's loser body; empty: the record's winner's
    } cases[] = {
        {"untouched", "", true, ""},
        {"edited since", "UPDATE notes SET body = 'edited later' WHERE id = 'n1'", true,
         "edited later"},
        {"deleted since", "DELETE FROM notes WHERE id = 'n1'", false, ""},
        {"holds the lost version", "UPDATE notes SET body = '%s' WHERE id = 'n1'", false, ""},
    };
    for (const Case& k : cases) {
        for (bool onTarget : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (onTarget ? " in the target" : " in the source"));
            Pair p;
            MakeConflicts(p, "delete");
            const std::string& here = onTarget ? p.b : p.a;
            const std::vector<ConflictRecord> listed = Listed(here);
            const ConflictRecord* n1 = ByKey(listed, "'n1'");
            ASSERT_NE(n1, nullptr);
            const std::string id = n1->id, winner = n1->winner;
            const std::string lost =
                n1->loser.find("from a") != std::string::npos ? "from a" : "from b";
            std::string since = k.since;
            if (const size_t at = since.find("%s"); at != std::string::npos)
                since.replace(at, 2, lost);
            if (!since.empty()) Client(here).Exec(since);
            const int64_t before = ConflictCount(here);
            ResolveReport r;
            Status st = RestoreConflict(here, id, &r);
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(!r.kept_id.empty(), k.kept) << r.kept_id;
            EXPECT_EQ(ConflictCount(here), before + (k.kept ? 1 : 0));
            MustSync(p.a, p.b);
            EXPECT_EQ(Dump(p.a), Dump(p.b));
            EXPECT_EQ(Client(p.a).One("SELECT body FROM notes WHERE id = 'n1'"), "t:" + lost);
            if (!k.kept) continue;
            const std::string keptLoser =
                *k.keptBody ? "id='n1', body='" + std::string(k.keptBody) + "'" : winner;
            for (const std::string& f : {p.a, p.b}) {
                int found = 0;
                for (const ConflictRecord& c : Listed(f)) {
                    if (c.id != r.kept_id) continue;
                    ++found;
                    EXPECT_EQ(c.loser, keptLoser) << f;
                    EXPECT_EQ(c.winner, "id='n1', body='" + lost + "'") << f;
                    EXPECT_EQ(c.resolution, "") << f;
                    EXPECT_EQ(c.reason, "replaced by restoring conflict " + id) << f;
                }
                EXPECT_EQ(found, 1) << f;
            }
            // The kept record is itself a conflict like any other: restoring it brings back
            // the row it holds, everywhere.
            const std::string keptId = r.kept_id;
            st = RestoreConflict(here, keptId, &r);
            ASSERT_TRUE(st.ok()) << st.message();
            MustSync(p.a, p.b);
            EXPECT_EQ(Dump(p.a), Dump(p.b));
            EXPECT_EQ(
                "id='n1', body=" +
                    Client(p.b).One("SELECT quote(body) FROM notes WHERE id = 'n1'").substr(2),
                keptLoser);
        }
    }
}

TEST(ResolveTest, RefusalsNameTheirCauseAndChangeNothing) {
    Pair p;
    MakeConflicts(p, "delete");
    const std::vector<ConflictRecord> listed = Listed(p.a);
    const ConflictRecord* n1 = ByKey(listed, "'n1'");
    ASSERT_NE(n1, nullptr);
    const std::string id = n1->id;
    // A row now holds the lost version's UNIQUE value: the restore would clash with it.
    const std::string lostBody =
        n1->loser.find("from a") != std::string::npos ? "from a" : "from b";
    Client(p.a).Exec("INSERT INTO notes VALUES ('n3', '" + lostBody + "')");
    struct Refusal {
        const char* name;
        std::function<Status(ResolveReport*)> call;
        ResolveFailure failure;
        const char* words;
        StatusCode code;
        StatusChanges changes;
    } refusals[] = {
        {"unknown id", [&](ResolveReport* r) { return DismissConflict(p.a, "abcd00000000", r); },
         ResolveFailure::kUnknownId, "no conflict with id", StatusCode::kUnknownId,
         StatusChanges::kUnstated},
        {"no id at all", [&](ResolveReport* r) { return DismissConflict(p.a, "n1", r); },
         ResolveFailure::kUnknownId, "is not a conflict id", StatusCode::kUnknownId,
         StatusChanges::kUnstated},
        {"constraint", [&](ResolveReport* r) { return RestoreConflict(p.a, id, r); },
         ResolveFailure::kNone, "UNIQUE constraint failed", StatusCode::kOther,
         StatusChanges::kNothing},
        {"not a replica", [&](ResolveReport* r) { return DismissAllConflicts(p.dir.File("x"), r); },
         ResolveFailure::kNone, "no such file", StatusCode::kNotFound, StatusChanges::kUnstated},
    };
    const std::string before = Dump(p.a), records = ConflictRows(p.a);
    for (const Refusal& x : refusals) {
        SCOPED_TRACE(x.name);
        ResolveReport r;
        Status st = x.call(&r);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.message().find(x.words), std::string::npos) << st.message();
        EXPECT_EQ(st.message().find('\n'), std::string::npos);
        EXPECT_EQ(r.failure, x.failure);
        EXPECT_EQ(st.code(), x.code);
        EXPECT_EQ(st.changes(), x.changes);
        EXPECT_EQ(Dump(p.a), before);
        EXPECT_EQ(ConflictRows(p.a), records);
    }
    ResolveReport r;
    ASSERT_TRUE(DismissConflict(p.a, id, &r).ok());
    Status again = RestoreConflict(p.a, id, &r);
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(r.failure, ResolveFailure::kAlreadyResolved);
    EXPECT_EQ(again.code(), StatusCode::kAlreadyDone);
    EXPECT_NE(again.message().find("already resolved (dismissed by"), std::string::npos)
        << again.message();
}

// A file made before conflicts could be resolved lists its records as unresolved, and gains
// what resolving needs at its next exchange or resolution.
TEST(ResolveTest, AFileWithoutResolutionColumnsIsUpgraded) {
    Pair p;
    MakeConflicts(p, "delete");
    Client(p.b).Exec(
        "DROP INDEX _quorvel_conflicts_resolved; DROP TABLE _quorvel_forgotten; "
        "ALTER TABLE _quorvel_conflicts DROP COLUMN resolved; ALTER TABLE _quorvel_conflicts "
        "DROP COLUMN resolved_by; ALTER TABLE _quorvel_conflicts DROP COLUMN resolution; "
        "ALTER TABLE _quorvel_conflicts DROP COLUMN resolved_seq");
    EXPECT_EQ(Listed(p.b).size(), 2u);
    ResolveReport r;
    ASSERT_TRUE(DismissAllConflicts(p.a, &r).ok());
    EXPECT_EQ(r.count, 2);
    MustSync(p.a, p.b);
    for (const ConflictRecord& c : Listed(p.b)) EXPECT_EQ(c.resolution, "dismissed");
}

// A file of the first format, without resolution columns and unable to owe records, restores a
// conflict all the same: the replaced row is kept in it, and the restored row travels.
TEST(ResolveTest, AFileOfTheFirstFormatRestoresAndKeepsTheReplacedRow) {
    Pair p;
    MakeConflicts(p, "delete");
    MakeFirstFormat(p.a);
    // b as a file upgraded from the format before at the same point: its histories start there.
    Client(p.b).Exec(
        "DELETE FROM _quorvel_meta WHERE k LIKE 'history:%' OR k LIKE 'dropped:%';"
        "UPDATE _quorvel_meta SET v = 2 WHERE k = 'format'");
    Client(p.a).Exec(
        "DROP INDEX _quorvel_conflicts_resolved; ALTER TABLE _quorvel_conflicts DROP COLUMN "
        "resolved; ALTER TABLE _quorvel_conflicts DROP COLUMN resolved_by; ALTER TABLE "
        "_quorvel_conflicts DROP COLUMN resolution; ALTER TABLE _quorvel_conflicts DROP COLUMN "
        "resolved_seq");
    const ConflictRecord* n1 = nullptr;
    const std::vector<ConflictRecord> listed = Listed(p.a);
    n1 = ByKey(listed, "'n1'");
    ASSERT_NE(n1, nullptr);
    ResolveReport r;
    Status st = RestoreConflict(p.a, n1->id, &r);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_FALSE(r.kept_id.empty());
    bool kept = false;
    for (const ConflictRecord& c : Listed(p.a))
        if (c.id == r.kept_id) kept = c.loser == n1->winner && c.resolution.empty();
    EXPECT_TRUE(kept);
    MustSync(p.a, p.b);
    EXPECT_EQ(Dump(p.a), Dump(p.b));
}

class ForgetInMode : public ::testing::TestWithParam<const char*> {};

// a forgets c, a lost replica: the tombstones c held back go, the forgetting reaches b, and c's
// exchanges are refused by both, with nothing changed.
TEST_P(ForgetInMode, LetsTombstonesGoTravelsAndRefusesTheReplicaWhenItReturns) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db");
    Client(a).Exec(
        "CREATE TABLE t(k TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('x', 1), ('y', 2)");
    MustInit(a);
    MustClone(a, b);
    MustClone(a, c);
    for (const std::string& f : {a, b, c})
        Client(f).Exec(std::string("PRAGMA journal_mode = ") + GetParam());
    MustSync(a, b);
    Client(a).Exec("DELETE FROM t WHERE k = 'x'");
    MustSync(a, b);
    const std::string tombstones = "SELECT count(*) FROM _quorvel_c1 WHERE del = 1";
    EXPECT_EQ(Client(a).One(tombstones), "i:1") << "c holds the tombstone's collection back";

    const std::string cid = IdOf(c);
    ForgetReport fr;
    Status st = ForgetReplica(a, cid, &fr);
    ASSERT_TRUE(st.ok()) << st.message();
    MustSync(a, b);
    EXPECT_EQ(Client(a).One(tombstones), "i:0");
    EXPECT_EQ(Client(b).One(tombstones), "i:0");
    ReplicaStatus sb;
    ASSERT_TRUE(GetStatus(b, &sb).ok());
    for (const PeerLag& peer : sb.peers) EXPECT_NE(peer.replica_id, cid);

    Client(c).Exec("UPDATE t SET v = 3 WHERE k = 'y'");
    for (const std::string& other : {a, b}) {
        const std::string beforeO = Dump(other) + ConflictRows(other),
                          beforeC = Dump(c) + ConflictRows(c);
        ExchangeStats s;
        Status refused = Exchange(c, other, &s);
        ASSERT_FALSE(refused.ok()) << other;
        EXPECT_NE(refused.message().find("was forgotten by replica " + IdOf(a)), std::string::npos)
            << refused.message();
        EXPECT_NE(refused.message().find(a), std::string::npos) << "names the file that forgot";
        EXPECT_TRUE(Dump(other) + ConflictRows(other) == beforeO) << other;
        EXPECT_TRUE(Dump(c) + ConflictRows(c) == beforeC);
    }
    EXPECT_EQ(Client(a).One("SELECT count(*) FROM t WHERE k = 'x'"), "i:0");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ForgetInMode, ::testing::Values("delete", "wal"));

TEST(ForgetTest, RefusesItsOwnIdAnUnknownOneAndOneForgottenAlready) {
    Pair p;
    Client(p.a).Exec("CREATE TABLE t(k TEXT PRIMARY KEY)");
    MustInit(p.a);
    MustClone(p.a, p.b);
    ForgetReport r;
    ASSERT_TRUE(ForgetReplica(p.a, IdOf(p.b), &r).ok());
    struct Refusal {
        std::string id;
        ResolveFailure failure;
        const char* words;
        StatusCode code;
    } refusals[] = {
        {IdOf(p.a), ResolveFailure::kNone, "this replica's own id", StatusCode::kRefused},
        {"0123456789abcdef", ResolveFailure::kUnknownId, "no replica 0123456789abcdef is known",
         StatusCode::kUnknownId},
        {"12", ResolveFailure::kUnknownId, "is not a replica id", StatusCode::kUnknownId},
        {IdOf(p.b), ResolveFailure::kAlreadyResolved, "already forgotten",
         StatusCode::kAlreadyDone},
    };
    for (const Refusal& x : refusals) {
        SCOPED_TRACE(x.id);
        Status st = ForgetReplica(p.a, x.id, &r);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.message().find(x.words), std::string::npos) << st.message();
        EXPECT_EQ(r.failure, x.failure);
        EXPECT_EQ(st.code(), x.code);
    }
}

TEST(ProgressTest, LongCallsReportRowsDoneOfTotal) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    // A table tracked in a set that already exists: its rows are recorded as changes.
    Client(a).Exec("CREATE TABLE first(k INTEGER PRIMARY KEY)");
    MustInit(a);
    Client(a).Exec(
        "CREATE TABLE t(k INTEGER PRIMARY KEY, v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
        "SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO t SELECT i, i FROM n");
    std::map<std::string, Progress> last;  // per phase, the last report
    ProgressCallback watch = [&](const Progress& p) {
        EXPECT_LE(p.done, p.total) << p.phase;
        last[p.phase] = p;
    };
    InitReport ir;
    ASSERT_TRUE(Init(a, &ir, watch).ok());
    EXPECT_EQ(last["tracking t"].done, 5000);
    EXPECT_EQ(last["tracking t"].total, 5000);
    EXPECT_EQ(last["recording changes to t"].done, 5000);
    std::string id;
    ASSERT_TRUE(Clone(a, b, &id, watch).ok());
    EXPECT_EQ(last["copying"].unit, "bytes");
    EXPECT_EQ(last["copying"].done, static_cast<int64_t>(ReadBytes(a).size()));
    Client(a).Exec("UPDATE t SET v = v + 1 WHERE k <= 3000");
    last.clear();
    ExchangeOptions options;
    options.progress = watch;
    ExchangeStats s;
    ASSERT_TRUE(Exchange(b, a, &s, options).ok());
    EXPECT_EQ(s.rows_to_source, 3000);
    EXPECT_EQ(last["exchanging rows"].done, 3000);
    EXPECT_EQ(last["exchanging rows"].total, 3000);
}

}  // namespace
}  // namespace quorvel::replication::test
