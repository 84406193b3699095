// Replicas on another machine, reached through a real OpenSSH server on 127.0.0.1: the replica
// tool and the engine's calls with ssh:// names give what they give for local files.
#include <chrono>
#include <thread>

#include "SshServer.h"
#include "ToolRunner.h"
#include "replication/Replica.h"

namespace quorvel::replication::test {
namespace {

class RemoteExchangeTest : public ::testing::Test {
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
        ASSERT_NE(server_, nullptr);
        ssh_.emplace("QUORVEL_SSH", server_->SshCommand());
        remoteTool_.emplace("QUORVEL_REMOTE_REPLICA",
                            ShellQuote(std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica"));
    }
    // The ssh:// name of a file of this machine, reached through the server.
    std::string Remote(const std::string& path) const { return "ssh://" + server_->host() + path; }
    std::string Local(const std::string& path) const { return server_->host() + ":" + path; }
    void MakeSource(const std::string& path) {
        Client c(path);
        c.Exec("CREATE TABLE t(k TEXT PRIMARY KEY, v)");
        c.Exec("INSERT INTO t VALUES ('a', 1), ('b', x'00ff'), ('c', 2.5)");
        InitReport r;
        ASSERT_TRUE(Init(path, &r).ok());
    }

    static SshServer* server_;
    TempDir dir_;
    std::optional<ScopedEnv> ssh_, remoteTool_;
};

SshServer* RemoteExchangeTest::server_ = nullptr;

TEST_F(RemoteExchangeTest, CloneSyncStatusAndConflictsWorkOnRemoteReplicasAsOnLocalOnes) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db"), c = dir_.File("c.db");
    MakeSource(a);
    // A clone to the remote machine, and one from it.
    std::string id;
    Status st = Clone(a, Remote(b), &id);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE(Clone(Remote(b), c, &id).ok());
    // Concurrent changes on each side, and one conflict.
    Client(a).Exec("UPDATE t SET v = 'from a' WHERE k = 'a'; INSERT INTO t VALUES ('d', 4)");
    Client(b).Exec("UPDATE t SET v = 'from b' WHERE k = 'a'; DELETE FROM t WHERE k = 'b'");
    ExchangeStats s;
    st = Exchange(a, Remote(b), &s);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(s.conflicts > 0, true);
    EXPECT_EQ(Dump(a), Dump(b));
    // The conflict is kept in both files, and listed the same through ssh.
    std::vector<ConflictRecord> local, remote;
    ASSERT_TRUE(ListConflicts(b, &local).ok());
    ASSERT_TRUE(ListConflicts(Remote(b), &remote).ok());
    ASSERT_EQ(local.size(), 1u);
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].id, local[0].id);
    std::vector<ConflictRecord> inA;
    ASSERT_TRUE(ListConflicts(a, &inA).ok());
    ASSERT_EQ(inA.size(), 1u);
    EXPECT_EQ(inA[0].id, local[0].id);
    // A repeat exchange carries nothing; the clone made from the remote joins in.
    ASSERT_TRUE(Exchange(Remote(b), a, &s).ok());
    EXPECT_EQ(s.rows_to_source + s.rows_to_target + s.conflicts, 0);
    ASSERT_TRUE(Exchange(c, Remote(b), &s).ok());
    EXPECT_EQ(Dump(c), Dump(b));

