// The numbers of the settings file: the leading decimal number, rounding halves to even and
// clamping into 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "settings/Settings.h"

namespace quorvel {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

TEST(RoundHalfEvenTest, RoundsHalvesToTheEvenNeighbour) {
    struct Case {
        double value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {0.0, 0},         {0.5, 0},
        {1.5, 2},         {2.5, 2},
        {3.5, 4},         {-0.5, 0},
        {-1.5, -2},       {-2.5, -2},
        {7.5, 8},         {2.4999, 2},
        {2.5001, 3},      {-2.5001, -3},
        {-2.4999, -2},    {1e15 + 0.5, 1'000'000'000'000'000},
        {36000.5, 36000}, {36001.5, 36002},
        {86399.7, 86400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RoundHalfEven(c.value), c.expected) << "value " << c.value;
    }
}

TEST(RoundHalfEvenTest, OutOfRangeValuesSaturate) {
    EXPECT_EQ(RoundHalfEven(1e300), kInt64Max);
    EXPECT_EQ(RoundHalfEven(-1e300), kInt64Min);
    EXPECT_EQ(RoundHalfEven(std::numeric_limits<double>::infinity()), kInt64Max);
    EXPECT_EQ(RoundHalfEven(-std::numeric_limits<double>::infinity()), kInt64Min);
    EXPECT_EQ(RoundHalfEven(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(LeadingNumberTest, ReadsTheLongestLeadingDecimalNumber) {
    struct Case {
        std::string text;
        double expected;
        bool found;
    };
    const Case cases[] = {
        {"5", 5, true},
        {"  42", 42, true},
        {"-1", -1, true},
        {"+3", 3, true},
        {"2.5", 2.5, true},
        {"-0.25", -0.25, true},
        {".5", 0.5, true},
        {"5.", 5, true},
        {"007", 7, true},
        // What follows the number is no part of it: a value that runs on over the next lines
        // of a file with line feeds alone still reads as its first number.
        {"5\nStartUpTime=30\nSourceFile=/a.mdb\n", 5, true},
        {"10分", 10, true},
        {"1e3", 1, true},
        {"1,5", 1, true},
        {"3.5.7", 3.5, true},
        {"", 0, false},
        {"abc", 0, false},
        {"-", 0, false},
        {".", 0, false},
        {"-.", 0, false},
        {"- 5", 0, false},
        {"\t5", 0, false},
        // Full-width digits, sign and decimal point, as a Japanese input method types them,
        // read as their ASCII forms, alone or mixed with ASCII.
        {"５", 5, true},
        {"３０", 30, true},
        {"０５", 5, true},
        {"－１", -1, true},
        {"＋３", 3, true},
        {"２．５", 2.5, true},
        {"1５", 15, true},
        {"３０秒", 30, true},
        {"５分", 5, true},
        // Other full-width forms stay what they are: no number.
        {"＊５", 0, false},
        {"ａ", 0, false},
    };
    for (const Case& c : cases) {
        bool found = !c.found;
        EXPECT_DOUBLE_EQ(LeadingNumber(c.text, &found), c.expected) << "text \"" << c.text << '"';
        EXPECT_EQ(found, c.found) << "text \"" << c.text << '"';
    }
}

TEST(LeadingNumberTest, HugeNumbersStayFinite) {
    const std::string manyNines(400, '9');
    EXPECT_EQ(LeadingNumber(manyNines), std::numeric_limits<double>::infinity());
    EXPECT_EQ(RoundHalfEven(LeadingNumber("-" + manyNines)), kInt64Min);
    EXPECT_EQ(LeadingNumber("0." + std::string(400, '0') + "1"), 0.0);
    EXPECT_EQ(LeadingNumber("99999999999"), 99999999999.0);
}

TEST(ClampToInt32Test, ClampsIntoTheSigned32BitRange) {
    EXPECT_EQ(ClampToInt32(0), 0);
    EXPECT_EQ(ClampToInt32(-7), -7);
    EXPECT_EQ(ClampToInt32(2147483647), 2147483647);
    EXPECT_EQ(ClampToInt32(2147483648), 2147483647);
    EXPECT_EQ(ClampToInt32(-2147483648LL), -2147483647 - 1);
    EXPECT_EQ(ClampToInt32(-2147483649LL), -2147483647 - 1);
    EXPECT_EQ(ClampToInt32(kInt64Max), 2147483647);
    EXPECT_EQ(ClampToInt32(kInt64Min), -2147483647 - 1);
}

}  // namespace
}  // namespace quorvel
