// The ssh channel against a fake ssh: frames to the remote command and back, and every way of
// ending early.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestUtil.h"
#include "SshServer.h"
#include "TestUtil.h"
#include "replication/remote/link/Channel.h"
#include "replication/remote/link/Wire.h"

namespace quorvel::replication {
namespace {

using namespace linktest;
using test::ScopedEnv;
using test::SshServer;
using test::TempDir;

// The ssh channel against a fake ssh

// A stand-in for ssh that skips its options and the host, then runs the remote command as
// sshd would.
constexpr const char* kFakeSsh =
    "while [ \"$1\" != -- ]; do shift; done\n"
    "shift 2\n"
    "exec /bin/sh -c \"$1\"\n";

// Runs the real channel code against shell scripts in a temporary directory, chosen through
// environment variables. With FarSide the fake ssh runs a script as the remote tool; with SshIs or
// SshFails ssh itself is replaced. Either must be called before Connect, which starts the program.
class FakeSshTest : public ::testing::Test {
protected:
    void SetUp() override { WriteScript(dir_.File("ssh"), kFakeSsh); }

    // The remote replica tool is a script with this body.
    void FarSide(const std::string& body) {
        // The same file is rewritten on each call, so only the latest body counts.
        WriteScript(dir_.File("far"), body);
        replica_.emplace("QUORVEL_REMOTE_REPLICA", dir_.File("far"));
    }
    // ssh itself is a script with this body (and runs nothing remotely).
    void SshIs(const std::string& body) {
        // Written beside the fake ssh, not over it, so a test can return to the fake one by
        // pointing QUORVEL_SSH back at it.
        WriteScript(dir_.File("other-ssh"), body);
        ssh_.emplace("QUORVEL_SSH", dir_.File("other-ssh"));
    }
    // ssh fails: it writes errText and exits with code.
    void SshFails(const std::string& errText, int code) {
        // errText stands between single quotes in the script, so it must not contain one itself.
        // Going through %s keeps its percent signs and backslashes as they are.
        SshIs("printf '%s' '" + errText + "' >&2\nexit " + std::to_string(code) + "\n");
    }

    Status Connect(std::unique_ptr<Channel>* channel, ChannelOptions options = Options(10s)) {
        return ConnectRemote(At("far.example", "/srv/a.db", 2222, "ann"), options, channel);
    }

    // Whether this process has a child left, running or unreaped.
    static bool HasChildren() {
        int status;
        // With WNOHANG, waitpid gives 0 for a running child, a pid for an ended one and -1 with
        // ECHILD when there is none. An ended child is reaped by this very call, so a second call
        // may no longer report it.
        return waitpid(-1, &status, WNOHANG) >= 0 || errno != ECHILD;
    }

