// A far side that lies or stalls, through the replica tool as a user runs it: remote_liar_ssh
// stands in for ssh, runs the honest far process here and lies as each case tells it. Every
// case ends within its bound with one clear line, the local file untouched (byte for byte) or
// consistently advanced, and the near process's memory bounded.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "ToolRunner.h"

namespace quorvel::replication::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
    int code = -1;  // -1: killed after the test's bound
    std::string out, err;
    long maxRssKb = 0;
    double seconds = 0;
};

std::string Tool() { return std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica"; }

// Runs the tool with args and the extra environment, stopping it after bound; measures its
// peak memory (with its children's, the stand-in and the far process among them).
Measured RunMeasured(const TempDir& dir, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, std::chrono::seconds bound,
                     const std::function<void(pid_t)>& meanwhile = {}) {
    const std::string outFile = dir.File("run.out"), errFile = dir.File("run.err");
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        freopen(outFile.c_str(), "w", stdout);
        freopen(errFile.c_str(), "w", stderr);
        std::vector<std::string> words = {Tool()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (meanwhile) meanwhile(pid);
    Measured r;
    int status = 0;
    rusage usage{};
    bool killed = false;
    for (;;) {
        const pid_t got = wait4(pid, &status, WNOHANG, &usage);
        if (got == pid) break;
        if (!killed && Clock::now() - start > bound) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.code = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -2);
    r.maxRssKb = usage.ru_maxrss;
    r.out = ReadBytes(outFile);
    r.err = ReadBytes(errFile);
    return r;
}

bool HasControl(const std::string& text) {
    for (size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0x9b) return true;
    }
    return false;
}

int64_t Peers(const std::string& path) {
    Client c(path);
    return std::stoll(c.One("SELECT count(*) FROM _quorvel_peers").substr(2));
}

std::vector<std::string> LeftInTemp(const std::string& temp) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(temp))
        names.push_back(e.path().filename().string());
    return names;
}

class HostileFarSideTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = dir_.File("lie-state");
        temp_ = dir_.File("tmp");
        std::filesystem::create_directory(state_);
        std::filesystem::create_directory(temp_);
        local_ = dir_.File("a.db");
        far_ = dir_.File("b.db");
        {
            Client c(local_);
            c.Exec("CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT); CREATE INDEX t_v ON t(v)");
            c.Exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                "INSERT INTO t SELECT 'k' || i, printf('%.60d', i) FROM n");
        }
        MustInit(local_);
        MustClone(local_, far_);
    }

    std::map<std::string, std::string> Env(const std::string& lie) const {
        return {{"QUORVEL_SSH", std::string(QUORVEL_BUILD_DIR) + "/tests/remote_liar_ssh"},
                {"QUORVEL_REMOTE_REPLICA", Tool()},
                {"QUORVEL_LIE", lie},
                {"QUORVEL_LIE_STATE", state_},
                {"TMPDIR", temp_}};
    }
    std::string Remote(const std::string& path) const { return "ssh://liar" + path; }
    long Runs() const {
        long runs = 0;
        std::ifstream(state_ + "/runs") >> runs;
        std::filesystem::remove(state_ + "/runs");
        return runs;
    }

    TempDir dir_;
    std::string state_, temp_, local_, far_;
};

