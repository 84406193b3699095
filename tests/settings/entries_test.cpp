// ReadEntries: the settings file split into fields at commas and line ends.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "settings/Settings.h"

namespace quorvel {
namespace {

using Entries = std::vector<std::string>;

struct EntriesCase {
    const char* name;
    std::string contents;
    Entries expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EntriesCase& c, std::ostream* os) { *os << c.name; }

class ReadEntriesTest : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(ReadEntriesTest, SplitsIntoFields) {
    const EntriesCase& c = GetParam();
    EXPECT_EQ(ReadEntries(c.contents), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ReadEntriesTest,
    ::testing::Values(
        EntriesCase{"Empty", "", {}},
        EntriesCase{"LinesEndedByCrLf", "A=1\r\nB=2\r\n", {"A=1", "B=2"}},
        EntriesCase{"LastLineWithoutLineEnd", "A=1\r\nB=2", {"A=1", "B=2"}},
        EntriesCase{"LineFeedsAlone", "A=1\nB=2\n", {"A=1", "B=2"}},
        EntriesCase{"CarriageReturnsAlone", "A=1\rB=2\r", {"A=1", "B=2"}},
        EntriesCase{"MixedLineEnds", "A=1\r\nB=2\nC=3\rD=4", {"A=1", "B=2", "C=3", "D=4"}},
        // CR followed by LF is one line end; LF followed by CR is two.
        EntriesCase{"LfThenCrIsTwoLineEnds", "A=1\n\rB=2", {"A=1", "", "B=2"}},
        EntriesCase{"BlankLineGivesEmptyField", "A=1\r\n\r\nB=2\r\n", {"A=1", "", "B=2"}},
        EntriesCase{"CommaSplits", "SourceFile=/data/a,b.mdb\r\n", {"SourceFile=/data/a", "b.mdb"}},
        EntriesCase{"CommaAtLineEndLeavesEmptyField", "a,\r\nb", {"a", "", "b"}},
        EntriesCase{
            "SpacesAroundTrimmedInsideKept", "  Source File = a b  \r\n", {"Source File = a b"}},
        EntriesCase{"TabsCountAsSpaces", "\tA=1\t \r\n \tB=2\t", {"A=1", "B=2"}},
        EntriesCase{"SpacesAroundCommaFields", "a , b ,c", {"a", "b", "c"}},
        EntriesCase{"QuotedFieldKeepsCommasAndSpaces",
                    "\"SourceFile=/data/a,b.mdb \"\r\nX",
                    {"SourceFile=/data/a,b.mdb ", "X"}},
        EntriesCase{"QuotedFieldAfterBlanks", "  \"a,b\"  ,c", {"a,b", "c"}},
        EntriesCase{"TextAfterClosingQuoteDropped",
                    "\"a,b\"xyz,c\r\n\"d\" e f\r\ng",
                    {"a,b", "c", "d", "g"}},
        EntriesCase{"UnclosedQuoteRunsToLineEnd", "\"a,b\r\nc", {"a,b", "c"}},
        EntriesCase{"UnclosedQuoteAtEndOfFile", "x\r\n\"a, b", {"x", "a, b"}},
        EntriesCase{"EmptyQuotedField", "\"\",a", {"", "a"}},
        // A quote that does not open the field is an ordinary character.
        EntriesCase{"QuoteInsideField", "A=\"x,y\"", {"A=\"x", "y\""}},
        EntriesCase{
            "JapaneseText", "SourceFile=/データ/元.mdb\r\n", {"SourceFile=/データ/元.mdb"}}),
    [](const ::testing::TestParamInfo<EntriesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