    // The tool prints for the remote replica what it prints for the local one.
    ToolResult lr = RunTool(dir_, {"status", b}), rr = RunTool(dir_, {"status", Remote(b)});
    EXPECT_EQ(rr.code, 0) << rr.err;
    EXPECT_EQ(rr.out, lr.out);
    for (const char* how : {"--all", "--full", "--json"}) {
        lr = RunTool(dir_, {"conflicts", how, b});
        rr = RunTool(dir_, {"conflicts", how, Remote(b)});
        EXPECT_EQ(rr.code, 0) << rr.err;
        // The JSON document names the replica as it was named.
        const std::string named = "\"file\": \"" + b + "\"";
        if (const size_t at = lr.out.find(named); at != std::string::npos)
            lr.out.replace(at, named.size(), "\"file\": \"" + Remote(b) + "\"");
        EXPECT_EQ(rr.out, lr.out);
    }
    lr = RunTool(dir_, {"status", "--json", b});
    rr = RunTool(dir_, {"status", "--json", Remote(b)});
    EXPECT_EQ(rr.code, 0) << rr.err;
    EXPECT_NE(rr.out.find(id), std::string::npos);
    Client(b).Exec("INSERT INTO t VALUES ('e', 5)");
    rr = RunTool(dir_, {"sync", Remote(b), a});
    EXPECT_EQ(rr.code, 0) << rr.err;
    EXPECT_EQ(rr.out, "rows to " + a + ": 1\nrows to " + Remote(b) + ": 0\nconflicts: 0\n");
    EXPECT_EQ(Dump(a), Dump(b));
}

// A client that died mid-commit on the far side leaves a hot journal there. The far side's
// read-only looks play it back as a writing open would, so status, conflicts and every
// scheduled sync go on working instead of reporting a read-only file for good.
TEST_F(RemoteExchangeTest, AHotJournalOnTheFarSideIsPlayedBackAndSyncsGoOn) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    MakeSource(a);
    MustClone(a, b);
    Client(a).Exec("INSERT INTO t VALUES ('from a', 1)");
    LeaveHotJournal(b, "t");
    ASSERT_TRUE(HasHotJournal(b));
    const std::vector<std::vector<std::string>> commands = {
        {"status", Remote(b)},  {"conflicts", Remote(b)}, {"status", "--json", Remote(b)},
        {"sync", a, Remote(b)}, {"sync", Remote(b), a},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ToolResult r = RunTool(dir_, args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err.find("read-only"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(HasHotJournal(b));
    EXPECT_EQ(Dump(a), Dump(b));
    EXPECT_EQ(Client(b).One("SELECT count(*) FROM t WHERE k LIKE 'dying %'"), "i:0");
}

// A clone made on either side of the connection takes its source's permission bits: a private
// database stays private on the other machine, either way.
TEST_F(RemoteExchangeTest, ACloneEitherWayKeepsAPrivateSourcePrivate) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db"), c = dir_.File("c.db");
    MakeSource(a);
    ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
    std::string id;
    Status st = Clone(a, Remote(b), &id);
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE((st = Clone(Remote(b), c, &id)).ok()) << st.message();
    for (const std::string& f : {b, c}) {
        struct stat info;
        ASSERT_EQ(::stat(f.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << f;
    }
}

// A clone onto a name on either side with a -journal or -wal left beside it (by a database of
// that name that is gone) is refused, naming the leftover, and makes nothing.
TEST_F(RemoteExchangeTest, ACloneOntoANameWithALeftoverJournalIsRefusedOnEitherSide) {
    const std::string a = dir_.File("a.db");
    MakeSource(a);
    for (const char* suffix : {"-journal", "-wal"}) {
        for (bool far : {true, false}) {
            SCOPED_TRACE(std::string(suffix) + (far ? " on the far side" : " here"));
            const std::string b = dir_.File(std::string("b") + suffix + (far ? "far" : "") + ".db");
            std::string id;
            { std::ofstream(b + suffix) << "left by a database that is gone"; }
            Status st = far ? Clone(a, Remote(b), &id) : Clone(Remote(a), b, &id);
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.message().find(suffix + std::string(": already exists")),
                      std::string::npos)
                << st.message();
            EXPECT_FALSE(std::filesystem::exists(b));
            std::filesystem::remove(b + suffix);
            st = far ? Clone(a, Remote(b), &id) : Clone(Remote(a), b, &id);
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(Dump(a), Dump(b));
        }
    }
}

TEST_F(RemoteExchangeTest, RefusalsNameTheRemoteReplicaAndChangeNothing) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db"), other = dir_.File("o.db");
    MakeSource(a);
    MakeSource(other);
    ASSERT_TRUE(Clone(a, b, nullptr).ok());
    Client(dir_.File("plain.db")).Exec("CREATE TABLE x(k PRIMARY KEY)");
    const std::string before = Dump(a);
    struct Case {
        std::string target;
        std::string says;
    } cases[] = {
        {Remote(other), "belong to different replica sets"},
        {Remote(a), "carry the same replica id"},
        {Remote(dir_.File("plain.db")), Local(dir_.File("plain.db")) + ": not a replica"},
        {Remote(dir_.File("missing.db")), Local(dir_.File("missing.db"))},
        {"ssh://-oProxyCommand=x/db", "a host beginning with -"},
    };
    for (const Case& c : cases) {
        ExchangeStats s;
        Status st = Exchange(a, c.target, &s);
        EXPECT_FALSE(st.ok()) << c.target;
        EXPECT_NE(st.message().find(c.says), std::string::npos) << st.message();
        EXPECT_EQ(Dump(a), before) << c.target;
    }
    ToolResult r = RunTool(dir_, {"clone", a, Remote(b)});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("already exists; clone never overwrites a file"), std::string::npos)
        << r.err;
    r = RunTool(dir_, {"compact", Remote(b)});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("run it on " + server_->host()), std::string::npos) << r.err;
}

