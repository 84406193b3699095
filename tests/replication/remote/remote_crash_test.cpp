// Connections to remote replicas cut at every frame with real processes: the far process
// (quorvel-replica serve) killed, or the ssh client gone. Exchanges go through remote_cut_ssh,
// which runs the far command here (or through the test sshd) and cuts at a chosen frame. After
// each cut both files are sound, and a clean exchange ends where an uninterrupted one from the
// same start ends; a cut clone leaves no partial replica under its name and the next succeeds.
#include <signal.h>

#include <fstream>
#include <functional>
#include <list>

#include "ConcurrentPair.h"
#include "SshServer.h"
#include "ToolRunner.h"

namespace quorvel::replication::test {
namespace {

// Where and how remote_cut_ssh cuts the connection; at < 0 never.
struct Cut {
    int64_t at = -1;
    const char* how = "far";  // "far": kill quorvel-replica serve; "client": the ssh client dies
    bool realSsh = false;     // through the test sshd rather than /bin/sh here
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a file holds for the user: its rows, and its conflict records but for clock readings.
struct FileState {
    std::string rows;
    std::vector<std::string> records;
    bool operator==(const FileState& o) const { return rows == o.rows && records == o.records; }
};

FileState StateOf(const std::string& path) { return {Dump(path), ConflictsOfRun(path)}; }

std::string Shown(const FileState& s) {
    std::string out = s.rows + "records:\n";
    for (const std::string& r : s.records) out += r + "\n";
    return out;
}
void PrintTo(const FileState& s, std::ostream* os) { *os << "\n" << Shown(s); }

// Whether process pid is gone (or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class RemoteCrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new SshServer();
        ASSERT_TRUE(server_->Start());
        (void)server_->SshCommand();  // writes the client configuration
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        state_ = dir_.File("cut-state");
        std::filesystem::create_directory(state_);
        env_.emplace_back("QUORVEL_SSH",
                          ShellQuote(std::string(QUORVEL_BUILD_DIR) + "/tests/remote_cut_ssh"));
        env_.emplace_back("QUORVEL_REMOTE_REPLICA",
                          ShellQuote(std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica"));
        env_.emplace_back("QUORVEL_CUT_STATE", state_);
        // The private folders of clones go here: a serve process killed while sending a copy
        // leaves its folder behind.
        std::filesystem::create_directory(dir_.File("tmp"));
        env_.emplace_back("TMPDIR", dir_.File("tmp"));
    }
    std::string Remote(const std::string& path) const { return "ssh://" + server_->host() + path; }

    // Runs call with the connection cut as cut says and waits for the far process to end;
    // whether the cut came (before the conversation was over).
    bool WithCut(const Cut& cut, const std::function<Status()>& call, Status* st) {
        for (const char* f : {"report", "far.pid"}) std::filesystem::remove(state_ + "/" + f);
        ScopedEnv at("QUORVEL_CUT_AT", cut.at >= 0 ? std::to_string(cut.at) : "");
        ScopedEnv how("QUORVEL_CUT_HOW", cut.how);
        ScopedEnv config("QUORVEL_CUT_SSH_CONFIG",
                         cut.realSsh ? server_->File("client_config") : "");
        *st = call();
        const std::string report = ReadText(state_ + "/report");
        const pid_t far = static_cast<pid_t>(std::atol(ReadText(state_ + "/far.pid").c_str()));
        // A cut before the far shell wrote its number leaves none (it then finds the
        // connection gone).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (far > 0 && !Ended(far) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(far <= 0 || Ended(far)) << "the far process outlived the cut at " << cut.at;
        // No report: the near side stopped the stand-in after a refusal.
        if (report.rfind("cut ", 0) != 0) {
            lastFrames_ = report.rfind("frames ", 0) == 0 ? std::atoi(report.c_str() + 7) : -1;
            return false;
        }
        EXPECT_EQ(report, "cut " + std::to_string(cut.at) + "\n");
        return true;
    }

    // Cuts the exchange of a (here) and b (remote) at cut.at, then checks that each file is as
    // it was before or as the uninterrupted exchange left it, and completes the exchange: both
    // end with rows and records.
    void CheckCut(const Cut& cut, bool remoteIsSource, const std::string& rows,
                  const std::vector<std::string>& records, bool* cutCame) {
        const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
        CopyConcurrentPair(dir_, a, b);
        const FileState beforeA = StateOf(a), beforeB = StateOf(b), after{rows, records};
        const auto exchange = [&] {
            return remoteIsSource ? Exchange(Remote(b), a, nullptr)
                                  : Exchange(a, Remote(b), nullptr);
        };
        Status st;
        *cutCame = WithCut(cut, exchange, &st);
        if (!*cutCame) {
            EXPECT_TRUE(st.ok()) << st.message();
            return;
        }
        SCOPED_TRACE("cut at frame " + std::to_string(cut.at) + " (" + cut.how + ")");
        EXPECT_FALSE(st.message().empty());
        for (const std::string& p : {a, b}) EXPECT_EQ(IntegrityOf(p), "t:ok") << p;
        for (auto [p, before] : {std::pair{a, beforeA}, std::pair{b, beforeB}}) {
            const FileState now = StateOf(p);
            EXPECT_TRUE(now == before || now == after)
                << p << " is neither as before nor as after the exchange:\n"
                << Shown(now);
        }
        ASSERT_FALSE(WithCut({}, exchange, &st));
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(a), rows);
        EXPECT_EQ(Dump(b), rows);
        EXPECT_EQ(ConflictsOfRun(a), records);
        EXPECT_EQ(ConflictsOfRun(b), records);
        EXPECT_EQ(ConflictRecords(a), ConflictRecords(b)) << "the files' records differ";
    }

