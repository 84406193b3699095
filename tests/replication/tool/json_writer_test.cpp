// The replica tool's JSON writer, read back by an independent JSON parser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "replication/tool/Json.h"

namespace quorvel::replica_tool {
namespace {

using nlohmann::json;

// A document holding one string member, parsed back.
std::string RoundTrip(const std::string& text) {
    JsonWriter w;
    w.BeginObject();
    w.Key("s");
    w.String(text);
    w.EndObject();
    // Both parse and at throw, on malformed text or a missing member, so a broken document fails
    // the calling test.
    return json::parse(w.Finish()).at("s").get<std::string>();
}

TEST(JsonWriterTest, Base64FollowsTheStandardAlphabetAndPadding) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    // The last input reaches the end of the alphabet: 00 ff fe splits into the six-bit groups 0,
    // 15, 63 and 62, giving A, P, / and +.
    for (const Case& c : cases) EXPECT_EQ(Base64(c.in), c.out) << c.in;
}

TEST(JsonWriterTest, Utf8ValidationRejectsMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"日本語", true},
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE6\x97", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xFF", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(JsonWriterTest, StringsReadBackExactlyAndBadBytesBecomeReplacementCharacters) {
    for (const std::string& s : {std::string("quote \" backslash \\ slash /"),
                                 std::string("lines\r\n\ttab"), std::string("\x01\x1f\x7f", 3),
                                 std::string("nul \0 inside", 12), std::string("日本語 😀")})
        EXPECT_EQ(RoundTrip(s), s);
    // The literal is split because \xFFb would be read as one hex escape.
    EXPECT_EQ(RoundTrip("a\xFF"
                        "b"),
              "a\xEF\xBF\xBD"
              "b");
    // Replacement goes byte by byte: this sequence lacks its third byte, and the two left give two
    // U+FFFD, not one.
    EXPECT_EQ(RoundTrip("\xE6\x97"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonWriterTest, NumbersReadBackExactly) {
    // 5e-324 is the smallest double above zero and max() the largest, so the digits written must
    // be enough at both ends of the range.
    const double reals[] = {
        0.0, 0.1, -2.5, 1e300, 5e-324, 123456789.125, std::numeric_limits<double>::max()};
    const int64_t ints[] = {0, -1, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max()};
    JsonWriter w;
    w.BeginArray();
    for (double d : reals) w.Real(d);
    for (int64_t i : ints) w.Int(i);
    // JSON has no number for infinity, so the writer puts out a string, which the last two checks
    // expect.
    w.Real(std::numeric_limits<double>::infinity());
    w.Real(-std::numeric_limits<double>::infinity());
    w.EndArray();
    json doc = json::parse(w.Finish());
    size_t k = 0;
    for (double d : reals) {
        double back = doc.at(k++).get<double>();
        // Bytes are compared, which would also catch a changed sign of zero.
        EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << d;
    }
    for (int64_t i : ints) EXPECT_EQ(doc.at(k++).get<int64_t>(), i);
    // k now stands at 11, past seven reals and four integers, and is not moved on, hence k + 1 for
    // the second.
    EXPECT_EQ(doc.at(k), "Infinity");
    EXPECT_EQ(doc.at(k + 1), "-Infinity");
}

TEST(JsonWriterTest, ValuesCarryTheirStorageClass) {
    replication::Value integer, real, text, badText, blob, null;
    integer.type = 1;
    integer.i = 7;
    real.type = 2;
    real.d = 7;
    text.type = 3;
    text.s = "7";
    badText.type = 3;
    badText.s = "\xFF";
    blob.type = 4;
    blob.s = std::string("\0\x01", 2);
    JsonWriter w;
    w.BeginArray();
    for (const auto* v : {&integer, &real, &text, &badText, &blob, &null}) WriteValue(w, *v);
    w.EndArray();
    json doc = json::parse(w.Finish());
    EXPECT_EQ(doc[0], json::parse(R"({"type": "integer", "value": 7})"));
    EXPECT_EQ(doc[1]["type"], "real");
    // The library compares 7 and 7.0 as equal, so the kind of number is checked: the writer has to
    // keep a real recognisable as one.
    EXPECT_TRUE(doc[1]["value"].is_number_float()) << doc[1];
    EXPECT_EQ(doc[2], json::parse(R"({"type": "text", "value": "7"})"));
    // The text form alone loses the bad byte, so base64 carries the original: ff encodes as /w==.
    // Valid text has no such member.
    EXPECT_EQ(doc[3], json::parse(R"({"type": "text", "value": "\ufffd", "base64": "/w=="})"));
    EXPECT_EQ(doc[4], json::parse(R"({"type": "blob", "size": 2, "base64": "AAE="})"));
    EXPECT_EQ(doc[5], json::parse(R"({"type": "null"})"));
}

TEST(JsonWriterTest, EmptyAndNestedContainersAreWellFormed) {
    JsonWriter w;
    w.BeginObject();
    w.Key("empty");
    w.BeginArray();
    w.EndArray();
    w.Key("inline");
    w.BeginArray(true);
    w.BeginObject();
    w.Key("a");
    w.Null();
    w.EndObject();
    w.Bool(true);
    w.EndArray();
    w.Key("absent");
    w.StringOrNull("");
    w.EndObject();
    std::string text = w.Finish();
    EXPECT_EQ(json::parse(text), json::parse(R"({"empty": [], "inline": [{"a": null}, true],
                                                 "absent": null})"));
    // Parsing ignores layout, so the raw text is searched to see that BeginArray(true) keeps the
    // array and the object inside it on one line.
    EXPECT_NE(text.find(R"("inline": [{"a": null}, true])"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvel::replica_tool