// --busy-timeout holds on the far side as on this machine: a short one gives up while the far
// file is still locked, a long one outlasts the far side's own default of 5 s.
TEST_F(RemoteExchangeTest, TheBusyTimeoutGoesWithTheRequestToTheFarSide) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    MakeSource(a);
    ASSERT_TRUE(Clone(a, b, nullptr).ok());
    struct Case {
        const char* what;
        std::chrono::milliseconds locked;
        const char* timeout;
        bool succeeds;
    } cases[] = {
        {"shorter than the lock", std::chrono::milliseconds(2500), "--busy-timeout=200", false},
        {"longer than the far side's default", std::chrono::milliseconds(6500),
         "--busy-timeout=30000", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client(a).Exec("INSERT OR REPLACE INTO t VALUES ('busy', " +
                       std::to_string(c.locked.count()) + ")");
        const std::string before = Dump(a);
        Client holder(b);
        holder.Exec("BEGIN EXCLUSIVE");
        std::thread release([&] {
            std::this_thread::sleep_for(c.locked);
            holder.Exec("ROLLBACK");
        });
        const auto start = std::chrono::steady_clock::now();
        ToolResult r = RunTool(dir_, {"sync", c.timeout, a, Remote(b)});
        const auto took = std::chrono::steady_clock::now() - start;
        release.join();
        if (c.succeeds) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_GE(took, c.locked);
            EXPECT_EQ(Dump(b), Dump(a));
        } else {
            EXPECT_NE(r.code, 0);
            EXPECT_NE(r.err.find(Local(b) + ": locked by another connection; nothing was changed"),
                      std::string::npos)
                << r.err;
            EXPECT_LT(took, c.locked);
            EXPECT_EQ(Dump(a), before);
        }
    }
}

TEST_F(RemoteExchangeTest, AMissingRemoteToolAndAnUnknownHostKeySayWhatToDo) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    MakeSource(a);
    ASSERT_TRUE(Clone(a, b, nullptr).ok());
    {
        ScopedEnv missing("QUORVEL_REMOTE_REPLICA", "/nonexistent/quorvel-replica");
        Status st = Exchange(a, Remote(b), nullptr);
        EXPECT_NE(st.message().find("quorvel-replica is not installed on " + server_->host() +
                                    " (or not on its PATH; see QUORVEL_REMOTE_REPLICA)"),
                  std::string::npos)
            << st.message();
    }
    {
        SshServer::ClientOptions stranger;
        stranger.knowsHostKey = false;
        ScopedEnv ssh("QUORVEL_SSH", server_->SshCommand(stranger));
        Status st = Exchange(a, Remote(b), nullptr);
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.message().find(server_->host()), std::string::npos) << st.message();
        EXPECT_NE(st.message().find("known_hosts"), std::string::npos) << st.message();
    }
}

}  // namespace
}  // namespace quorvel::replication::test