    // An uninterrupted exchange from the start: its rows and records, and its frame count.
    void Uninterrupted(bool remoteIsSource, std::string* rows, std::vector<std::string>* records,
                       int* frames) {
        const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
        CopyConcurrentPair(dir_, a, b);
        Status st;
        ASSERT_FALSE(WithCut(
            {},
            [&] {
                return remoteIsSource ? Exchange(Remote(b), a, nullptr)
                                      : Exchange(a, Remote(b), nullptr);
            },
            &st));
        ASSERT_TRUE(st.ok()) << st.message();
        *rows = Dump(a);
        ASSERT_EQ(Dump(b), *rows);
        *records = ConflictsOfRun(a);
        ASSERT_FALSE(records->empty());
        ASSERT_EQ(ConflictRecords(b), ConflictRecords(a));
        *frames = lastFrames_;
    }

    static SshServer* server_;
    TempDir dir_;
    std::string state_;
    std::list<ScopedEnv> env_;
    int lastFrames_ = 0;
};

SshServer* RemoteCrashTest::server_ = nullptr;

// One exchange cut at every frame: the journal mode of both files, which side is remote, and how
// the connection is cut.
struct ExchangeCutCase {
    const char* mode;
    bool remoteIsSource;
    const char* how;
};

void PrintTo(const ExchangeCutCase& c, std::ostream* os) {
    *os << c.mode << (c.remoteIsSource ? " from remote " : " to remote ") << c.how;
}

class RemoteExchangeCutTest : public RemoteCrashTest,
                              public ::testing::WithParamInterface<ExchangeCutCase> {};

TEST_P(RemoteExchangeCutTest, AnExchangeCutAtAnyFrameLeavesBothFilesSoundAndTheNextOneCompletesIt) {
    const ExchangeCutCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeConcurrentPair(dir_, c.mode));
    std::string rows;
    std::vector<std::string> records;
    int frames = 0;
    ASSERT_NO_FATAL_FAILURE(Uninterrupted(c.remoteIsSource, &rows, &records, &frames));
    EXPECT_GT(frames, 20);
    int cuts = 0;
    for (int64_t at = 0;; ++at) {
        bool cutCame = false;
        ASSERT_NO_FATAL_FAILURE(CheckCut({at, c.how}, c.remoteIsSource, rows, records, &cutCame));
        if (!cutCame) break;
        ++cuts;
    }
    EXPECT_EQ(cuts, frames) << "a cut at every frame of the exchange";
    RecordProperty("frames", frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RemoteExchangeCutTest,
    ::testing::Values(ExchangeCutCase{"delete", false, "far"},
                      ExchangeCutCase{"delete", false, "client"},
                      ExchangeCutCase{"wal", false, "far"}, ExchangeCutCase{"wal", false, "client"},
                      ExchangeCutCase{"delete", true, "far"},
                      ExchangeCutCase{"delete", true, "client"},
                      ExchangeCutCase{"wal", true, "far"}, ExchangeCutCase{"wal", true, "client"}),
    [](const auto& info) {
        return std::string(info.param.mode) +
               (info.param.remoteIsSource ? "_FromRemote_" : "_ToRemote_") +
               (std::string(info.param.how) == "far" ? "KillFar" : "KillClient");
    });

TEST_F(RemoteCrashTest, AnExchangeThroughSshdCutByKillingEitherEndIsCompletedByTheNext) {
    ASSERT_NO_FATAL_FAILURE(MakeConcurrentPair(dir_, "delete"));
    std::string rows;
    std::vector<std::string> records;
    int frames = 0;
    ASSERT_NO_FATAL_FAILURE(Uninterrupted(false, &rows, &records, &frames));
    for (const char* how : {"far", "client"}) {
        for (int64_t at : {int64_t{1}, int64_t{frames / 2}, int64_t{frames - 1}}) {
            bool cutCame = false;
            ASSERT_NO_FATAL_FAILURE(CheckCut({at, how, true}, false, rows, records, &cutCame));
            EXPECT_TRUE(cutCame) << how << " at " << at;
        }
    }
}

TEST_F(RemoteCrashTest, ACloneCutAtAnyFrameLeavesNoPartialReplicaAndTheNextCloneSucceeds) {
    for (const char* mode : {"delete", "wal"}) {
        const std::string s = dir_.File(std::string("s-") + mode + ".db"),
                          peer = dir_.File(std::string("peer-") + mode + ".db");
        Sql(s, std::string("PRAGMA journal_mode = ") + mode +
                   "; CREATE TABLE t(id TEXT PRIMARY KEY, n, u); INSERT INTO t VALUES "
                   "('x', 1, NULL), ('y', 2, x'00ff')");
        MustInit(s);
        MustClone(s, peer);
        // A kept conflict, so the clone has conflict records to copy.
        Sql(s, "UPDATE t SET n = 's' WHERE id = 'x'");
        Sql(peer, "UPDATE t SET n = 'peer' WHERE id = 'x'");
        MustSync(s, peer);
        ASSERT_GT(ConflictCount(s), 0);
        for (const bool toRemote : {true, false}) {
            for (const char* how : {"far", "client"}) {
                const std::string what = std::string(mode) + (toRemote ? "-to-" : "-from-") + how;
                SCOPED_TRACE(what);
                int cuts = 0, frames = -1;
                for (int64_t at = -1;; ++at) {
                    const std::string copy =
                        dir_.File("copy-" + what + "-" + std::to_string(at + 1) + ".db");
                    const auto clone = [&] {
                        return toRemote ? Clone(s, Remote(copy), nullptr)
                                        : Clone(Remote(s), copy, nullptr);
                    };
                    // The source as it was before the clone: a cut clone must not change it.
                    const std::string before = Dump(s);
                    const FileState sourceBefore = StateOf(s);
                    // A new replica starts with the rows and none of the conflict records.
                    const FileState copied{before, {}};
                    Status st;
                    if (!WithCut({at, how}, clone, &st)) {
                        ASSERT_TRUE(st.ok()) << st.message();
                        EXPECT_EQ(StateOf(copy), copied);
                        EXPECT_EQ(StateOf(s), sourceBefore);
                        if (at >= 0) break;
                        frames = lastFrames_;  // the uninterrupted clone
                        continue;
                    }
                    ++cuts;
                    SCOPED_TRACE("cut at frame " + std::to_string(at));
                    EXPECT_EQ(StateOf(s), sourceBefore) << "the cut clone changed its source";
                    if (std::filesystem::exists(copy)) {
                        EXPECT_EQ(StateOf(copy), copied) << "the copy standing after the cut";
                    }
                    ASSERT_NO_FATAL_FAILURE(ExpectInterruptedCloneRecovers(
                        [&] {
                            Status again;
                            EXPECT_FALSE(WithCut({}, clone, &again));
                            return again;
                        },
                        s, copy, peer, before, std::to_string(at) + what));
                    EXPECT_EQ(IntegrityOf(s), "t:ok");
                }
                EXPECT_GT(frames, 4) << "a clone's conversation has more frames than that";
                EXPECT_EQ(cuts, frames);
                RecordProperty("clone_frames_" + what, frames);
            }
        }
    }
    // Once every clone is done, nothing of a partial copy is left.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().string().find(".quorvel-partial"), std::string::npos)
            << entry.path();
}

}  // namespace
}  // namespace quorvel::replication::test
