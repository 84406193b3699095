// The remote transport: the frame and payload codec, the channel over descriptors, the ssh
// command line (and what a remote shell makes of it), the ssh channel against a fake ssh and
// against a real sshd.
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

#include "SshServer.h"
#include "TestUtil.h"
#include "replication/remote/Channel.h"
#include "replication/remote/Wire.h"

namespace quorvel::replication {
namespace {

using test::ScopedEnv;
using test::SshServer;
using test::TempDir;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened, since a closed stream buffer is at its end
// at once. The wait on /proc further down relies on this to see that a process is gone.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary inside its own block, so the script is flushed and closed before chmod
// and before anyone runs it. Linux refuses to execute a file that is still open for writing ("Text
// file busy").
void WriteScript(const std::string& path, const std::string& body) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body; }
    chmod(path.c_str(), 0755);
}

Value Int(int64_t i) {
    Value v;
    v.type = SQLITE_INTEGER;
    v.i = i;
    return v;
}
Value Real(double d) {
    Value v;
    v.type = SQLITE_FLOAT;
    v.d = d;
    return v;
}
// One builder serves both string-like storage classes: text and blobs keep their bytes in s and
// differ by type alone, which is what the storage class tests check.
Value Text(std::string s, int type = SQLITE_TEXT) {
    Value v;
    v.type = type;
    v.s = std::move(s);
    return v;
}
Value Blob(std::string s) { return Text(std::move(s), SQLITE_BLOB); }
// A default Value is the SQL NULL; the encoding test below pins this, as it expects the single
// byte 05 for it.
Value Null() { return Value{}; }

std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned char matters: with a signed char, a byte such as 0xff would be negative, and c
    // >> 4 would index before the start of digits. For 0xac the two pushes are 'a' (10) and 'c'
    // (12).
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Same storage class and the same bits (so -0.0 and NaN compare too).
void ExpectSameValue(const Value& got, const Value& want, const std::string& what) {
    EXPECT_EQ(got.type, want.type) << what;
    if (want.type == SQLITE_INTEGER) {
        EXPECT_EQ(got.i, want.i) << what;
    }
    if (want.type == SQLITE_FLOAT) {
        // The bits are compared as integers because == on doubles says the opposite of what is
        // wanted twice: NaN == NaN is false, and 0.0 == -0.0 is true.
        uint64_t a, b;
        std::memcpy(&a, &got.d, 8);
        std::memcpy(&b, &want.d, 8);
        EXPECT_EQ(a, b) << what;
    }
    if (want.type == SQLITE_TEXT || want.type == SQLITE_BLOB) {
        // A plain truth check rather than EXPECT_EQ, which would print both strings when they
        // differ; some of the values compared here are several MiB long.
        EXPECT_TRUE(got.s == want.s) << what;
    }
}

// ---------------------------------------------------------------------------------------------
// The codec

TEST(WireTest, FramesAreLengthTypeAndPayload) {
    // The length field is four bytes, big-endian, and counts the type byte plus the payload but
    // not itself. "abc" gives 3 + 1 = 4, an empty payload gives 1, and 300 bytes give 301 = 0x12d.
    // A length of 0 is therefore not a frame at all.
    EXPECT_EQ(Hex(EncodeFrame({7, "abc"})), "0000000407616263");
    EXPECT_EQ(Hex(EncodeFrame({0, ""})), "0000000100");
    EXPECT_EQ(Hex(EncodeFrame({255, std::string(300, 'x')}).substr(0, 5)), "0000012dff");
}

// Pins the exact bytes and not just a round trip: both ends of a connection must agree on them, so
// a change that still round-trips within one build would break a conversation with a peer that
// uses the present encoding.
TEST(WireTest, NumbersHaveTheirFixedEncodings) {
    struct Case {
        std::function<void(PayloadWriter&)> write;
        std::string hex;
    };
    // Varints carry seven bits a byte, lowest first, with the top bit set on all but the last: 300
    // is 2 * 128 + 44, so 0x2c | 0x80 = ac, then 02. Signed numbers are zigzagged first (0, -1, 1
    // become 0, 1, 2), so -64 becomes 127 and fits one byte, while 64 becomes 128 and needs two.
    // Doubles are their eight bytes, highest first. A value starts with its SQLite type number,
    // and a row with its count: 02, then 01 02 for the integer 1, then 05 for NULL.
    const Case cases[] = {
        {[](PayloadWriter& w) { w.Varint(0); }, "00"},
        {[](PayloadWriter& w) { w.Varint(127); }, "7f"},
        {[](PayloadWriter& w) { w.Varint(128); }, "8001"},
        {[](PayloadWriter& w) { w.Varint(300); }, "ac02"},
        {[](PayloadWriter& w) { w.Varint(UINT64_MAX); }, "ffffffffffffffffff01"},
        {[](PayloadWriter& w) { w.Int(0); }, "00"},
        {[](PayloadWriter& w) { w.Int(-1); }, "01"},
        {[](PayloadWriter& w) { w.Int(1); }, "02"},
        {[](PayloadWriter& w) { w.Int(-64); }, "7f"},
        {[](PayloadWriter& w) { w.Int(64); }, "8001"},
        {[](PayloadWriter& w) { w.Int(INT64_MAX); }, "feffffffffffffffff01"},
        {[](PayloadWriter& w) { w.Int(INT64_MIN); }, "ffffffffffffffffff01"},
        {[](PayloadWriter& w) { w.Double(1.0); }, "3ff0000000000000"},
        {[](PayloadWriter& w) { w.Double(-2.5); }, "c004000000000000"},
        {[](PayloadWriter& w) { w.Bytes("ab"); }, "026162"},
        {[](PayloadWriter& w) { w.Value(Int(-1)); }, "0101"},
        {[](PayloadWriter& w) { w.Value(Text("1")); }, "030131"},
        {[](PayloadWriter& w) { w.Value(Blob("1")); }, "040131"},
        {[](PayloadWriter& w) { w.Value(Null()); }, "05"},
        {[](PayloadWriter& w) {
             w.Row({Int(1), Null()});
         },
         "02010205"},
    };
    for (const Case& c : cases) {
        // A fresh writer for each case, because data() holds everything written to a writer so
        // far.
        PayloadWriter w;
        c.write(w);
        EXPECT_EQ(Hex(w.data()), c.hex);
    }
}

