// The frame and payload codec: frames, numbers and values, and what malformed payloads do.
#include "replication/remote/link/Wire.h"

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

namespace quorvel::replication {
namespace {

using namespace linktest;
using test::ScopedEnv;
using test::SshServer;
using test::TempDir;

// The codec

TEST(WireTest, FramesAreLengthTypeAndPayload) {
    // The length is four big-endian bytes and counts the type byte as well as the payload: "abc"
    // gives 3 + 1 = 4, then type 07, then the three letters. An empty payload therefore has length
    // 1, not 0.
    EXPECT_EQ(Hex(EncodeFrame({7, "abc"})), "0000000407616263");
    EXPECT_EQ(Hex(EncodeFrame({0, ""})), "0000000100");
    // With 300 payload bytes the length is 301, or 0x12d, which needs a second byte and so shows
    // the byte order. Only the five header bytes are compared.
    EXPECT_EQ(Hex(EncodeFrame({255, std::string(300, 'x')}).substr(0, 5)), "0000012dff");
}

TEST(WireTest, NumbersHaveTheirFixedEncodings) {
    struct Case {
        std::function<void(PayloadWriter&)> write;
        std::string hex;
    };
    // Varints carry seven bits a byte, lowest group first, with the high bit set while more
    // follow: 300 is 0x2c plus 2 * 128, hence ac 02. Int first folds the sign into the lowest bit,
    // so 0, -1, 1 become 0, 1, 2 and -64 still fits one byte as 127. Doubles are their eight IEEE
    // bytes, highest first. A Value is led by its storage class number.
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
        PayloadWriter w;
        c.write(w);
        EXPECT_EQ(Hex(w.data()), c.hex);
    }
}

TEST(WireTest, NumbersRoundTrip) {
    // The pairs 127 and 128, 16383 and 16384 lie on either side of 7 and 14 bits, where a varint
    // grows by one byte.
    const uint64_t unsignedCases[] = {
        0, 1, 127, 128, 16383, 16384, 1ull << 35, UINT64_MAX - 1, UINT64_MAX};
    const int64_t signedCases[] = {0,   1,         -1,        63,        -64,       64,
                                   -65, INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX, INT64_MIN + 1};
    // NaN is unequal to itself and -0.0 equals 0.0, so plain equality would fail on the one and
    // miss a lost sign on the other. The doubles are compared through ExpectSameValue instead.
    const double doubleCases[] = {0.0,
                                  -0.0,
                                  1.5,
                                  -1e308,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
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
    EXPECT_TRUE(r.AtEnd());
}

TEST(WireTest, ValuesKeepTheirStorageClass) {
    std::string binary;
    for (int k = 0; k < 256; ++k) binary.push_back(static_cast<char>(k));
    // Several entries differ in storage class alone, such as the integer, real, text and blob
    // forms of 1. The text with a zero byte needs its explicit length of 10, or the string would
    // end at "nul".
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
    // One payload holds the loose values, then the same values as a row, then a row of none, so
    // each read must stop exactly where the next item begins.
    w.Row(row).Row({});
    PayloadReader r(w.data());
    for (size_t k = 0; k < row.size(); ++k) {
        Value got;
        ASSERT_TRUE(r.Value(&got)) << k;
        ExpectSameValue(got, row[k], "value " + std::to_string(k));
    }
    // emptyRow starts with a value in it, so the read of the empty row passes only if it clears
    // what the caller passed in.
    Row gotRow, emptyRow = {Int(9)};
    // The limit is inclusive: a row of exactly row.size() values is accepted, and further down a
    // limit of 0 still admits an empty row.
    ASSERT_TRUE(r.Row(&gotRow, row.size()));
    ASSERT_EQ(gotRow.size(), row.size());
    for (size_t k = 0; k < row.size(); ++k)
        ExpectSameValue(gotRow[k], row[k], "row value " + std::to_string(k));
    ASSERT_TRUE(r.Row(&emptyRow, 0));
    EXPECT_TRUE(emptyRow.empty());
    EXPECT_TRUE(r.AtEnd());
}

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
    // Makes a row reader with its own limit. The limit is captured by value because the returned
    // function runs after rowOf has returned.
    auto rowOf = [](size_t maxValues) {
        return [maxValues](PayloadReader& r) {
            Row v;
            return r.Row(&v, maxValues);
        };
    };
    using namespace std::string_literals;
    // The s suffix keeps zero bytes: "\x00"s is one byte long, while the plain literal would turn
    // into an empty string. Nine varint bytes fill 63 bits, so the tenth may add only one more; 02
    // there overflows, whereas 01 in the huge length case gives UINT64_MAX. The row count of 2^32
    // - 1 gets past its SIZE_MAX limit and has to fail for lack of bytes.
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

TEST(WireTest, EveryTruncationOfARowFails) {
    PayloadWriter w;
    w.Row({Int(-300), Real(2.5), Text("text"), Blob(std::string("\0\1", 2)), Null()});
    const std::string whole = w.data();
    // A cut is noticed even between two values, because the leading count still promises five:
    // dropping only the last byte loses just the null.
    for (size_t size = 0; size < whole.size(); ++size) {
        PayloadReader r(std::string_view(whole).substr(0, size));
        Row row;
        EXPECT_FALSE(r.Row(&row, 5)) << "first " << size << " bytes";
    }
    PayloadReader r(whole);
    Row row;
    EXPECT_TRUE(r.Row(&row, 5));
    EXPECT_TRUE(r.AtEnd());
}

TEST(WireTest, TextFromAPeerIsShownWithoutControlCharacters) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text: ok (1, 'k')", "plain text: ok (1, 'k')"},
        {"\x1b[2J\rall in step\x07", "?[2J?all in step?"},
        {"a\nb\tc\x7f", "a?b?c?"},
        {"\xc2\x9b"
         "31m",
         "?31m"},  // CSI of the C1 set, as UTF-8
        {"\x9b"
         "31m \xff \xc3",
         "?31m ? ?"},                                              // bytes that are not UTF-8
        {"\xe5\x90\x8c\xe6\x9c\x9f", "\xe5\x90\x8c\xe6\x9c\x9f"},  // Japanese stays
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
        {"\xc0\xaf \xed\xa0\x80", "?? ???"},  // overlong, a surrogate
    };
    // A control character becomes one question mark even when it takes two bytes, as c2 9b does,
    // while malformed UTF-8 gives one for each byte: c0 af becomes two and ed a0 80 three.
    // Newline, tab and delete are replaced too.
    for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace quorvel::replication
