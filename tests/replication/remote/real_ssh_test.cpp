// The ssh channel over a real ssh connection to a test sshd on 127.0.0.1.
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

// The ssh channel over a real ssh connection

class RealSshTest : public ::testing::Test {
protected:
    // Each test gets its own server, since the fixture is built anew per test; the fatal assertion
    // here makes gtest skip the test body when the server does not start.
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    Status Connect(const std::string& path, std::unique_ptr<Channel>* channel,
                   SshServer::ClientOptions client = {}) {
        ScopedEnv ssh("QUORVEL_SSH", server_.SshCommand(client));
        RemoteLocation location;
        Status parsed = ParseRemoteName("ssh://" + server_.host() + path, &location);
        // A name that does not parse ends here, before any connection is tried, and leaves
        // *channel as it was.
        if (!parsed.ok()) return parsed;
        return ConnectRemote(location, Options(20s), channel);
    }

    // Sends one frame and returns the first failure of sending or receiving the answer.
    static Status Exchange(Channel& channel) {
        Status status = channel.Send({1, "hello"});
        Frame frame;
        // Receives only after a successful send, so the message of an earlier failure is not
        // replaced by a later one.
        if (status.ok()) status = channel.Receive(&frame);
        return status;
    }

    SshServer server_;
    TempDir dir_;
};

TEST_F(RealSshTest, FramesCrossAnSshConnection) {
    // The script ignores its arguments and returns the bytes as they came, so type and payload
    // must both match what was sent.
    WriteScript(dir_.File("echo-peer"), "exec cat\n");
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir_.File("echo-peer"));
    std::unique_ptr<Channel> channel;
    Status connected = Connect("/srv/a.db", &channel);
    ASSERT_TRUE(connected.ok()) << connected.message();
    const std::vector<Frame> frames = SampleFrames();
    // Every frame goes out before the first answer is read, so answers have to wait in between and
    // still come back in sending order.
    for (const Frame& frame : frames) ASSERT_TRUE(channel->Send(frame).ok());
    for (const Frame& sent : frames) {
        Frame frame;
        Status got = channel->Receive(&frame);
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(frame.type, sent.type);
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole payload.
        EXPECT_TRUE(frame.payload == sent.payload);
    }
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
}

TEST_F(RealSshTest, AChannelOnTheFarSidesStandardStreamsAnswersAndClosesInStep) {
    // The far side is a program with a channel on its descriptors 0 and 1, as sshd gives them.
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", QUORVEL_BUILD_DIR "/tests/remote_echo_peer");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(Connect("/srv/a.db", &channel).ok());
    const std::vector<Frame> frames = SampleFrames();
    for (const Frame& frame : frames) ASSERT_TRUE(channel->Send(frame).ok());
    for (const Frame& sent : frames) {
        Frame frame;
        Status got = channel->Receive(&frame);
        ASSERT_TRUE(got.ok()) << got.message();
        // The peer answers with the type raised by one, 1 becoming 2, which shows that a program
        // decoded the frame and did not just echo bytes. The sum is an int; the cast brings it
        // back to the width of a type, so 255 would wrap to 0.
        EXPECT_EQ(frame.type, static_cast<uint8_t>(sent.type + 1));
        EXPECT_TRUE(frame.payload == sent.payload);
    }
    // Both sides close; the far program ends with 0, or Close says what it wrote.
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
}

TEST(RealSshClientTest, AClosedPortCannotBeReached) {
    // A port nothing listens on: bound for a moment to find it, then closed.
    int port = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then
        // reads back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
        close(fd);
    }
    // With -F /dev/null ssh reads no configuration file, so settings of the machine or user cannot
    // alter the outcome.
    ScopedEnv ssh("QUORVEL_SSH", "ssh -F /dev/null");
    std::unique_ptr<Channel> channel;
    // Connecting succeeds even though nothing listens: the refusal only shows at the first Receive
    // below.
    ASSERT_TRUE(ConnectRemote(At("127.0.0.1", "/srv/a.db", port), Options(20s), &channel).ok());
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(),
              "cannot reach 127.0.0.1: connect to host 127.0.0.1 port " + std::to_string(port) +
                  ": Connection refused");
}

TEST_F(RealSshTest, ThePathArrivesAsOneArgument) {
    const std::string seen = dir_.File("seen");
    // Ends each argument with a zero byte, so a path split at its spaces would show up as several
    // arguments.
    WriteScript(dir_.File("show-args"), "printf '%s\\0' \"$@\" > '" + seen + "'\n");
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir_.File("show-args"));
    std::unique_ptr<Channel> channel;
    // The quote, spaces, $( ), backticks and semicolon would each be acted on by a shell if left
    // unquoted. The leading /~/ is not part of what arrives: the far side gets the path from
    // "it's" on.
    ASSERT_TRUE(Connect("/~/it's a $(touch x) `b`;c.db", &channel).ok());
    // Closing comes before reading the file, because the script may still be writing it until
    // then.
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes inside the literal; a plain C string would end after
    // "serve".
    EXPECT_EQ(ReadFile(seen), "serve\0it's a $(touch x) `b`;c.db\0"s);
}

TEST_F(RealSshTest, FailuresOfTheConnectionHaveTheirMessages) {
    const std::string host = server_.host();
    struct Case {
        const char* name;
        SshServer::ClientOptions client;
        std::string message;
    };
    // Each case changes at most one client option. The missing program set below matters to the
    // first case only, as the other two fail before a far command can run.
    const Case cases[] = {
        {"tool missing",
         {},
         "quorvel-replica is not installed on " + host +
             " (or not on its PATH; see QUORVEL_REMOTE_REPLICA)"},
        {"unknown host key",
         {.knowsHostKey = false},
         "the host key of " + host +
             " is not known: check it and add it to known_hosts, for example by running ssh " +
             host + " once in a terminal"},
        {"key not authorized",
         {.authorizedKey = false},
         host + " refused the login: it needs a password or a key that ssh cannot use without "
                "asking, and Quorvel never asks; set up a key (or an ssh agent) for this login"},
    };
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir_.File("no-such-dir/quorvel-replica"));
    for (const Case& c : cases) {
        std::unique_ptr<Channel> channel;
        Status connected = Connect("/srv/a.db", &channel, c.client);
        // Even these connections open without an error; the message comes from the first exchange
        // of frames.
        ASSERT_TRUE(connected.ok()) << connected.message();
        EXPECT_EQ(Exchange(*channel).message(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::replication