TEST(WireTest, NumbersRoundTrip) {
    // The cases sit on both sides of each change in length: 127 is the last one-byte varint and
    // 128 the first of two bytes, 16383 the last of two and 16384 the first of three.
    const uint64_t unsignedCases[] = {
        0, 1, 127, 128, 16383, 16384, 1ull << 35, UINT64_MAX - 1, UINT64_MAX};
    // The same edges after zigzag: 63 and -64 become 126 and 127 and take one byte, 64 and -65
    // become 128 and 129 and take two. The extremes check that the mapping does not overflow.
    const int64_t signedCases[] = {0,   1,         -1,        63,        -64,       64,
                                   -65, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX, INT64_MIN + 1};
    const double doubleCases[] = {0.0,
                                  -0.0,
                                  1.5,
                                  -1e308,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    // All numbers go into one buffer. Bare numbers carry no type or separator, so the reads below
    // must come in the order of the writes, and a read that takes one byte too many or too few
    // upsets those after it.
    PayloadWriter w;
    for (uint64_t v : unsignedCases) w.Varint(v);
    for (int64_t v : signedCases) w.Int(v);
    for (double v : doubleCases) w.Double(v);
    PayloadReader r(w.data());
    for (uint64_t v : unsignedCases) {
        uint64_t got = 0;
        ASSERT_TRUE(r.Varint(&got));
        EXPECT_EQ(got, v);
    }
    for (int64_t v : signedCases) {
        int64_t got = 0;
        ASSERT_TRUE(r.Int(&got));
        EXPECT_EQ(got, v);
    }
    for (double v : doubleCases) {
        double got = 0;
        ASSERT_TRUE(r.Double(&got));
        ExpectSameValue(Real(got), Real(v), std::to_string(v));
    }
    // Nothing may be left over: this catches a reader that gets the values right but leaves bytes
    // behind.
    EXPECT_TRUE(r.AtEnd());
}

// SQLite tells 1, 1.0, '1' and x'31' apart, so a replica that received one for another would hold
// different data. The row mixes such lookalikes with empty strings, an embedded NUL, every byte
// value and sizes in the MiB range.
TEST(WireTest, ValuesKeepTheirStorageClass) {
    std::string binary;
    for (int k = 0; k < 256; ++k) binary.push_back(static_cast<char>(k));
    const Row row = {Int(1),
                     Real(1.0),
                     Text("1"),
                     Blob("1"),
                     Null(),
                     Int(INT64_MIN),
                     Real(-0.0),
                     Text(""),
                     Blob(""),
                     Text(std::string("nul\0inside", 10)),
                     Text("日本語のテキスト"),
                     Blob(binary),
                     Text(std::string(3 << 20, 't')),
                     Blob(std::string(5 << 20, '\xff'))};
    PayloadWriter w;
    for (const Value& v : row) w.Value(v);
    // The same values again as a row, then an empty row straight after it, so the reads also prove
    // that a row ends exactly where its count says.
    w.Row(row).Row({});
    PayloadReader r(w.data());
    for (size_t k = 0; k < row.size(); ++k) {
        Value got;
        ASSERT_TRUE(r.Value(&got)) << k;
        ExpectSameValue(got, row[k], "value " + std::to_string(k));
    }
    // emptyRow starts with a value in it, to show that reading a row of no values clears what the
    // caller passed in instead of appending to it.
    Row gotRow, emptyRow = {Int(9)};
    // The limit is inclusive: a row with exactly as many values as allowed is accepted. The empty
    // row below shows the same with a limit of 0.
    ASSERT_TRUE(r.Row(&gotRow, row.size()));
    ASSERT_EQ(gotRow.size(), row.size());
    for (size_t k = 0; k < row.size(); ++k)
        ExpectSameValue(gotRow[k], row[k], "row value " + std::to_string(k));
    ASSERT_TRUE(r.Row(&emptyRow, 0));
    EXPECT_TRUE(emptyRow.empty());
    EXPECT_TRUE(r.AtEnd());
}

// Each read has to return false on bytes that a broken or foreign peer could send, without reading
// past the end or believing a length that the payload cannot hold.
TEST(WireTest, MalformedPayloadsFailToRead) {
    struct Case {
        const char* name;
        std::string bytes;
        std::function<bool(PayloadReader&)> read;
    };
    auto varint = [](PayloadReader& r) {
        uint64_t v;
        return r.Varint(&v);
    };
    auto integer = [](PayloadReader& r) {
        int64_t v;
        return r.Int(&v);
    };
    auto real = [](PayloadReader& r) {
        double v;
        return r.Double(&v);
    };
    auto bytes = [](PayloadReader& r) {
        std::string v;
        return r.Bytes(&v);
    };
    auto value = [](PayloadReader& r) {
        Value v;
        return r.Value(&v);
    };
    // Makes a reader with its own limit on the number of values, so that one table can hold rows
    // refused for the limit and rows refused for their bytes.
    auto rowOf = [](size_t maxValues) {
        return [maxValues](PayloadReader& r) {
            Row v;
            return r.Row(&v, maxValues);
        };
    };
    using namespace std::string_literals;
    // Nine varint bytes carry 63 bits, so a tenth may only be 0 or 1: nine ff and then 02 would
    // set bit 64. The count ff ff ff ff 0f is 4294967295 with a single byte behind it, and
    // SIZE_MAX leaves only the bytes to refuse it. The s suffix keeps a lone \x00 as one byte,
    // where a plain literal would become an empty string. Literals are split after \x05 and \x04
    // because a hex escape would swallow the letters a to d.
    const Case cases[] = {
        {"empty varint", "", varint},
        {"varint cut after a continuation byte", "\x80", varint},
        {"varint of eleven bytes", std::string(10, '\x80') + "\x01"s, varint},
        {"varint above 64 bits", std::string(9, '\xff') + "\x02"s, varint},
        {"empty int", "", integer},
        {"double of seven bytes", std::string(7, '\0'), real},
        {"bytes longer than the payload",
         "\x05"
         "abcd",
         bytes},
        {"bytes with a huge length", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, bytes},
        {"empty value", "", value},
        {"value of type 0", "\x00"s, value},
        {"value of type 6", "\x06"s, value},
        {"integer value without its number", "\x01"s, value},
        {"real value cut short", "\x02\x3f\xf0"s, value},
        {"text value cut short",
         "\x03\x04"
         "ab"s,
         value},
        {"blob value without its length", "\x04"s, value},
        {"row with more values than allowed", "\x03\x05\x05\x05"s, rowOf(2)},
        {"row with a count beyond its bytes", "\xff\xff\xff\xff\x0f\x05"s, rowOf(SIZE_MAX)},
        {"row with fewer values than counted", "\x03\x05\x05"s, rowOf(10)},
        {"row with a bad value", "\x02\x05\x09"s, rowOf(10)},
        {"empty row", "", rowOf(10)},
    };
    for (const Case& c : cases) {
        PayloadReader r(c.bytes);
        EXPECT_FALSE(c.read(r)) << c.name;
    }
}

// The row holds one value of each storage class and takes 24 bytes: 1 for the count, 3 for -300, 9
// for the double, 6 for the text, 4 for the blob, 1 for NULL. The cuts from 0 to 23 bytes thus
// fall inside every kind of field as well as between values.
TEST(WireTest, EveryTruncationOfARowFails) {
    PayloadWriter w;
    w.Row({Int(-300), Real(2.5), Text("text"), Blob(std::string("\0\1", 2)), Null()});
    const std::string whole = w.data();
    for (size_t size = 0; size < whole.size(); ++size) {
        PayloadReader r(std::string_view(whole).substr(0, size));
        Row row;
        // The limit equals the true count, so a refusal can only come from the missing bytes. The
        // whole row is then read with the same limit and must succeed.
        EXPECT_FALSE(r.Row(&row, 5)) << "first " << size << " bytes";
    }
    PayloadReader r(whole);
    Row row;
    EXPECT_TRUE(r.Row(&row, 5));
    EXPECT_TRUE(r.AtEnd());
}

// ---------------------------------------------------------------------------------------------
// The channel over descriptors

struct SocketPair {
    // By convention in these tests the channel under test gets fd[0], and the test itself plays
    // the peer on fd[1]. The pair owns both descriptors and is declared before the channel, so it
    // outlives it.
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void CloseEnd(int k) {
        close(fd[k]);
        // Marks the end as closed so that the destructor skips it. Closing the number a second
        // time could hit an unrelated descriptor that has been given the same number since.
        fd[k] = -1;
    }
    void WriteRaw(std::string_view bytes) {
        // One blocking write with nobody reading yet, so the bytes must fit into the socket's
        // buffer; anything larger would hang the test here.
        ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

// silence is how long a channel waits without a byte from the peer before it gives up; waiting,
// when given, is called again and again during such a wait.
ChannelOptions Options(std::chrono::milliseconds silence, std::function<void()> waiting = {}) {
    ChannelOptions options;
    options.silence = silence;
    options.waiting = std::move(waiting);
    return options;
}

// Sizes chosen for their edges: an empty payload, one of 4 MiB that no default socket or pipe
// buffer holds, and 70000 bytes, which is more than 16 bits can count. Type 200 has its top bit
// set and shows that types are not treated as signed.
std::vector<Frame> SampleFrames() {
    return {{1, "hello"},
            {2, ""},
            {3, std::string(4 << 20, 'b')},
            {200, std::string(70000, 'c')},
            {4, "last"}};
}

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
            // Flips the top bit, so 1 comes back as 129 and 200 as 72. An answer can then not be
            // mistaken for a frame of the near side's own.
            frame.type ^= 0x80;
            ASSERT_TRUE(channel->Send(frame).ok());
            // Pushes the answer out before the next Receive, so that the near side gets it while
            // it may still be writing.
            ASSERT_TRUE(channel->Flush().ok());
        }
        EXPECT_TRUE(channel->Close().ok());
    });
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "near", Options(10s));
    // No Flush on this side: the answers below can only come if the channel itself moves queued
    // bytes along while it sends and receives. A Send that waited for room without reading would
    // deadlock here, with both sides stuck on full buffers.
    for (const Frame& frame : frames) ASSERT_TRUE(channel->Send(frame).ok());
    for (const Frame& sent : frames) {
        Frame frame;
        Status got = channel->Receive(&frame);
        ASSERT_TRUE(got.ok()) << got.message();
        EXPECT_EQ(frame.type, sent.type ^ 0x80);
        // int{} makes the type print as a number; a uint8_t would print as a character.
        EXPECT_TRUE(frame.payload == sent.payload) << "frame of type " << int{sent.type};
    }
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
    echo.join();
}

