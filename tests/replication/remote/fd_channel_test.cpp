// The channel over descriptors: frames both ways, ends of streams, silence, vanished peers.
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

// The channel over descriptors

struct SocketPair {
    // -1 marks an end that is not open, so the destructor skips it.
    int fd[2] = {-1, -1};
    // EXPECT and not ASSERT, because the ASSERT macros return from the function, which a
    // constructor does not allow.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Resetting the slot to -1 keeps the destructor from closing the same number again, which by
    // then could belong to another descriptor. Closing end 1 after a write leaves the written
    // bytes readable at end 0, followed by the end of the stream.
    void CloseEnd(int k) {
        close(fd[k]);
        fd[k] = -1;
    }
    // Plays the peer at end 1 without a channel, so a test can send bytes that are no valid frame.
    // The callers write before anyone reads, so the bytes must fit in the socket's buffer, or this
    // blocking write would hang.
    void WriteRaw(std::string_view bytes) {
        ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

TEST(FdChannelTest, FramesCrossBothWaysWhileBothSidesWriteLargeFrames) {
    SocketPair pair;
    const std::vector<Frame> frames = SampleFrames();
    // The echo side answers each frame as soon as it has it, while the near side is still
    // writing the frames after it: neither may block on a full buffer.
    std::thread echo([&] {
        auto channel = MakeFdChannel(pair.fd[1], pair.fd[1], "echo", Options(10s));
        for (size_t k = 0; k < frames.size(); ++k) {
            Frame frame;
            Status got = channel->Receive(&frame);
            ASSERT_TRUE(got.ok()) << got.message();
            // Flipping the top bit tells an answer from the frame it answers: type 5 comes back as
            // 0x85. The near side applies the same flip when it compares.
            frame.type ^= 0x80;
            ASSERT_TRUE(channel->Send(frame).ok());
            // Send may leave a frame queued, so the answer is pushed out before the loop goes back
            // to waiting for the next frame.
            ASSERT_TRUE(channel->Flush().ok());
        }
        EXPECT_TRUE(channel->Close().ok());
    });
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "near", Options(10s));
    // All frames are sent before the first answer is read, and no Flush follows. The Receive calls
    // below must therefore also move whatever is still queued, or both sides would wait until the
    // silence limit.
    for (const Frame& frame : frames) ASSERT_TRUE(channel->Send(frame).ok());
    for (const Frame& sent : frames) {
        Frame frame;
        Status got = channel->Receive(&frame);
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(frame.type, sent.type ^ 0x80);
        EXPECT_TRUE(frame.payload == sent.payload) << "frame of type " << int{sent.type};
    }
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
    echo.join();
}

TEST(FdChannelTest, PipesCarryFramesAndCloseEndsTheStream) {
    int toFar[2], toNear[2];
    ASSERT_EQ(pipe2(toFar, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toNear, O_CLOEXEC), 0);
    std::thread far([&] {
        // The first descriptor is the one read from and the second the one written to. A pipe runs
        // one way, so each side takes the read end of one and the write end of the other.
        auto channel = MakeFdChannel(toFar[0], toNear[1], "near", Options(10s));
        Frame frame;
        ASSERT_TRUE(channel->Receive(&frame).ok());
        ASSERT_TRUE(channel->Send({9, frame.payload + "!"}).ok());
        // The near side closed: the stream ends although its descriptor is still open.
        Status next = channel->Receive(&frame);
        EXPECT_EQ(next.message(), "near closed the connection");
        EXPECT_TRUE(channel->Close().ok());
    });
    auto channel = MakeFdChannel(toNear[0], toFar[1], "far", Options(10s));
    // More than a Linux pipe holds by default (64 KiB), so the frame has to cross in several
    // pieces while the far thread reads.
    ASSERT_TRUE(channel->Send({1, std::string(200000, 'p')}).ok());
    Frame frame;
    ASSERT_TRUE(channel->Receive(&frame).ok());
    EXPECT_EQ(frame.type, 9);
    EXPECT_EQ(frame.payload, std::string(200000, 'p') + "!");
    // Close has to come before the join: the far thread's second Receive waits for exactly this
    // end of stream.
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
    far.join();
    EXPECT_FALSE(channel->Send({1, "after"}).ok());
    // Closed after the join, when neither channel can still be using these numbers.
    for (int fd : {toFar[0], toFar[1], toNear[0], toNear[1]}) close(fd);
}

// The four length bytes that open a frame, highest first: 10 becomes 00 00 00 0a. The braces build
// the string from four characters, so zero bytes are kept and do not end it.
std::string BigEndian(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// On Linux ru_maxrss is in KiB and is the highest value the process has reached, so it never
// falls. A difference between two calls shows growth beyond every earlier peak, in pages really
// touched.
long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(FdChannelTest, BadStreamsFailWithAMessage) {
    struct Case {
        const char* name;
        std::string bytes;
        // False leaves the peer connected and silent, so the error has to come from the length
        // alone; true makes the stream end after the bytes.
        bool closeAfter;
        std::string message;
    };
    // A length counts the type byte and the payload but not its own four bytes. Length 10 thus
    // announces 14 bytes in all, of which 4 + 1 + 3 = 8 arrive. For the text, the letters "Welc"
    // are read as the length: 0x57656c63 is 1466264675.
    const Case cases[] = {
        {"length above the limit", BigEndian(kMaxFrameBytes + 1), false,
         "peer sent a frame length of 1001048577 bytes, above the limit of 1001048576: what "
         "arrives is not a replica conversation"},
        {"text instead of frames", "Welcome to the machine\n", false,
         "peer sent a frame length of 1466264675 bytes, above the limit of 1001048576: what "
         "arrives is not a replica conversation"},
        {"length zero", BigEndian(0) + "x", false,
         "peer sent a frame length of 0: what arrives is not a replica conversation"},
        {"truncated payload", BigEndian(10) + "\x01" + "abc", true,
         "truncated frame from peer: the connection ended after 8 bytes of 14"},
        {"truncated length", std::string(2, '\0'), true,
         "truncated frame from peer: the connection ended after 2 bytes"},
        {"nothing at all", "", true, "peer closed the connection"},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        pair.WriteRaw(c.bytes);
        if (c.closeAfter) pair.CloseEnd(1);
        // The silence limit is long, so a channel that waited for the claimed bytes would fail
        // with the silence message instead.
        auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", Options(5s));
        Frame frame;
        Status got = channel->Receive(&frame);
        EXPECT_EQ(got.message(), c.message) << c.name;
        // A failed stream stays failed: the second call must repeat the first error and not take
        // leftover bytes for a new frame.
        EXPECT_EQ(channel->Receive(&frame).message(), c.message) << c.name << ", asked again";
    }
}

TEST(FdChannelTest, TheLargestLengthAllocatesOnlyWhatArrives) {
    SocketPair pair;
    const long before = PeakResidentKiB();
    // The length is exactly the limit, so it is accepted. The peer announces 4 + 1001048576 =
    // 1001048580 bytes and delivers 4 + 1 + 100000 = 100005.
    pair.WriteRaw(BigEndian(kMaxFrameBytes) + "\x01" + std::string(100000, 'x'));
    pair.CloseEnd(1);
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", Options(5s));
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(),
              "truncated frame from peer: the connection ended after 100005 bytes of 1001048580");
    // The bound is 100 MiB, about a tenth of the announced length, so a buffer filled to that
    // length up front would break it.
    EXPECT_LT(PeakResidentKiB() - before, 100 * 1024) << "KiB more at the peak";
}

TEST(FdChannelTest, SilenceEndsTheWaitAndWaitingIsCalledMeanwhile) {
    SocketPair pair;
    std::atomic<int> calls{0};
    auto channel =
        MakeFdChannel(pair.fd[0], pair.fd[0], "quiet.example", Options(300ms, [&] { ++calls; }));
    // Taken after the channel is made, so the wait is measured from the Receive call itself.
    const auto start = std::chrono::steady_clock::now();
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(), "quiet.example did not answer for 300 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Two calls within one 300 ms wait show that the callback runs during the wait and not just at
    // its end.
    EXPECT_GE(calls.load(), 2);
}

TEST(FdChannelTest, SilenceCountsFromTheLastByteNotFromTheStart) {
    SocketPair pair;
    std::atomic<int> calls{0};
    // Four length bytes, one type byte and four of payload: nine bytes, about 900 ms at this pace
    // against a limit of 600 ms.
    const std::string bytes = EncodeFrame({5, "slow"});
    std::thread trickle([&] {
        for (char c : bytes) {
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(write(pair.fd[1], &c, 1), 1);
        }
    });
    // Nine bytes 100 ms apart take longer than the silence limit, but no gap reaches it (the
    // least rate, which would end so slow a frame, is another test's).
    ChannelOptions options = Options(600ms, [&] { ++calls; });
    options.min_rate = 0;
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "slow", options);
    Frame frame;
    Status got = channel->Receive(&frame);
    // Joined before the assertion, which returns from the test on failure: destroying a thread
    // that was not joined ends the program.
    trickle.join();
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(frame.payload, "slow");
    EXPECT_GE(calls.load(), 8);
}