// A far side that announces a large frame and trickles it, and an exchange limit that counts
// the waits on the network: the exchange ends at its limit, the local file as it was.
TEST_F(HostileFarSideTest, ATricklingFarSideIsStoppedByTheExchangeLimit) {
    Sql(far_, "UPDATE t SET v = 'far' WHERE k = 'k1'");
    const std::string before = ReadBytes(local_);
    Measured r = RunMeasured(dir_, {"sync", "--exchange-timeout=2", local_, Remote(far_)},
                             Env("trickle"), std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_LT(r.seconds, 20) << "an exchange limit of 2 s";
    EXPECT_NE(r.err.find("time limit of 2 seconds"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(local_), before);
    // Bad values of the option get a clear answer.
    for (const char* bad :
         {"--exchange-timeout=", "--exchange-timeout=soon", "--exchange-timeout=-1"}) {
        Measured b = RunMeasured(dir_, {"sync", bad, local_, far_}, {}, std::chrono::seconds(60));
        EXPECT_EQ(b.code, 2) << bad << ": " << b.err;  // a usage error
        EXPECT_NE(b.err.find("--exchange-timeout takes a number of seconds"), std::string::npos)
            << b.err;
    }
}

// Rows at another key than the versions that carry them are refused before they reach the
// mirror; nothing is recorded as held, so the next honest exchange brings the pair in step.
TEST_F(HostileFarSideTest, ARowAtAnotherKeyThanItsVersionIsRefusedAndTheNextExchangeHeals) {
    Sql(far_, "UPDATE t SET v = 'far' WHERE k = 'k1'");
    const std::string before = ReadBytes(local_);
    Measured r =
        RunMeasured(dir_, {"sync", local_, Remote(far_)}, Env("key"), std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("at key ('zz-k1') for a version of key ('k1')"), std::string::npos)
        << r.err;
    EXPECT_EQ(ReadBytes(local_), before);
    Measured honest =
        RunMeasured(dir_, {"sync", local_, Remote(far_)}, Env(""), std::chrono::seconds(60));
    ASSERT_EQ(honest.code, 0) << honest.err;
    EXPECT_EQ(Dump(local_), Dump(far_));
    Client c(local_);
    EXPECT_EQ(c.One("SELECT v FROM t WHERE k = 'k1'"), "t:far");
}

// Text from the far side reaches the terminal without its control characters: an error frame,
// and table names in a status report (which must not forge a line).
TEST_F(HostileFarSideTest, TextFromTheFarSideReachesTheTerminalWithoutControlCharacters) {
    Measured r =
        RunMeasured(dir_, {"sync", local_, Remote(far_)}, Env("escape"), std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(HasControl(r.err)) << r.err;
    EXPECT_NE(r.err.find("all replicas in step"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;

    Measured s =
        RunMeasured(dir_, {"status", Remote(far_)}, Env("status-name"), std::chrono::seconds(60));
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_FALSE(HasControl(s.out)) << s.out;
    EXPECT_EQ(s.out.find("\nforged"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("table t?forged: all replicas in step"), std::string::npos) << s.out;
}

// The settled rows of an exchange's last step are compared as they arrive: a far side that
// sends 300 rows of 1 MB does not make the near side hold them.
TEST_F(HostileFarSideTest, ALongSettledRowsReplyIsComparedAsItArrivesInBoundedMemory) {
    Sql(local_, "UPDATE t SET v = 'near' WHERE k = 'k2'");
    auto env = Env("flood");
    env["QUORVEL_LIE_ROWS"] = "300";
    Measured r = RunMeasured(dir_, {"sync", local_, Remote(far_)}, env, std::chrono::seconds(120));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("different in table t at key ('k1'); each file is consistent"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.maxRssKb, 120 * 1024) << "300 MB were sent";
    EXPECT_EQ(IntegrityOf(local_), "t:ok");
    Client c(local_);
    EXPECT_EQ(c.One("SELECT v FROM t WHERE k = 'k2'"), "t:near");
}

// A copy damaged on the way is never published, in either direction, and the source takes back
// the registration of the replica that was not born.
TEST_F(HostileFarSideTest, ACopyDamagedOnTheWayIsNotPublishedAndLeavesNoGhostPeer) {
    struct Case {
        const char* name;
        bool fromRemote;
    } cases[] = {{"from the far side", true}, {"to the far side", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = c.fromRemote ? far_ : local_;
        const std::string made = dir_.File(c.fromRemote ? "c.db" : "d.db");
        const int64_t peers = Peers(source);
        // A leaf of the key's index: a page that opening the replica and reading its status
        // never read, so only a check of the copy's structure finds it damaged.
        auto env = Env("damage");
        env["QUORVEL_LIE_PAGE"] =
            Client(source)
                .One(
                    "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_t_1' AND "
                    "pagetype = 'leaf' ORDER BY pageno LIMIT 1")
                .substr(2);
        Measured r = RunMeasured(
            dir_,
            {"clone", c.fromRemote ? Remote(far_) : local_, c.fromRemote ? made : Remote(made)},
            env, std::chrono::seconds(60));
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("is not a sound replica"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(made));
        EXPECT_FALSE(std::filesystem::exists(made + ".quorvel-partial"));
        EXPECT_EQ(Peers(source), peers) << "a ghost peer stays registered";
        // The same clone, honest, publishes a sound replica.
        Measured ok = RunMeasured(
            dir_,
            {"clone", c.fromRemote ? Remote(far_) : local_, c.fromRemote ? made : Remote(made)},
            Env(""), std::chrono::seconds(60));
        ASSERT_EQ(ok.code, 0) << ok.err;
        EXPECT_EQ(IntegrityOf(made), "t:ok");
        EXPECT_EQ(Peers(source), peers + 1);
    }
}

// A clone to the far side stopped by SIGTERM or SIGHUP while it copies leaves no copy in the
// temporary folder, and one from the far side no partial file beside its name; a folder left by
// a clone killed outright is removed by the next clone.
TEST_F(HostileFarSideTest, AnInterruptedCloneLeavesNoCopyBehindEitherWay) {
    {
        // Large enough that the copy takes a moment.
        Client c(local_);
        c.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO t SELECT 'big' || i, randomblob(20000) FROM n");
    }
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        bool seen = false;
        Measured r =
            RunMeasured(dir_, {"clone", local_, Remote(dir_.File("e.db"))}, Env(""),
                        std::chrono::seconds(60), [&](pid_t pid) {
                            const auto until = Clock::now() + std::chrono::seconds(20);
                            while (!seen && Clock::now() < until) {
                                for (const std::string& n : LeftInTemp(temp_))
                                    if (n.rfind("quorvel-clone-", 0) == 0) seen = true;
                                if (!seen)
                                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                            }
                            kill(pid, signal);
                        });
        ASSERT_TRUE(seen) << "the clone never made its private folder";
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(LeftInTemp(temp_), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(dir_.File("e.db")));
    }
    // A clone from the far side stopped while its copy arrives (here, trickles) takes its
    // partial file with it.
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const std::string made = dir_.File("m.db");
        bool seen = false;
        Measured r =
            RunMeasured(dir_, {"clone", Remote(far_), made}, Env("trickle"),
                        std::chrono::seconds(60), [&](pid_t pid) {
                            const auto until = Clock::now() + std::chrono::seconds(20);
                            while (!(seen = std::filesystem::exists(made + ".quorvel-partial")) &&
                                   Clock::now() < until)
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            std::this_thread::sleep_for(std::chrono::milliseconds(200));
                            kill(pid, signal);
                        });
        ASSERT_TRUE(seen);
        EXPECT_NE(r.code, 0);
        EXPECT_FALSE(std::filesystem::exists(made + ".quorvel-partial"));
        EXPECT_FALSE(std::filesystem::exists(made));
    }
    // A process that no longer runs left its folder; one of a running process stays.
    const std::string orphan = temp_ + "/quorvel-clone-999999999-abcdef";
    const std::string alive = temp_ + "/quorvel-clone-" + std::to_string(getpid()) + "-abcdef";
    for (const std::string& d : {orphan, alive}) {
        std::filesystem::create_directory(d);
        std::ofstream(d + "/new.db.quorvel-partial") << "copy";
    }
    Measured r = RunMeasured(dir_, {"clone", local_, Remote(dir_.File("e.db"))}, Env(""),
                             std::chrono::seconds(60));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LeftInTemp(temp_),
              std::vector<std::string>{"quorvel-clone-" + std::to_string(getpid()) + "-abcdef"});
}

// Messages about the far folder name the machine; a far process that was killed is said to
// have ended, not blamed on ssh.
TEST_F(HostileFarSideTest, MessagesAboutTheFarSideNameTheMachine) {
    const std::string target = dir_.File("f.db");
    std::ofstream(target + ".quorvel-partial") << "left by a clone that was killed";
    Measured r =
        RunMeasured(dir_, {"clone", local_, Remote(target)}, Env(""), std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("liar:" + target + ".quorvel-partial: already exists; remove it first"),
              std::string::npos)
        << r.err;

    // A far folder that does not exist, and a far side without a temporary folder.
    const std::string nowhere = dir_.File("nowhere") + "/g.db";
    Measured missing =
        RunMeasured(dir_, {"clone", local_, Remote(nowhere)}, Env(""), std::chrono::seconds(60));
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("liar:" + nowhere + ".quorvel-partial: No such file or directory"),
              std::string::npos)
        << missing.err;
    auto noTemp = Env("");
    noTemp["TMPDIR"] = dir_.File("no-such-folder");
    Measured temp = RunMeasured(dir_, {"clone", Remote(far_), dir_.File("h.db")}, noTemp,
                                std::chrono::seconds(60));
    EXPECT_EQ(temp.code, 1);
    EXPECT_EQ(temp.err.rfind("quorvel-replica: liar:" + far_ + ": ", 0), 0) << temp.err;

    Sql(far_, "UPDATE t SET v = 'far' WHERE k = 'k1'");
    auto env = Env("far-dies");
    env["QUORVEL_LIE_AFTER"] = "1";
    Measured d = RunMeasured(dir_, {"sync", local_, Remote(far_)}, env, std::chrono::seconds(60));
    EXPECT_EQ(d.code, 1);
    EXPECT_NE(d.err.find("the replica process on liar ended before the conversation was over"),
              std::string::npos)
        << d.err;
    EXPECT_EQ(d.err.find("status 255"), std::string::npos) << d.err;
    EXPECT_EQ(IntegrityOf(local_), "t:ok");
}

// A connection the server closed before the login (an sshd at its MaxStartups limit) is tried
// again, a few times; a refused login or a far side that had started never is.
TEST_F(HostileFarSideTest, OnlyAConnectionClosedBeforeTheLoginIsTriedAgain) {
    struct Case {
        const char* lie;
        const char* after;
        int code;
        long runs;
    } cases[] = {
        {"refuse-login:2", "", 0, 3},
        {"refuse-login:9", "", 1, 4},
        {"deny-login", "", 1, 1},
        {"far-dies", "0", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lie);
        auto env = Env(c.lie);
        if (*c.after) env["QUORVEL_LIE_AFTER"] = c.after;
        Measured r = RunMeasured(dir_, {"status", Remote(far_)}, env, std::chrono::seconds(60));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_EQ(Lines(r.err), c.code == 0 ? 0 : 1) << r.err;
    }
}

}  // namespace
}  // namespace quorvel::replication::test
