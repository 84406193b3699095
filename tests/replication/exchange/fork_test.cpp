// Files whose history of one replica's versions went two ways: a replica restored from an older
// copy and then changed, a file copied by hand and used as a replica (directly, and through a
// replica that never saw the original's later versions). Each exchange that meets such a fork
// refuses with one line naming the file and the reissue command; after that command every edit
// of both ways is in both files.
#include <filesystem>
#include <sstream>

#include "ChannelPair.h"
#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

// Local exchanges, and exchanges with the second file on the far side of the replica protocol.
class ForkTest : public ::testing::TestWithParam<bool> {
protected:
    Status Sync(const std::string& x, const std::string& y) {
        ExchangeStats s;
        return GetParam() ? ExchangeInProcess(x, y, true, &s) : Exchange(x, y, &s);
    }
    void MustSyncBoth(const std::string& x, const std::string& y) {
        Status st = Sync(x, y);
        ASSERT_TRUE(st.ok()) << st.message();
        ASSERT_EQ(Dump(x), Dump(y));
    }
    // Expects the exchange of x and y to refuse, naming `named` and the reissue command for
    // it, and runs that command.
    void RefusedThenReissue(const std::string& x, const std::string& y, const std::string& named) {
        Status st = Sync(x, y);
        ASSERT_FALSE(st.ok()) << "the exchange of " << x << " and " << y << " passed";
        const std::string& m = st.message();
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        const std::string cmd = "quorvel-replica reissue ";
        const size_t at = m.rfind(cmd);
        ASSERT_NE(at, std::string::npos) << m;
        std::istringstream words(m.substr(at + cmd.size()));
        std::string path, id, after;
        words >> path >> id >> after;
        if (path.rfind("far:", 0) == 0) path = path.substr(4);
        EXPECT_EQ(path, named) << m;
        EXPECT_NE(m.find(named), std::string::npos) << m;
        ReissueReport r;
        Status rs = ReissueVersions(path, id, after, &r);
        ASSERT_TRUE(rs.ok()) << rs.message();
        EXPECT_GT(r.versions, 0);
    }
    // Exchanges every pair of files, in order, until a whole pass passes and every file holds
    // the same rows; each refusal's reissue command is run (it must name one of the pair).
    // Returns the number of refusals.
    int SettleAll(const std::vector<std::string>& files) {
        int refusals = 0;
        for (int pass = 0; pass < 8; ++pass) {
            bool clean = true;
            for (size_t i = 0; i < files.size(); ++i)
                for (size_t j = i + 1; j < files.size(); ++j) {
                    Status st = Sync(files[i], files[j]);
                    if (st.ok()) continue;
                    clean = false;
                    ++refusals;
                    const std::string named = Reissue(st.message());
                    EXPECT_TRUE(named == files[i] || named == files[j]) << st.message();
                    if (::testing::Test::HasFailure()) return refusals;
                }
            bool same = true;
            for (const std::string& f : files) same = same && Dump(f) == Dump(files[0]);
            if (clean && same) return refusals;
        }
        ADD_FAILURE() << "the files did not settle";
        return refusals;
    }
    // Runs the reissue command a refusal names; returns the file it names.
    static std::string Reissue(const std::string& m) {
        const std::string cmd = "quorvel-replica reissue ";
        const size_t at = m.rfind(cmd);
        if (at == std::string::npos) {
            ADD_FAILURE() << m;
            return "";
        }
        std::istringstream words(m.substr(at + cmd.size()));
        std::string path, id, after;
        words >> path >> id >> after;
        if (path.rfind("far:", 0) == 0) path = path.substr(4);
        ReissueReport r;
        Status rs = ReissueVersions(path, id, after, &r);
        EXPECT_TRUE(rs.ok()) << rs.message();
        return path;
    }
    static void Copy(const std::string& from, const std::string& to) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    }
    void SetUpSet(const std::vector<std::string>& clones) {
        Client(a_).Exec(
            "CREATE TABLE t(id TEXT PRIMARY KEY, v);"
            "INSERT INTO t VALUES ('x', 1), ('y', 1), ('z', 1);");
        MustInit(a_);
        for (const std::string& c : clones) MustClone(a_, c);
    }
    TempDir dir_;
    std::string a_ = dir_.File("a.db"), b_ = dir_.File("b.db"), c_ = dir_.File("c.db"),
                d_ = dir_.File("d.db"), backup_ = dir_.File("backup.db");
};