// Beyond the silence limit a frame must come at the least rate, however short the gaps: a peer
// that trickles a frame, or reads one that slowly, is stopped, and a whole conversation has a
// limit of its own however lively the peer. Each peer gives up after 5 s, so a channel without
// these bounds fails late and with another message.
TEST(FdChannelTest, SlowFramesAndLongConversationsAreStoppedWithinTheirBounds) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        // Runs on its own thread at end 1 and must return soon after stop is set, since the test
        // joins it.
        std::function<void(int fd, const std::atomic<bool>& stop)> peer;
        std::function<Status(Channel&)> call;
        const char* says;
        // Zero for the two cases that the least rate has to end, so that no conversation limit
        // gets in first.
        std::chrono::milliseconds limit;
    } cases[] = {
        {"a frame trickled in",
         [](int fd, const std::atomic<bool>& stop) {
             // 100005 bytes at one per 20 ms would take over half an hour. The gaps stay far below
             // the 300 ms of silence, so the silence limit never applies.
             const std::string bytes = EncodeFrame({5, std::string(100000, 'x')});
             for (size_t at = 0; !stop && at < bytes.size(); ++at) {
                 if (write(fd, bytes.data() + at, 1) != 1) return;
                 std::this_thread::sleep_for(20ms);
             }
         },
         [](Channel& ch) {
             Frame f;
             return ch.Receive(&f);
         },
         "peer sends too slowly: ", 0ms},
        {"a frame read slowly",
         [](int fd, const std::atomic<bool>& stop) {
             // At most 64 KiB per 20 ms is a little over 3 MiB a second, so the 4 MiB frame needs
             // more than a second to be taken.
             std::vector<char> buffer(64 * 1024);
             while (!stop && read(fd, buffer.data(), buffer.size()) > 0)
                 std::this_thread::sleep_for(20ms);
         },
         [](Channel& ch) {
             Status st = ch.Send(Frame{5, std::string(4 << 20, 'x')});
             // Send can return with bytes still queued, so the slow reader may be noticed in
             // either call.
             return st.ok() ? ch.Flush() : st;
         },
         "peer takes what is sent too slowly: ", 0ms},
        {"a lively peer past the conversation's limit",
         [](int fd, const std::atomic<bool>& stop) {
             const std::string bytes = EncodeFrame({5, "alive"});
             // Each write is a whole small frame and the next follows 50 ms later, which leaves
             // the conversation limit to end the loop.
             while (!stop && write(fd, bytes.data(), bytes.size()) > 0)
                 std::this_thread::sleep_for(50ms);
         },
         [](Channel& ch) {
             Frame f;
             Status st;
             while ((st = ch.Receive(&f)).ok()) {
             }
             return st;
         },
         "the conversation with peer ran past its time limit of 800 ms", 800ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            const auto until = Clock::now() + 5s;
            std::atomic<bool> late{false};
            // Raises late once the test is done or 5 s have passed, so a channel that never gives
            // up cannot keep the peer running forever.
            std::thread watch([&] {
                while (!stop && Clock::now() < until) std::this_thread::sleep_for(5ms);
                late = true;
            });
            std::atomic<bool> either{false};
            std::thread run([&] { c.peer(pair.fd[1], either); });
            while (!stop && !late) std::this_thread::sleep_for(5ms);
            // The flag the peer's loop watches, raised for either reason. It must be set before
            // the join below, which waits for that loop to end.
            either = true;
            run.join();
            watch.join();
        });
        ChannelOptions options = Options(300ms);
        // Set so high that both the trickled and the slowly read frame fall far short of it.
        options.min_rate = 16 << 20;
        options.limit = c.limit;
        auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", options);
        const auto start = Clock::now();
        const Status st = c.call(*channel);
        // Measured before the peer is stopped and joined, so its winding down is not counted.
        const auto took = Clock::now() - start;
        stop = true;
        peer.join();
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.message().find(c.says), std::string::npos) << st.message();
        // Well above the bounds of 300 ms and 800 ms, and below the 5 s after which the peer gives
        // up by itself.
        EXPECT_LT(took, 3s);
    }
}