// Pipes are one-way, so a channel here reads from one descriptor and writes to another, as it does
// on the standard streams of a process. The payload of 200000 bytes exceeds the usual pipe
// capacity of 64 KiB and has to go through in parts.
TEST(FdChannelTest, PipesCarryFramesAndCloseEndsTheStream) {
    int toFar[2], toNear[2];
    // Close-on-exec keeps the ends out of programs started by this process. A child that inherited
    // a write end would hold the pipe open, and its reader would not see the end of the stream.
    ASSERT_EQ(pipe2(toFar, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(toNear, O_CLOEXEC), 0);
    std::thread far([&] {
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
    ASSERT_TRUE(channel->Send({1, std::string(200000, 'p')}).ok());
    Frame frame;
    ASSERT_TRUE(channel->Receive(&frame).ok());
    EXPECT_EQ(frame.type, 9);
    EXPECT_EQ(frame.payload, std::string(200000, 'p') + "!");
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
    // The far thread uses two of the four descriptors until its own Close returns, so they are
    // closed only after it has been joined.
    far.join();
    // A closed channel refuses further frames with an error; it does not drop them silently.
    EXPECT_FALSE(channel->Send({1, "after"}).ok());
    for (int fd : {toFar[0], toFar[1], toNear[0], toNear[1]}) close(fd);
}

// Builds a bare length field for streams that EncodeFrame would not produce. Each cast keeps the
// low byte of the shifted number: 10 gives 00 00 00 0a.
std::string BigEndian(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// Linux gives ru_maxrss in KiB. It is the highest value the process has reached and does not fall
// when memory is freed, so only the difference between two calls says something about the code
// between them.
long PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(FdChannelTest, BadStreamsFailWithAMessage) {
    struct Case {
        const char* name;
        std::string bytes;
        // True closes the peer's end after the bytes, so the channel meets the end of the stream.
        // False leaves it open, so the error has to come from the length field alone.
        bool closeAfter;
        std::string message;
    };
    // The letters "Welc" read as a big-endian number are 0x57656c63 = 1466264675, so a login
    // banner is caught by the length limit before anything is taken for a payload. A total in a
    // message includes the length field: a claimed length of 10 makes 14 bytes, of which 4 + 1 + 3
    // = 8 arrived. With only part of the length field there is no total to name.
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
        // The failure sticks. After a bad length there is no telling where the next frame would
        // start, so the channel repeats its first error and does not try to read on.
        EXPECT_EQ(channel->Receive(&frame).message(), c.message) << c.name << ", asked again";
    }
}

// A peer can claim about 955 MiB in four bytes. The buffer has to grow with what arrives and not
// with the claim, or a few such connections would exhaust memory.
TEST(FdChannelTest, TheLargestLengthAllocatesOnlyWhatArrives) {
    SocketPair pair;
    const long before = PeakResidentKiB();
    // kMaxFrameBytes itself is still a legal length, so the channel goes on to read the payload.
    // It gets 4 + 1 + 100000 = 100005 bytes of 4 + 1001048576 = 1001048580 before the end.
    pair.WriteRaw(BigEndian(kMaxFrameBytes) + "\x01" + std::string(100000, 'x'));
    pair.CloseEnd(1);
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", Options(5s));
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(),
              "truncated frame from peer: the connection ended after 100005 bytes of 1001048580");
    // The bound of 100 MiB is far above what 100 KB of data needs and far below the claimed size,
    // so noise from the allocator does not matter.
    EXPECT_LT(PeakResidentKiB() - before, 100 * 1024) << "KiB more at the peak";
}

TEST(FdChannelTest, SilenceEndsTheWaitAndWaitingIsCalledMeanwhile) {
    SocketPair pair;
    std::atomic<int> calls{0};
    auto channel =
        MakeFdChannel(pair.fd[0], pair.fd[0], "quiet.example", Options(300ms, [&] { ++calls; }));
    const auto start = std::chrono::steady_clock::now();
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(), "quiet.example did not answer for 300 ms");
    // Only a lower bound is checked. An upper one would fail on a busy machine, where a thread may
    // wake late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // The callback is for work that must go on during a long wait, so it has to run several times
    // within the limit and not just once at its end.
    EXPECT_GE(calls.load(), 2);
}

TEST(FdChannelTest, SilenceCountsFromTheLastByteNotFromTheStart) {
    SocketPair pair;
    std::atomic<int> calls{0};
    // 4 bytes of length, 1 of type and 4 of payload. At 100 ms before each byte the frame is
    // complete after about 900 ms, well past the limit of 600 ms, so a timer that was not reset by
    // arriving bytes would end the wait too early.
    const std::string bytes = EncodeFrame({5, "slow"});
    std::thread trickle([&] {
        for (char c : bytes) {
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(write(pair.fd[1], &c, 1), 1);
        }
    });
    // Nine bytes 100 ms apart take longer than the silence limit, but no gap reaches it.
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "slow", Options(600ms, [&] { ++calls; }));
    Frame frame;
    Status got = channel->Receive(&frame);
    // Joined before the assertions: ASSERT_TRUE may return from the test, and destroying a thread
    // that has not been joined ends the program.
    trickle.join();
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(frame.payload, "slow");
    // Bytes that trickle in must not starve the callback: it has to run about once per 100 ms here
    // too, although something keeps arriving.
    EXPECT_GE(calls.load(), 8);
}