TEST_P(ForkTest, AReplicaRestoredFromAnOlderCopyAndChangedIsRefusedUntilItReissues) {
    SetUpSet({b_});
    MustSyncBoth(a_, b_);
    Copy(a_, backup_);
    // After the copy was taken: a's edit reaches b.
    Client(a_).Exec("UPDATE t SET v = 'lost by the restore' WHERE id = 'x'");
    MustSyncBoth(a_, b_);
    Copy(backup_, a_);
    Client(a_).Exec("INSERT INTO t VALUES ('new', 'after the restore')");
    RefusedThenReissue(a_, b_, a_);
    MustSyncBoth(a_, b_);
    // Both ways' edits are in both files.
    EXPECT_EQ(Client(b_).One("SELECT v FROM t WHERE id = 'new'"), "t:after the restore");
    EXPECT_EQ(Client(a_).One("SELECT v FROM t WHERE id = 'x'"), "t:lost by the restore");
    MustSyncBoth(b_, a_);
}

TEST_P(ForkTest, ARestoredReplicaThatMadeFewerVersionsThanItLostIsRefusedToo) {
    SetUpSet({b_});
    MustSyncBoth(a_, b_);
    Copy(a_, backup_);
    for (const char* v : {"1st", "2nd", "3rd"}) {
        Client(a_).Exec(std::string("UPDATE t SET v = '") + v + "' WHERE id = 'x'");
        MustSyncBoth(a_, b_);
    }
    Copy(backup_, a_);
    Client(a_).Exec("INSERT INTO t VALUES ('new', 'after the restore')");
    RefusedThenReissue(b_, a_, a_);
    MustSyncBoth(b_, a_);
    EXPECT_EQ(Client(b_).One("SELECT v FROM t WHERE id = 'new'"), "t:after the restore");
    EXPECT_EQ(Client(a_).One("SELECT v FROM t WHERE id = 'x'"), "t:3rd");
}

TEST_P(ForkTest, ARestoredReplicaThatChangedNothingTakesItsLaterVersionsBack) {
    SetUpSet({b_});
    MustSyncBoth(a_, b_);
    Copy(a_, backup_);
    Client(a_).Exec("UPDATE t SET v = 2 WHERE id = 'x'; DELETE FROM t WHERE id = 'y'");
    MustSyncBoth(a_, b_);
    Copy(backup_, a_);
    MustSyncBoth(a_, b_);
    EXPECT_EQ(Client(a_).One("SELECT v FROM t WHERE id = 'x'"), "i:2");
    Client(a_).Exec("UPDATE t SET v = 3 WHERE id = 'z'");
    MustSyncBoth(a_, b_);
    EXPECT_EQ(Client(b_).One("SELECT v FROM t WHERE id = 'z'"), "i:3");
}

TEST_P(ForkTest, AFileCopyUsedWithAnotherReplicaIsRefusedUntilItTakesAnIdOfItsOwn) {
    SetUpSet({b_});
    MustSyncBoth(a_, b_);
    Copy(a_, c_);
    Client(a_).Exec("UPDATE t SET v = 'a' WHERE id = 'x'");
    MustSyncBoth(a_, b_);
    Client(c_).Exec("UPDATE t SET v = 'c' WHERE id = 'y'");
    RefusedThenReissue(c_, b_, c_);
    MustSyncBoth(c_, b_);
    MustSyncBoth(a_, b_);
    MustSyncBoth(a_, c_);
    EXPECT_EQ(Client(a_).One("SELECT v FROM t WHERE id = 'y'"), "t:c");
    EXPECT_EQ(Client(c_).One("SELECT v FROM t WHERE id = 'x'"), "t:a");
    EXPECT_NE(Client(a_).One("SELECT v FROM _quorvel_meta WHERE k = 'replica'"),
              Client(c_).One("SELECT v FROM _quorvel_meta WHERE k = 'replica'"));
}