TEST(FdChannelTest, SendingToAVanishedPeerIsAnErrorNotASignal) {
    // Socket and pipe: neither may raise SIGPIPE, which would end this test program.
    SocketPair pair;
    pair.CloseEnd(1);
    auto overSocket = MakeFdChannel(pair.fd[0], pair.fd[0], "gone", Options(5s));
    // A frame this small is accepted without an error although the peer is gone; the failure shows
    // in Flush.
    ASSERT_TRUE(overSocket->Send({1, "x"}).ok());
    EXPECT_EQ(overSocket->Flush().message(), "gone closed the connection");

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    // The input is a socket whose other end stays open, so the error can only come from writing to
    // the pipe.
    SocketPair input;
    auto overPipe = MakeFdChannel(input.fd[0], fds[1], "gone", Options(5s));
    Status sent = overPipe->Send({1, std::string(1 << 20, 'x')});
    if (sent.ok()) sent = overPipe->Flush();
    EXPECT_EQ(sent.message(), "gone closed the connection");
    close(fds[1]);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was blocked during the write and left waiting would strike later, so none may
    // be pending either.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(FdChannelTest, WhatThePeerSaidBeforeLeavingIsStillReceived) {
    // A peer that answers with a last frame (its error, say) and goes away without reading.
    SocketPair pair;
    pair.WriteRaw(EncodeFrame({7, "cannot open the replica"}));
    pair.CloseEnd(1);
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", Options(5s));
    // The failed write must not discard the frame that already lies in the socket's buffer; the
    // Receive below still gets it.
    EXPECT_EQ(channel->Send({1, std::string(1 << 20, 'x')}).message(),
              "peer closed the connection");
    Frame frame;
    Status got = channel->Receive(&frame);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(frame.type, 7);
    EXPECT_EQ(frame.payload, "cannot open the replica");
    // With the last frame handed over, reading now reports the end of the stream, and sending
    // keeps failing with the same message.
    EXPECT_EQ(channel->Receive(&frame).message(), "peer closed the connection");
    EXPECT_EQ(channel->Send({1, "more"}).message(), "peer closed the connection");
}

TEST(FdChannelTest, AFrameAboveTheLimitIsNotSent) {
    SocketPair pair;
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", Options(5s));
    // The type byte counts towards the limit, so a payload of exactly kMaxFrameBytes makes a frame
    // one byte too long.
    Frame huge{1, std::string(kMaxFrameBytes, 'h')};
    Status sent = channel->Send(huge);
    EXPECT_EQ(sent.message(),
              "a frame of 1001048577 bytes for peer is above the limit of 1001048576 bytes");
    huge.payload.pop_back();
    // Refusing a frame does not spoil the channel: a later one within the limit is still accepted.
    EXPECT_TRUE(channel->Send({1, "small"}).ok());
}

}  // namespace
}  // namespace quorvel::replication