TEST(FdChannelTest, SendingToAVanishedPeerIsAnErrorNotASignal) {
    // Socket and pipe: neither may raise SIGPIPE, which would end this test program.
    SocketPair pair;
    pair.CloseEnd(1);
    auto overSocket = MakeFdChannel(pair.fd[0], pair.fd[0], "gone", Options(5s));
    // A small frame is accepted even though the peer is gone; the error shows when Flush has to
    // get it written.
    ASSERT_TRUE(overSocket->Send({1, "x"}).ok());
    EXPECT_EQ(overSocket->Flush().message(), "gone closed the connection");

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // With the read end closed, a write to the pipe fails with EPIPE and raises SIGPIPE. Unlike
    // send on a socket, write has no flag to suppress the signal.
    close(fds[0]);
    // The reading side is a separate socket whose peer stays open, so the error can only come from
    // the output pipe.
    SocketPair input;
    auto overPipe = MakeFdChannel(input.fd[0], fds[1], "gone", Options(5s));
    // One MiB does not fit into a pipe, so the channel may already meet the error inside Send.
    // Either call may report it, with the same message.
    Status sent = overPipe->Send({1, std::string(1 << 20, 'x')});
    if (sent.ok()) sent = overPipe->Flush();
    EXPECT_EQ(sent.message(), "gone closed the connection");
    close(fds[1]);
    // A channel that blocks SIGPIPE around a write must also take the signal it caused, or it
    // would stay pending and strike once unblocked. sigpending shows whether one was left behind.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(FdChannelTest, WhatThePeerSaidBeforeLeavingIsStillReceived) {
    // A peer that answers with a last frame (its error, say) and goes away without reading.
    SocketPair pair;
    pair.WriteRaw(EncodeFrame({7, "cannot open the replica"}));
    pair.CloseEnd(1);
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", Options(5s));
    // The frame is larger than the socket buffer, so this Send runs into the closed peer. That
    // failure must not throw away what has arrived: the peer's last frame usually holds the real
    // reason.
    EXPECT_EQ(channel->Send({1, std::string(1 << 20, 'x')}).message(),
              "peer closed the connection");
    Frame frame;
    Status got = channel->Receive(&frame);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(frame.type, 7);
    EXPECT_EQ(frame.payload, "cannot open the replica");
    // Only when the received frames are used up does Receive report the closed connection. Sending
    // fails the same way before and after.
    EXPECT_EQ(channel->Receive(&frame).message(), "peer closed the connection");
    EXPECT_EQ(channel->Send({1, "more"}).message(), "peer closed the connection");
}

