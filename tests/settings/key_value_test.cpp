// GetKeyValue: the key=value lookup, on the settings file's lines and on whole texts.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "settings/Settings.h"

namespace quorvel {
namespace {

struct LookupCase {
    const char* name;
    std::string key;
    std::string text;
    std::string expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class GetKeyValueTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GetKeyValueTest, GivesTheValue) {
    const LookupCase& c = GetParam();
    std::string text = c.text;
    EXPECT_EQ(GetKeyValue(c.key, text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lookups, GetKeyValueTest,
    ::testing::Values(
        LookupCase{"Plain", "IntervalTime", "IntervalTime=5\r\n", "5"},
        LookupCase{"LetterCaseIgnored", "IntervalTime", "intervaltime = 5\r\n", "5"},
        LookupCase{"KeyInUpperCase", "/S", "/s=10", "10"},
        LookupCase{"SpacesTrimmedInsideKept", "SourceFile", "SourceFile =  /data/my db.mdb  \r\n",
                   "/data/my db.mdb"},
        // Only spaces are trimmed: a tab belongs to the value.
        LookupCase{"TabIsNotTrimmed", "StartUpTime", "StartUpTime=\t30\r\n", "\t30"},
        LookupCase{"MissingKey", "StartUpTime", "IntervalTime=5\r\n", ""},
        LookupCase{"EmptyText", "IntervalTime", "", ""},
        LookupCase{"EmptyValue", "IntervalTime", "IntervalTime=\r\nStartUpTime=3\r\n", ""},
        LookupCase{"OnlySpacesAfterEquals", "IntervalTime", "IntervalTime=   \r\n", ""},
        LookupCase{"NoEqualsAnywhere", "IntervalTime", "IntervalTime\r\nStartUpTime\r\n", ""},
        // The first "=" after the key's start is taken, on a later line too.
        LookupCase{"EqualsOnLaterLine", "IntervalTime", "IntervalTime\r\nStartUpTime=30\r\n", "30"},
        LookupCase{"FurtherEqualsBelongToValue", "TargetFile", "TargetFile=/a=b.mdb\r\n",
                   "/a=b.mdb"},
        LookupCase{"FirstOccurrenceCounts", "IntervalTime", "IntervalTime=5\r\nIntervalTime=9\r\n",
                   "5"},
        LookupCase{"KeyInsideLongerWord", "SourceFile", "MySourceFile=x\r\nSourceFile=y\r\n", "x"},
        LookupCase{"KeyInsideAnotherValue", "SourceFile",
                   "TargetFile=/a/SourceFile=b.mdb\r\nSourceFile=c\r\n", "b.mdb"},
        LookupCase{"LastLineWithoutCrLf", "StartUpTime", "IntervalTime=5\r\nStartUpTime=7", "7"},
        // A line feed alone is no line end: the value runs on to the next CrLf.
        LookupCase{"LineFeedAloneRunsOn", "IntervalTime", "IntervalTime=5\nStartUpTime=3\n",
                   "5\nStartUpTime=3\n"},
        LookupCase{"CarriageReturnAloneRunsOn", "IntervalTime", "IntervalTime=5\rX=1\r\n",
                   "5\rX=1"},
        LookupCase{"JapaneseValue", "SourceFile", "SourceFile=/データ/元.mdb\r\n",
                   "/データ/元.mdb"},
        // The command line: the first "/S" decides, and the value is what follows its "=".
        LookupCase{"CommandLineDelay", "/S", "/S=30", "30"},
        LookupCase{"CommandLineSwitchAlone", "/S", "/S", ""}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

struct AppendCase {
    const char* name;
    std::string text;
    std::string afterLookup;
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class GetKeyValueAppendTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(GetKeyValueAppendTest, LeavesTheCallersTextEndingWithCrLf) {
    const AppendCase& c = GetParam();
    std::string text = c.text;
    GetKeyValue("IntervalTime", text);
    EXPECT_EQ(text, c.afterLookup);
}

INSTANTIATE_TEST_SUITE_P(
    CallersText, GetKeyValueAppendTest,
    ::testing::Values(AppendCase{"WithoutCrLf", "IntervalTime=5", "IntervalTime=5\r\n"},
                      AppendCase{"WithCrLf", "IntervalTime=5\r\n", "IntervalTime=5\r\n"},
                      AppendCase{"EndsWithCrOnly", "IntervalTime=5\r", "IntervalTime=5\r\r\n"},
                      AppendCase{"EndsWithLfOnly", "IntervalTime=5\n", "IntervalTime=5\n\r\n"},
                      AppendCase{"Empty", "", "\r\n"},
                      // The key is missing: the text still gets its CrLf.
                      AppendCase{"KeyMissing", "/S", "/S\r\n"}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