    TempDir dir_;
    // Declared after dir_, whose path it needs when built, and so destroyed before it.
    std::optional<ScopedEnv> ssh_{std::in_place, "QUORVEL_SSH", dir_.File("ssh")};
    std::optional<ScopedEnv> replica_;
};

TEST_F(FakeSshTest, FramesGoToTheRemoteCommandAndBack) {
    FarSide("exec cat\n");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(Connect(&channel).ok());
    const std::vector<Frame> frames = SampleFrames();
    // Every frame is sent before the first is received, while cat echoes them at once. The 4 MiB
    // frame exceeds usual socket buffers, so Send has to take in arriving bytes while it writes,
    // or both ends would block on full buffers.
    for (const Frame& frame : frames) ASSERT_TRUE(channel->Send(frame).ok());
    for (const Frame& sent : frames) {
        Frame frame;
        Status got = channel->Receive(&frame);
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(frame.type, sent.type);
        EXPECT_TRUE(frame.payload == sent.payload);
    }
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
    EXPECT_FALSE(HasChildren());
    channel.reset();
    EXPECT_FALSE(HasChildren());
}

TEST_F(FakeSshTest, EachWayOfEndingEarlyHasItsMessage) {
    struct Case {
        const char* name;
        std::string far;      // the remote command's script, or
        std::string errText;  // what ssh itself writes before exiting with code (-N: signal N)
        int code;
        std::string message;
    };
    const std::string hostKeyUnknown =
        "the host key of far.example is not known: check it and add it to known_hosts, for "
        "example by running ssh -p 2222 ann@far.example once in a terminal";
    const std::string unreachable = "cannot reach far.example: ";
    // Status 255 is ssh's own failure, and other statuses belong to the remote command. Of several
    // lines on stderr the last one that isn't blank is expected in the message, with control
    // characters shown as question marks. In the mid-frame case the length prefix is octal 011, so
    // 9 bytes should follow its 4, making 13; only "ab" does, so 6 arrived.
    const Case cases[] = {
        {"tool missing", "", "sh: 1: quorvel-replica: not found\n", 127,
         "quorvel-replica is not installed on far.example (or not on its PATH; see "
         "QUORVEL_REMOTE_REPLICA)"},
        {"unknown host key", "",
         "No ED25519 host key is known for [far.example]:2222 and you have requested strict "
         "checking.\nHost key verification failed.\n",
         255, hostKeyUnknown},
        {"changed host key", "",
         "@@@@@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
         "Host key verification failed.\n",
         255,
         "the host key of far.example has changed since it was added to known_hosts: check that "
         "the machine is really far.example, then replace its line in known_hosts"},
        {"login needs a password", "", "ann@far.example: Permission denied (publickey,password).\n",
         255,
         "far.example refused the login: it needs a password or a key that ssh cannot use "
         "without asking, and Quorvel never asks; set up a key (or an ssh agent) for this login"},
        {"unknown name", "",
         "ssh: Could not resolve hostname far.example: Name or service not known\r\n", 255,
         unreachable + "Could not resolve hostname far.example: Name or service not known"},
        {"refused", "", "ssh: connect to host far.example port 2222: Connection refused\n", 255,
         unreachable + "connect to host far.example port 2222: Connection refused"},
        {"timed out", "", "ssh: connect to host far.example port 2222: Connection timed out\n", 255,
         unreachable + "connect to host far.example port 2222: Connection timed out"},
        {"no route", "", "ssh: connect to host far.example port 2222: No route to host\n", 255,
         unreachable + "connect to host far.example port 2222: No route to host"},
        {"no network", "", "ssh: connect to host far.example port 2222: Network is unreachable\n",
         255, unreachable + "connect to host far.example port 2222: Network is unreachable"},
        {"other ssh failure", "",
         "debug text\nkex_exchange_identification: read: Connection reset by peer\n\n  \n", 255,
         "ssh to far.example failed: kex_exchange_identification: read: Connection reset by peer"},
        {"ssh failure without a word", "", "", 255, "ssh to far.example failed (status 255)"},
        {"tool fails", "echo starting >&2; echo 'error: database is locked' >&2; exit 3\n", "", 0,
         "the replica process on far.example ended with status 3: error: database is locked"},
        {"tool writes terminal escapes", "printf 'bad \\033[2J\\007 thing\\n' >&2; exit 2\n", "", 0,
         "the replica process on far.example ended with status 2: bad ?[2J? thing"},
        {"tool fails silently", "exit 4\n", "", 0,
         "the replica process on far.example ended with status 4"},
        {"tool ends at once", "exit 0\n", "", 0, "far.example closed the connection"},
        {"tool ends mid-frame", "printf '\\000\\000\\000\\011ab'\n", "", 0,
         "truncated frame from far.example: the connection ended after 6 bytes of 13"},
        {"ssh killed", "", "", -9, "ssh to far.example was ended by signal 9: going"},
    };
    for (const Case& c : cases) {
        // A far script takes precedence, then a negative code. For -9 the script writes "going"
        // and kills its own shell with signal 9, hence the end of that message.
        if (!c.far.empty())
            FarSide(c.far);
        else if (c.code < 0)
            SshIs("echo going >&2; kill -" + std::to_string(-c.code) + " $$\n");
        else
            SshFails(c.errText, c.code);
        // Whatever the children print must not leak into this process's stdout, which is checked
        // to be empty below.
        testing::internal::CaptureStdout();
        std::unique_ptr<Channel> channel;
        Status status = Connect(&channel);
        // Connecting succeeds even where ssh fails at once: the program did start, and its failure
        // shows only in the conversation.
        ASSERT_TRUE(status.ok()) << status.message();
        // A frame larger than the socket buffer, so the failure may show while sending; what
        // arrived before is still read, and Receive tells why the conversation ended.
        const Status sent = channel->Send({1, std::string(1 << 20, 's')});
        Frame frame;
        status = channel->Receive(&frame);
        EXPECT_EQ(status.message(), c.message) << c.name;
        // Send may succeed, report just the closed connection, or already know the full reason,
        // depending on how soon the other end went away; a different message is an error.
        if (!sent.ok() && sent.message() != "far.example closed the connection") {
            EXPECT_EQ(sent.message(), c.message) << c.name;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        channel.reset();
        EXPECT_FALSE(HasChildren()) << c.name;
        // Back to the fake ssh, since a following case with a far script needs it to run that
        // script.
        ssh_.emplace("QUORVEL_SSH", dir_.File("ssh"));
    }
}

TEST_F(FakeSshTest, CloseReportsHowTheRemoteCommandEnded) {
    // cat reads until its input ends, so the script reaches exit 5 only once Close has ended that
    // input.
    FarSide("cat > /dev/null; echo 'disk full' >&2; exit 5\n");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(Connect(&channel).ok());
    ASSERT_TRUE(channel->Send({1, "bye"}).ok());
    EXPECT_EQ(channel->Close().message(),
              "the replica process on far.example ended with status 5: disk full");
    EXPECT_FALSE(HasChildren());
}

TEST_F(FakeSshTest, ASilentRemoteCommandIsStoppedAndReaped) {
    // exec keeps the process id, so the number written by the shell is that of the sleeping
    // command.
    FarSide("echo $$ > '" + dir_.File("far.pid") + "'\nexec sleep 600\n");
    std::unique_ptr<Channel> channel;
    int calls = 0;
    ASSERT_TRUE(Connect(&channel, Options(400ms, [&] { ++calls; })).ok());
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(), "far.example did not answer for 400 ms");
    EXPECT_GE(calls, 2);
    // An empty or missing file gives 0 here, which the next line rejects.
    const pid_t far = std::atoi(ReadFile(dir_.File("far.pid")).c_str());
    ASSERT_GT(far, 0);
    channel.reset();
    EXPECT_FALSE(HasChildren());
    // The sleeping command was in ssh's process group and went with it (it may linger as a
    // zombie of whoever adopted it).
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string state;
    for (;;) {
        state = ReadFile("/proc/" + std::to_string(far) + "/stat");
        // The state letter stands two places after the parenthesis closing the command name: in
        // "42 (sleep) Z" that is index 9, and Z is at 11. The last one is searched for because a
        // name may contain parentheses.
        const size_t close = state.rfind(')');
        if (state.empty() || (close != std::string::npos && state[close + 2] == 'Z')) break;
        // On timeout the loop just ends, and the check below fails showing the last state read.
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(state.empty() || state[state.rfind(')') + 2] == 'Z') << state;
}

TEST_F(FakeSshTest, CloseStopsARemoteCommandThatDoesNotFinish) {
    // sleep never reads its input, so ending that input does not make it finish and Close has to
    // stop it.
    FarSide("exec sleep 600\n");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(Connect(&channel, Options(300ms)).ok());
    ASSERT_TRUE(channel->Send({1, "bye"}).ok());
    EXPECT_EQ(channel->Close().message(), "far.example did not finish within 300 ms");
    EXPECT_FALSE(HasChildren());
}

TEST_F(FakeSshTest, AMissingSshProgramIsNamed) {
    // The value carries an argument too, yet the message names only the program. Unlike a script
    // that fails, a program that cannot be started makes Connect itself fail and leaves channel
    // null.
    ssh_.emplace("QUORVEL_SSH", dir_.File("no-such-ssh") + " -v");
    std::unique_ptr<Channel> channel;
    EXPECT_EQ(Connect(&channel).message(),
              "cannot start " + dir_.File("no-such-ssh") +
                  " to reach far.example: No such file or directory (install ssh, or name it in "
                  "QUORVEL_SSH)");
    EXPECT_EQ(channel, nullptr);
}

}  // namespace
}  // namespace quorvel::replication