TEST_P(ForkTest, AForkThatFirstMeetsAReplicaThatNeverSawTheOriginalsLaterVersionsIsFound) {
    SetUpSet({b_, d_});
    MustSyncBoth(a_, b_);
    MustSyncBoth(a_, d_);
    Copy(a_, c_);
    // The copy's versions reach d, which saw none of a's later ones: nothing to see yet.
    Client(c_).Exec("UPDATE t SET v = 'c' WHERE id = 'y'; INSERT INTO t VALUES ('c', 1)");
    MustSyncBoth(c_, d_);
    Client(a_).Exec("UPDATE t SET v = 'a' WHERE id = 'x'; INSERT INTO t VALUES ('a', 1)");
    MustSyncBoth(a_, b_);
    // b and d hold different versions under the same numbers.
    Status st = Sync(d_, b_);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("quorvel-replica reissue "), std::string::npos) << st.message();
    EXPECT_GE(SettleAll({a_, b_, c_, d_}), 2);
    for (const std::string& p : {a_, b_, c_, d_}) {
        EXPECT_EQ(Client(p).One("SELECT v FROM t WHERE id = 'x'"), "t:a") << p;
        EXPECT_EQ(Client(p).One("SELECT v FROM t WHERE id = 'y'"), "t:c") << p;
        EXPECT_EQ(Client(p).One("SELECT count(*) FROM t WHERE id IN ('a', 'c')"), "i:2") << p;
    }
}

TEST_P(ForkTest, AForkWithTheSameVersionNumbersIsFoundByItsHistory) {
    SetUpSet({b_});
    MustSyncBoth(a_, b_);
    Copy(a_, backup_);
    Client(a_).Exec("UPDATE t SET v = 'first' WHERE id = 'x'");
    MustSyncBoth(a_, b_);
    Copy(backup_, a_);
    // The same number of versions as before the restore, other contents.
    Client(a_).Exec("UPDATE t SET v = 'second' WHERE id = 'x'");
    RefusedThenReissue(b_, a_, a_);
    MustSyncBoth(a_, b_);
    // Both versions of x are kept: one in the table, the other as a conflict.
    EXPECT_EQ(ConflictCount(a_), 1);
    EXPECT_EQ(ConflictCount(b_), 1);
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, ForkTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

TEST(ForkCopyPairTest, AFileAndItsCopyAreRefusedWithTheCommandThatSeparatesThem) {
    TempDir dir;
    std::string a = dir.File("a.db"), c = dir.File("c.db");
    Client(a).Exec("CREATE TABLE t(id TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('x', 1)");
    MustInit(a);
    std::filesystem::copy_file(a, c);
    Client(a).Exec("UPDATE t SET v = 'a' WHERE id = 'x'");
    Client(c).Exec("INSERT INTO t VALUES ('c', 'c')");
    Status st = Exchange(a, c, nullptr);
    ASSERT_FALSE(st.ok());
    const std::string cmd = "quorvel-replica reissue " + c + " ";
    ASSERT_NE(st.message().find(cmd), std::string::npos) << st.message();
    std::istringstream words(st.message().substr(st.message().find(cmd) + cmd.size()));
    std::string id, after;
    words >> id >> after;
    ReissueReport r;
    ASSERT_TRUE(ReissueVersions(c, id, after, &r).ok());
    EXPECT_TRUE(r.new_id);
    MustSync(a, c);
    EXPECT_EQ(Dump(a), Dump(c));
    EXPECT_EQ(Client(a).One("SELECT v FROM t WHERE id = 'c'"), "t:c");
    EXPECT_EQ(Client(c).One("SELECT v FROM t WHERE id = 'x'"), "t:a");
}

TEST(ForkReissueTest, BadArgumentsAreRefusedWithNothingChanged) {
    TempDir dir;
    std::string a = dir.File("a.db");
    Client(a).Exec("CREATE TABLE t(id TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('x', 1)");
    MustInit(a);
    const std::string before = ReadBytes(a);
    struct Case {
        const char* id;
        const char* after;
        ResolveFailure failure;
    };
    for (const Case& c : {Case{"xyz", "0", ResolveFailure::kUnknownId},
                          Case{"0123456789abcdef", "0", ResolveFailure::kUnknownId},
                          Case{"0123456789abcdef", "-1", ResolveFailure::kNone},
                          Case{"0123456789abcdef", "1x", ResolveFailure::kNone}}) {
        ReissueReport r;
        Status st = ReissueVersions(a, c.id, c.after, &r);
        EXPECT_FALSE(st.ok()) << c.id << " " << c.after;
        EXPECT_EQ(st.message().find('\n'), std::string::npos);
        EXPECT_EQ(r.failure, c.failure) << c.id << " " << c.after;
    }
    EXPECT_EQ(ReadBytes(a), before);
}

}  // namespace
}  // namespace quorvel::replication::test

