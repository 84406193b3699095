// The real program with replicas on another machine: a sync list whose sources and targets
// include ssh:// names, reached through a real OpenSSH server on 127.0.0.1 (the same machine, so
// the test reads the files directly). "quorvel /S" logs what it logs for local pairs and the
// replicas end as they do.
#include <gtest/gtest.h>

#include <map>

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

}  // namespace
}  // namespace quorvel::e2e