TEST(FdChannelTest, AFrameAboveTheLimitIsNotSent) {
    SocketPair pair;
    auto channel = MakeFdChannel(pair.fd[0], pair.fd[0], "peer", Options(5s));
    // The limit applies to the length field, which counts the type byte as well. A payload of
    // kMaxFrameBytes is therefore one byte too long, hence 1001048577 in the message.
    Frame huge{1, std::string(kMaxFrameBytes, 'h')};
    Status sent = channel->Send(huge);
    EXPECT_EQ(sent.message(),
              "a frame of 1001048577 bytes for peer is above the limit of 1001048576 bytes");
    huge.payload.pop_back();
    // The refusal concerns that one frame only: the channel stays usable and takes the next one.
    EXPECT_TRUE(channel->Send({1, "small"}).ok());
}

// ---------------------------------------------------------------------------------------------
// The ssh command line

RemoteLocation At(std::string host, std::string path, int port = 0, std::string user = "") {
    // Port 0 and an empty user mean "not given": the command line then has no -p or -l, and ssh
    // falls back to its own configuration.
    RemoteLocation location;
    location.host = std::move(host);
    location.path = std::move(path);
    location.port = port;
    location.user = std::move(user);
    return location;
}

TEST(RemoteCommandLineTest, WordsOfSshOptionsHostAndCommand) {
    using Words = std::vector<std::string>;
    struct Case {
        // nullopt leaves the variable unset, which is not the same as setting it to an empty
        // string. An empty QUORVEL_REMOTE_REPLICA counts as unset, while an empty QUORVEL_SSH is
        // an error.
        std::optional<std::string> ssh;
        std::optional<std::string> replica;
        RemoteLocation location;
        Words argv;
    };
    const std::string cmd = "quorvel-replica serve ";
    // The words of QUORVEL_SSH come first; ssh keeps the first value it gets for an option, so
    // they win over those added here. BatchMode=yes stops ssh from asking for passwords. The --
    // keeps the host from being read as an option. The path is put in single quotes, with a quote
    // inside written as '\'' (so it's.db becomes 'it'\''s.db'), and a leading dash gets ./ so that
    // the replica tool does not take it for an option.
    const Case cases[] = {
        {std::nullopt,
         std::nullopt,
         At("db.example", "/srv/a.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "db.example", cmd + "'/srv/a.db'"}},
        {std::nullopt,
         std::nullopt,
         At("db.example", "a.db", 2222, "ann"),
         {"ssh", "-o", "BatchMode=yes", "-p", "2222", "-l", "ann", "--", "db.example",
          cmd + "'a.db'"}},
        {std::nullopt,
         std::nullopt,
         At("::1", "-rf.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "::1", cmd + "'./-rf.db'"}},
        {std::nullopt,
         std::nullopt,
         At("h", "/-abs.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "h", cmd + "'/-abs.db'"}},
        {"/usr/bin/ssh -F '/home/ann/my config' -i \"key \\\"x\\\" \\n\\$\"",
         std::nullopt,
         At("h", "/a"),
         {"/usr/bin/ssh", "-F", "/home/ann/my config", "-i", "key \"x\" \\n$", "-o",
          "BatchMode=yes", "--", "h", cmd + "'/a'"}},
        {"  ssh\t-o ProxyJump=bastion\\ host\n-v ''  ",
         std::nullopt,
         At("h", "/a"),
         {"ssh", "-o", "ProxyJump=bastion host", "-v", "", "-o", "BatchMode=yes", "--", "h",
          cmd + "'/a'"}},
        {"ssh -o 'a'\"b\"c\\d",
         std::nullopt,
         At("h", "/a"),
         {"ssh", "-o", "abcd", "-o", "BatchMode=yes", "--", "h", cmd + "'/a'"}},
        {std::nullopt,
         "/opt/q/bin/quorvel-replica --quiet",
         At("h", "/it's.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "h",
          "/opt/q/bin/quorvel-replica --quiet serve '/it'\\''s.db'"}},
        {std::nullopt, "", At("h", "/a"), {"ssh", "-o", "BatchMode=yes", "--", "h", cmd + "'/a'"}},
    };
    for (const Case& c : cases) {
        // Both variables are set anew for each case and go out of scope at the end of it, so no
        // case sees the settings of another.
        ScopedEnv ssh("QUORVEL_SSH", c.ssh);
        ScopedEnv replica("QUORVEL_REMOTE_REPLICA", c.replica);
        Words argv;
        Status built = RemoteCommandLine(c.location, &argv);
        ASSERT_TRUE(built.ok()) << built.message();
        EXPECT_EQ(argv, c.argv) << c.ssh.value_or("(no QUORVEL_SSH)");
    }
}

TEST(RemoteCommandLineTest, UnsplittableSshCommandsAreRefused) {
    struct Case {
        std::string ssh;
        std::string message;
    };
    // In the third case the backslash escapes the second double quote, so the quoted part is still
    // open at the end. Splitting on would hand ssh words the user did not mean, so nothing is
    // guessed and the message names the character at fault.
    const Case cases[] = {
        {"ssh -F 'my config", "QUORVEL_SSH cannot be split into words: an unclosed '"},
        {"ssh -F \"my config", "QUORVEL_SSH cannot be split into words: an unclosed \""},
        {"ssh -F \"a\\\"", "QUORVEL_SSH cannot be split into words: an unclosed \""},
        {"ssh \\", "QUORVEL_SSH cannot be split into words: a \\ at the end"},
        {"", "QUORVEL_SSH is set but names no command"},
        {" \t\n", "QUORVEL_SSH is set but names no command"},
    };
    for (const Case& c : cases) {
        ScopedEnv ssh("QUORVEL_SSH", c.ssh);
        std::vector<std::string> argv{"left", "over"};
        EXPECT_EQ(RemoteCommandLine(At("h", "/a"), &argv).message(), c.message) << c.ssh;
    }
}

// Runs the remote command the way sshd does (the login shell with -c), with the replica tool
// replaced by a script that writes the arguments it got, one per NUL.
std::vector<std::string> ArgumentsOnTheFarSide(const TempDir& dir, const std::string& path) {
    const std::string seen = dir.File("seen");
    // printf repeats its format until the arguments are used up, so each of them is followed by a
    // NUL. An argument cannot contain a NUL itself, which makes this separator unambiguous even
    // for paths with line breaks.
    WriteScript(dir.File("show-args"), "printf '%s\\0' \"$@\" > '" + seen + "'\n");
    ScopedEnv ssh("QUORVEL_SSH", std::nullopt);
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir.File("show-args"));
    std::vector<std::string> argv;
    EXPECT_TRUE(RemoteCommandLine(At("h", path), &argv).ok());
    // Removes the output of the case before, so that a command that fails to run cannot pass with
    // an old result.
    unlink(seen.c_str());
    // The command runs inside the temporary directory, where *.db would match x.db and where an
    // injected touch would leave its file. It is handed over as $1 and not pasted into this
    // string, so the outer shell adds no round of expansion of its own.
    const std::string run = "cd '" + dir.path() + "' && /bin/sh -c \"$1\"";
    const pid_t pid = fork();
    if (pid == 0) {
        // The word after the script becomes $0 and the next one $1. The last word of argv is the
        // whole remote command, which ssh would send to the far side as one string.
        execl("/bin/sh", "sh", "-c", run.c_str(), "sh", argv.back().c_str(), nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and the buffered output that
        // the child copied from the test program and that the parent will still process itself.
        _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv.back();
    std::vector<std::string> args;
    const std::string text = ReadFile(seen);
    // The last argument ends in a NUL too, so find succeeds on each round. For "serve\0/a\0" the
    // first round takes 0 to 5 and continues at 6, the second takes 6 to 8 and stops at 9, the
    // size of the text.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

TEST(RemoteCommandLineTest, ThePathReachesTheRemoteShellAsOneArgument) {
    TempDir dir;
    { std::ofstream(dir.File("x.db")) << ""; }  // for a glob to match, were it expanded
    struct Case {
        std::string path;
        std::string seen;
    };
    // Each path holds something a shell would act on if the quoting failed: a quote, blanks, a
    // command separator, a substitution, a glob, a line break, a variable or a tilde. All have to
    // come through unchanged, apart from the ./ before a leading dash.
    const Case cases[] = {
        {"/srv/plain.db", "/srv/plain.db"},
        {"it's a.db", "it's a.db"},
        {"/srv/with  two   blanks/a b.db", "/srv/with  two   blanks/a b.db"},
        {"x.db; touch injected", "x.db; touch injected"},
        {"$(touch injected).db", "$(touch injected).db"},
        {"`touch injected`.db", "`touch injected`.db"},
        {"a\"b\\c'd'.db", "a\"b\\c'd'.db"},
        {"*.db", "*.db"},
        {"line\nbreak.db", "line\nbreak.db"},
        {"$HOME/a.db", "$HOME/a.db"},
        {"-n.db", "./-n.db"},
        {"~root/a.db", "~root/a.db"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArgumentsOnTheFarSide(dir, c.path), (std::vector<std::string>{"serve", c.seen}))
            << c.path;
    }
    // Three of the paths would have created this file if any shell on the way had run their touch.
    // It is checked once, after all cases have used the same directory.
    EXPECT_FALSE(std::filesystem::exists(dir.File("injected")));
}

// ---------------------------------------------------------------------------------------------
// The ssh channel against a fake ssh

// A stand-in for ssh that skips its options and the host, then runs the remote command as
// sshd would.
constexpr const char* kFakeSsh =
    "while [ \"$1\" != -- ]; do shift; done\n"
    "shift 2\n"
    "exec /bin/sh -c \"$1\"\n";

// Real processes run here: ConnectRemote starts the program named by QUORVEL_SSH, by default the
// fake, which runs the script named by QUORVEL_REMOTE_REPLICA. A test picks the behaviour of
// either side by writing a script and pointing a variable at it, and must do so before Connect.
class FakeSshTest : public ::testing::Test {
protected:
    void SetUp() override { WriteScript(dir_.File("ssh"), kFakeSsh); }

    // The remote replica tool is a script with this body.
    void FarSide(const std::string& body) {
        WriteScript(dir_.File("far"), body);
        // emplace destroys the previous ScopedEnv before it makes the new one, so a test may call
        // this repeatedly without nesting settings.
        replica_.emplace("QUORVEL_REMOTE_REPLICA", dir_.File("far"));
    }
    // ssh itself is a script with this body (and runs nothing remotely).
    void SshIs(const std::string& body) {
        WriteScript(dir_.File("other-ssh"), body);
        ssh_.emplace("QUORVEL_SSH", dir_.File("other-ssh"));
    }
    // ssh fails: it writes errText and exits with code.
    void SshFails(const std::string& errText, int code) {
        // errText is placed between single quotes in the script and so must not contain one.
        // Passing it through %s keeps printf from interpreting percent signs or backslashes in it.
        SshIs("printf '%s' '" + errText + "' >&2\nexit " + std::to_string(code) + "\n");
    }

    Status Connect(std::unique_ptr<Channel>* channel, ChannelOptions options = Options(10s)) {
        // Port and user are given so that the messages that suggest an ssh command can be checked
        // for -p 2222 and ann@.
        return ConnectRemote(At("far.example", "/srv/a.db", 2222, "ann"), options, channel);
    }

    // Whether this process has a child left, running or unreaped.
    static bool HasChildren() {
        int status;
        // waitpid gives 0 for a child that still runs and a pid for one that had ended but was not
        // reaped; both count as left behind. Only -1 with ECHILD means there is none. It looks at
        // the whole process, so it also finds helpers a channel may have started besides ssh.
        return waitpid(-1, &status, WNOHANG) >= 0 || errno != ECHILD;
    }

    TempDir dir_;
    // Initialised from dir_, so it has to stay declared after it: members are built in the order
    // of their declaration.
    std::optional<ScopedEnv> ssh_{std::in_place, "QUORVEL_SSH", dir_.File("ssh")};
    std::optional<ScopedEnv> replica_;
};

TEST_F(FakeSshTest, FramesGoToTheRemoteCommandAndBack) {
    FarSide("exec cat\n");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(Connect(&channel).ok());
    const std::vector<Frame> frames = SampleFrames();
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
    // Close itself has to reap ssh. The second check, after the reset, shows that the destructor
    // copes with a channel whose process is already gone.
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
    // Status 127 is a shell's "command not found" and 255 is ssh's own failure; other codes belong
    // to the remote tool. The reason quoted is the last line of stderr that is not blank, without
    // "ssh: " or the trailing \r, which skips "debug text" and "starting". Control characters
    // become ?, so \033[2J\007 turns into ?[2J? and cannot drive the user's terminal. In the
    // mid-frame case the length is octal 011 = 9, so 4 + 2 = 6 bytes of 4 + 9 = 13 came.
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
        // The remote script takes precedence, and code is then unused. A negative code makes the
        // ssh script kill itself, after a word on stderr that has to show up in the message.
        if (!c.far.empty())
            FarSide(c.far);
        else if (c.code < 0)
            SshIs("echo going >&2; kill -" + std::to_string(-c.code) + " $$\n");
        else
            SshFails(c.errText, c.code);
        // Output of ssh or of the remote command must not leak into this program's own stdout, so
        // it is captured for the whole conversation.
        testing::internal::CaptureStdout();
        std::unique_ptr<Channel> channel;
        Status status = Connect(&channel);
        // Connect only starts ssh and does not wait for a login, so it succeeds even when ssh
        // fails a moment later. The reason comes out of the first exchange.
        ASSERT_TRUE(status.ok()) << status.message();
        // A frame larger than the socket buffer, so the failure may show while sending; what
        // arrived before is still read, and Receive tells why the conversation ended.
        const Status sent = channel->Send({1, std::string(1 << 20, 's')});
        Frame frame;
        status = channel->Receive(&frame);
        EXPECT_EQ(status.message(), c.message) << c.name;
        // Depending on timing, Send may succeed, may see just the closed connection, or may
        // already know the full reason. Any other message would be wrong.
        if (!sent.ok() && sent.message() != "far.example closed the connection") {
            EXPECT_EQ(sent.message(), c.message) << c.name;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        channel.reset();
        EXPECT_FALSE(HasChildren()) << c.name;
        // Back to the fake ssh, since FarSide does not touch QUORVEL_SSH: without this, a remote
        // script case after an ssh failure would still run the failing ssh.
        ssh_.emplace("QUORVEL_SSH", dir_.File("ssh"));
    }
}

TEST_F(FakeSshTest, CloseReportsHowTheRemoteCommandEnded) {
    // cat runs until its input ends, so the script gets to its exit only if Close first ends the
    // stream and then waits for the process. A Close that waited first would run into its time
    // limit.
    FarSide("cat > /dev/null; echo 'disk full' >&2; exit 5\n");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(Connect(&channel).ok());
    ASSERT_TRUE(channel->Send({1, "bye"}).ok());
    EXPECT_EQ(channel->Close().message(),
              "the replica process on far.example ended with status 5: disk full");
    EXPECT_FALSE(HasChildren());
}

TEST_F(FakeSshTest, ASilentRemoteCommandIsStoppedAndReaped) {
    // The shell writes its own process id and then becomes sleep through exec, which keeps the id.
    // The test can thus follow the sleeping process itself.
    FarSide("echo $$ > '" + dir_.File("far.pid") + "'\nexec sleep 600\n");
    std::unique_ptr<Channel> channel;
    int calls = 0;
    ASSERT_TRUE(Connect(&channel, Options(400ms, [&] { ++calls; })).ok());
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(), "far.example did not answer for 400 ms");
    EXPECT_GE(calls, 2);
    const pid_t far = std::atoi(ReadFile(dir_.File("far.pid")).c_str());
    // atoi gives 0 for a missing or empty file, which would make the check of /proc below look at
    // the wrong path and pass for nothing.
    ASSERT_GT(far, 0);
    channel.reset();
    EXPECT_FALSE(HasChildren());
    // The sleeping command was in ssh's process group and went with it (it may linger as a
    // zombie of whoever adopted it).
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string state;
    for (;;) {
        state = ReadFile("/proc/" + std::to_string(far) + "/stat");
        // The line looks like "4711 (sleep) S 1 ...": the state is two characters after the
        // closing parenthesis. The search goes from the end because a program name may contain
        // parentheses itself. An empty text means that the process no longer exists.
        const size_t close = state.rfind(')');
        if (state.empty() || (close != std::string::npos && state[close + 2] == 'Z')) break;
        // A process that survives leads to a failed check below with its state shown, not to a
        // test that hangs for the 600 seconds of the sleep.
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(state.empty() || state[state.rfind(')') + 2] == 'Z') << state;
}

TEST_F(FakeSshTest, CloseStopsARemoteCommandThatDoesNotFinish) {
    FarSide("exec sleep 600\n");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(Connect(&channel, Options(300ms)).ok());
    ASSERT_TRUE(channel->Send({1, "bye"}).ok());
    // The silence limit bounds the wait in Close as well. sleep ignores the end of its input, so
    // Close has to stop it, reap it and still report that it did not finish.
    EXPECT_EQ(channel->Close().message(), "far.example did not finish within 300 ms");
    EXPECT_FALSE(HasChildren());
}

TEST_F(FakeSshTest, AMissingSshProgramIsNamed) {
    // The value has two words, and the message names just the first: it is the program that could
    // not be started, not the whole command line.
    ssh_.emplace("QUORVEL_SSH", dir_.File("no-such-ssh") + " -v");
    std::unique_ptr<Channel> channel;
    EXPECT_EQ(Connect(&channel).message(),
              "cannot start " + dir_.File("no-such-ssh") +
                  " to reach far.example: No such file or directory (install ssh, or name it in "
                  "QUORVEL_SSH)");
    // Here Connect itself fails, unlike when ssh starts and then ends with an error, and the
    // caller's pointer stays empty.
    EXPECT_EQ(channel, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The ssh channel over a real ssh connection

class RealSshTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(server_.Start()); }

    Status Connect(const std::string& path, std::unique_ptr<Channel>* channel,
                   SshServer::ClientOptions client = {}) {
        // Set only until this function returns: the command line is built and ssh started inside
        // ConnectRemote, and the channel does not need the variable after that.
        ScopedEnv ssh("QUORVEL_SSH", server_.SshCommand(client));
        RemoteLocation location;
        // Goes through the parser and not through At, so these tests cover the whole way from the
        // name a user types to the running ssh.
        Status parsed = ParseRemoteName("ssh://" + server_.host() + path, &location);
        if (!parsed.ok()) return parsed;
        return ConnectRemote(location, Options(20s), channel);
    }

    // Sends one frame and returns the first failure of sending or receiving the answer.
    static Status Exchange(Channel& channel) {
        // Sending may succeed although ssh is about to fail, since a few bytes can be queued
        // before the login is decided. The reason then comes from Receive.
        Status status = channel.Send({1, "hello"});
        Frame frame;
        if (status.ok()) status = channel.Receive(&frame);
        return status;
    }

    SshServer server_;
    TempDir dir_;
};

TEST_F(RealSshTest, FramesCrossAnSshConnection) {
    WriteScript(dir_.File("echo-peer"), "exec cat\n");
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir_.File("echo-peer"));
    std::unique_ptr<Channel> channel;
    Status connected = Connect("/srv/a.db", &channel);
    ASSERT_TRUE(connected.ok()) << connected.message();
    const std::vector<Frame> frames = SampleFrames();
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
        // Adding 1 promotes to int, so the cast brings the sum back to the width of a frame type:
        // 200 is answered as 201, and 255 would wrap to 0.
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
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port in address is still 0, which asks the kernel for a free one; getsockname then
        // tells which it chose. listen is not called, so a connection to it is refused.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
        close(fd);
    }
    // -F /dev/null shuts out the user's and the system's ssh configuration, where a proxy or an
    // alias could change the message this test compares.
    ScopedEnv ssh("QUORVEL_SSH", "ssh -F /dev/null");
    std::unique_ptr<Channel> channel;
    ASSERT_TRUE(ConnectRemote(At("127.0.0.1", "/srv/a.db", port), Options(20s), &channel).ok());
    Frame frame;
    EXPECT_EQ(channel->Receive(&frame).message(),
              "cannot reach 127.0.0.1: connect to host 127.0.0.1 port " + std::to_string(port) +
                  ": Connection refused");
}

TEST_F(RealSshTest, ThePathArrivesAsOneArgument) {
    const std::string seen = dir_.File("seen");
    WriteScript(dir_.File("show-args"), "printf '%s\\0' \"$@\" > '" + seen + "'\n");
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir_.File("show-args"));
    std::unique_ptr<Channel> channel;
    // The part /~/ of the name stands for the login directory: it is dropped, and the rest is
    // passed as a relative path, as the expected arguments show. The rest holds a quote, blanks,
    // two kinds of substitution and a semicolon for the real login shell to trip over.
    ASSERT_TRUE(Connect("/~/it's a $(touch x) `b`;c.db", &channel).ok());
    // The script reads no input and exits with 0, so Close both waits until the file is written
    // and confirms that the command ran to its end.
    Status closed = channel->Close();
    EXPECT_TRUE(closed.ok()) << closed.message();
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside the literal, where a plain C string would stop after
    // "serve". Comparing the whole file also shows that no third argument was passed.
    EXPECT_EQ(ReadFile(seen), "serve\0it's a $(touch x) `b`;c.db\0"s);
}

TEST_F(RealSshTest, FailuresOfTheConnectionHaveTheirMessages) {
    const std::string host = server_.host();
    struct Case {
        const char* name;
        SshServer::ClientOptions client;
        std::string message;
    };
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
    // No such program exists, so the remote shell ends with 127 once the login works. The other
    // two cases fail before any command is run and do not depend on this value.
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir_.File("no-such-dir/quorvel-replica"));
    for (const Case& c : cases) {
        std::unique_ptr<Channel> channel;
        Status connected = Connect("/srv/a.db", &channel, c.client);
        // Even a refused login or an unknown host key leaves Connect successful, because ssh has
        // only been started by then; Exchange brings out the reason.
        ASSERT_TRUE(connected.ok()) << connected.message();
        EXPECT_EQ(Exchange(*channel).message(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::replication