namespace quorvel::replication::test {
namespace {

std::string IdOf(const std::string& path) {
    ReplicaStatus s;
    EXPECT_TRUE(GetStatus(path, &s).ok());
    return s.replica_id;
}

int64_t ClockRowsOf(const std::string& path) {
    return std::stoll(Client(path).One("SELECT count(*) FROM _quorvel_c1").substr(2));
}

// A replica cloned from a forgotten one's file (as the refusal of the forgotten one asks) starts
// from that file's knowledge, older than what the others collected meanwhile.
class ForgottenCloneTest : public ::testing::TestWithParam<bool> {
protected:
    Status Sync(const std::string& x, const std::string& y) {
        ExchangeStats s;
        return GetParam() ? ExchangeInProcess(x, y, true, &s) : Exchange(x, y, &s);
    }
    void SetUp() override {
        Client(a_).Exec(
            "CREATE TABLE t(id TEXT PRIMARY KEY, v);"
            "INSERT INTO t VALUES ('x', 1), ('y', 1), ('z', 1);");
        MustInit(a_);
        MustClone(a_, b_);
        MustClone(a_, laptop_);
        MustSync(a_, laptop_);
        MustSync(a_, b_);
        ForgetReport r;
        ASSERT_TRUE(ForgetReplica(a_, IdOf(laptop_), &r).ok());
        // Deleted after the laptop was forgotten: with only a and b known, the tombstone goes.
        Client(a_).Exec("DELETE FROM t WHERE id = 'y'");
        MustSync(a_, b_);
        MustSync(b_, a_);
        ASSERT_EQ(ClockRowsOf(a_), 0);
        ASSERT_EQ(ClockRowsOf(b_), 0);
        MustClone(laptop_, phone_);
    }
    TempDir dir_;
    std::string a_ = dir_.File("a.db"), b_ = dir_.File("b.db"), laptop_ = dir_.File("laptop.db"),
                phone_ = dir_.File("phone.db");
};

TEST_P(ForgottenCloneTest, TheCloneCatchesUpWithDeletionsWhoseRecordsAreGone) {
    Client(phone_).Exec("UPDATE t SET v = 'phone' WHERE id = 'z'");
    Status st = Sync(phone_, a_);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Dump(phone_), Dump(a_));
    EXPECT_EQ(Client(phone_).One("SELECT count(*) FROM t WHERE id = 'y'"), "i:0");
    EXPECT_EQ(Client(a_).One("SELECT v FROM t WHERE id = 'z'"), "t:phone");
    ASSERT_TRUE(Sync(b_, phone_).ok());
    EXPECT_EQ(Dump(b_), Dump(phone_));
}

TEST_P(ForgottenCloneTest, AnEditOfARowDeletedMeanwhileKeepsTheDeletionAsAConflict) {
    Client(phone_).Exec("UPDATE t SET v = 'phone' WHERE id = 'y'");
    Status st = Sync(phone_, a_);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Dump(phone_), Dump(a_));
    // Both the edit and the deletion are kept: one in the table, one as a conflict.
    EXPECT_EQ(ConflictCount(a_), 1);
    EXPECT_EQ(ConflictCount(phone_), 1);
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, ForgottenCloneTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Remote" : "Local"; });

TEST(ForgetChainTest, AForgettingByAReplicaForgottenBeforeItSpreadStillReachesTheSet) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db"),
                lost = dir.File("lost.db");
    Client(a).Exec("CREATE TABLE t(id TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('x', 1)");
    MustInit(a);
    for (const std::string& p : {b, c, lost}) MustClone(a, p);
    for (const std::string& p : {b, c, lost}) MustSync(a, p);
    ForgetReport r;
    // c forgets the lost replica; before that spreads, a forgets c.
    ASSERT_TRUE(ForgetReplica(c, IdOf(lost), &r).ok());
    ASSERT_TRUE(ForgetReplica(a, IdOf(c), &r).ok());
    // c's exchange is refused, and a takes what c forgot all the same.
    EXPECT_FALSE(Exchange(c, a, nullptr).ok());
    MustSync(a, b);
    Client(a).Exec("DELETE FROM t WHERE id = 'x'");
    MustSync(a, b);
    MustSync(b, a);
    // No replica holds the tombstone back any more.
    EXPECT_EQ(ClockRowsOf(a), 0);
    EXPECT_EQ(ClockRowsOf(b), 0);
}

}  // namespace
}  // namespace quorvel::replication::test
