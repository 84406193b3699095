// The real program with replicas on another machine: a sync list whose sources and targets
// include ssh:// names, reached through a real OpenSSH server on 127.0.0.1 (the same machine, so
// the test reads the files directly). "quorvel /S" logs what it logs for local pairs and the
// replicas end as they do.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "E2eSupport.h"
#include "SshServer.h"

namespace quorvel::e2e {
namespace {

using replication::test::SshServer;

class RemoteE2eTest : public E2eTest {
protected:
    static void SetUpTestSuite() {
        server_ = new SshServer();
        ASSERT_TRUE(server_->Start());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        E2eTest::SetUp();
        ASSERT_NE(server_, nullptr);
    }
    std::string Remote(const std::string& name) const {
        return "ssh://" + server_->host() + Path(name);
    }
    std::vector<std::string> Environment() const {
        return {"QUORVEL_SSH=" + server_->SshCommand(),
                "QUORVEL_REMOTE_REPLICA='" + std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica'"};
    }

    static SshServer* server_;
};

SshServer* RemoteE2eTest::server_ = nullptr;

TEST_F(RemoteE2eTest, RemoteSourcesAndTargetsAreSynchronizedAndLoggedAsLocalOnesAre) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(EditSampleReplicas());
    // A local source with a remote target (in WAL mode) beside a local one, and a remote source
    // with a local target.
    const SyncList list{{"Sales.MDB", {{"Branch1.MDB"}, {Remote("Branch2.MDB")}}},
                        {Remote("Notes.MDB"), {{"NotesBackup.MDB"}}}};
    WriteSettings(list);

    const RunResult run = Quorvel({"/S"}, Environment());
    EXPECT_EQ(run.status, 0) << run.err;
    CheckLog(list);
    CheckSampleSynchronized();

    // A second run finds nothing to carry, writes no replica and logs the same.
    const char* names[] = {"Sales.MDB", "Branch1.MDB", "Branch2.MDB", "Notes.MDB",
                           "NotesBackup.MDB"};
    std::map<std::string, std::string> before;
    for (const char* name : names) before[name] = ReadFile(name);
    const RunResult again = Quorvel({"/S"}, Environment());
    EXPECT_EQ(again.status, 0) << again.err;
    CheckLog(list);
    for (const char* name : names) EXPECT_TRUE(ReadFile(name) == before[name]) << name;
}

TEST_F(RemoteE2eTest, AnUnreachableRemoteTargetFailsAloneAndTheOtherPairsAreSynchronized) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(EditSampleReplicas());
    const std::string missing = Remote("Missing.MDB");
    const SyncList list{{"Sales.MDB", {{"Branch1.MDB"}, {missing, false}, {"Branch2.MDB"}}},
                        {"Notes.MDB", {{"NotesBackup.MDB"}}}};
    WriteSettings(list);

    const RunResult run = Quorvel({"/S"}, Environment());
    EXPECT_EQ(run.status, 1) << run.err;
    CheckLog(list);
    CheckSampleSynchronized();
    EXPECT_FALSE(Exists("Missing.MDB"));
}

// SIGTERM in the middle of a long exchange with a remote target: the program ends at once, the
// far side, cut off, rolls its file back, no journal is left on either side and the replicas are
// as they were, so the next run synchronizes them.
TEST_F(RemoteE2eTest, SigtermInARemoteExchangeEndsAtOnceAndLeavesBothFilesAsTheyWere) {
    ASSERT_NO_FATAL_FAILURE(
        MakeReplicaSet("Big.MDB", "CREATE TABLE t(k INTEGER PRIMARY KEY, v)", {"BigCopy.MDB"}));
    ASSERT_NO_FATAL_FAILURE(
        Shell("Big.MDB",
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
              "INSERT INTO t SELECT x, x FROM c"));
    const SyncList list{{"Big.MDB", {{Remote("BigCopy.MDB")}}}};
    WriteSettings(list);
    const auto anyJournal = [this] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(Path(""), ignored)) {
            if (entry.path().filename().string().find("-journal") != std::string::npos) return true;
        }
        return false;
    };

    RunOptions options;
    options.limitSeconds = 120;
    options.environmentChanges = Environment();
    options.signal = SIGTERM;
    options.signalWhen = anyJournal;  // the exchange has begun to write
    const RunResult run = QuorvelWith({"/S"}, options);
    ASSERT_GE(run.secondsAfterSignal, 0) << "the exchange never wrote: " << run.err;
    EXPECT_EQ(run.signal, SIGTERM) << run.status << " " << run.err;
    EXPECT_LT(run.secondsAfterSignal, 0.5);
    std::printf("in a 1,000,000-row remote exchange, SIGTERM: %.3f s from the signal to the end\n",
                run.secondsAfterSignal);

    // The far side ends when its connection does; give it a moment to roll back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (anyJournal() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(anyJournal());
    EXPECT_EQ(Contents("BigCopy.MDB")["t"].size(), 0u);
    const RunResult again = Quorvel({"/S"}, Environment(), 120);
    EXPECT_EQ(again.status, 0) << again.err;
    const RunResult verify = ReplicaTool({"verify", Path("Big.MDB"), Path("BigCopy.MDB")});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

}  // namespace
}  // namespace quorvel::e2e
