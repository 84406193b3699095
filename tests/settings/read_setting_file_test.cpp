// ReadSettingFile: Quorvel.ini read into a window's sync list and into the run-time values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/FaultyFileSystem.h"
#include "platform/sim/SimPlatform.h"
#include "settings/Settings.h"
#include "support/MainWindowFixture.h"

namespace quorvel {
namespace {

// The two failures differ in their text alone: this one is for a file that is not there, the next
// for one that is there but cannot be read.
constexpr const char* kMissingMessage = "Quorvel.ini（設定ファイル）が見つかりませんでした";
constexpr const char* kUnreadableMessage = "Quorvel.ini（設定ファイル）を読み込めませんでした";

// One source with its targets in list order. The defaulted comparison covers the path and the
// targets, so a changed order counts as a difference.
struct Source {
    std::string path;
    std::vector<std::string> targets;
    bool operator==(const Source&) const = default;
};
using SyncList = std::vector<Source>;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Source. A source with one target prints as "/s0.mdb" [ "/t0.mdb" ], and one without targets as
// "/s0.mdb" [ ].
void PrintTo(const Source& source, std::ostream* os) {
    *os << '"' << source.path << "\" [";
    for (const std::string& target : source.targets) *os << " \"" << target << '"';
    *os << " ]";
}

// A window with the two lists that the reading fills, as the main window and the dialog have.
class ListWindow {
public:
    // Element 0 of the target lists is made here, before any reading, and the array is built
    // around it. This is why a window without sources still has one target list.
    explicit ListWindow(SimPlatform& sim) : form_(sim.createForm("frmLists", FormStyle::kSizable)) {
        sources_ = form_->addListBox("lstSourceFiles", -1, Rect{120, 4080, 3375, 2040}, 7);
        ListBox* element0 = form_->addListBox("lstTargetFiles", 0, Rect{3600, 4080, 3735, 2040}, 8);
        targets_ = std::make_unique<TargetListArray>(*form_, *element0, 8);
    }

    // Refers to this window's own lists, so what ReadSettingFile puts into it can be read back
    // through contents(). The window must outlive the use of the result.
    SyncListWindow syncList() { return SyncListWindow{*sources_, *targets_}; }
    ListBox& sources() { return *sources_; }
    TargetListArray& targets() { return *targets_; }

    // The sync list as the window holds it; fails the test when the array does not hold one
    // target list per source (element 0 alone without sources).
    SyncList contents() {
        SyncList list;
        const int count = sources_->count();
        // No sources give a size of 1, three sources a size of 3. An EXPECT is used because the
        // fatal ASSERT macros cannot stand in a function that returns a value.
        EXPECT_EQ(targets_->size(), count == 0 ? 1 : count);
        for (int i = 0; i < count; ++i) {
            Source source{sources_->item(i), {}};
            // An index may have no element, so it is checked before it is used. A gap fails the
            // test, and the source is still listed, without targets, so that the comparison shows
            // the rest.
            if (targets_->exists(i)) {
                for (int t = 0; t < (*targets_)[i].count(); ++t) {
                    source.targets.push_back((*targets_)[i].item(t));
                }
            } else {
                ADD_FAILURE() << "no target list " << i;
            }
            list.push_back(source);
        }
        return list;
    }

private:
    // Members are destroyed from the last to the first, so targets_ goes before the form that it
    // was built on. Keep form_ declared first.
    std::unique_ptr<Form> form_;
    // Points to the list box that the form handed out; this class does not delete it.
    ListBox* sources_ = nullptr;
    std::unique_ptr<TargetListArray> targets_;
};

class ReadSettingFileTest : public MainWindowFixture {
protected:
    // The clock stands at a whole second, so tests that do not set it can expect a LastSyncTime of
    // exactly 36000, with no rounding involved.
    ReadSettingFileTest() {
        values.WorkDir = workDir;
        sim.setClock(36000.0);
    }

    // Gives the path of the file read, or an empty string on failure. The sync list and the
    // run-time values come back through lists and values, so a test has to write its file and
    // adjust values before the call.
    std::string Read() { return ReadSettingFile(lists.syncList(), values, sim); }

    // Opened in binary mode because the fixtures differ in their line ends, which a text mode
    // could translate. A missing fixture yields an empty string, which would pass for an empty
    // settings file, hence the check on the stream.
    std::string FixtureBytes(const std::string& name) {
        const std::string path =
            std::string(QUORVEL_SOURCE_DIR) + "/tests/settings/fixtures/" + name;
        std::ifstream in(path, std::ios::binary);
        EXPECT_TRUE(in.good()) << "missing fixture " << path;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Built before the constructor's body runs, from the sim that the base class has already set
    // up.
    ListWindow lists{sim};
};

// --- Contents of the file, as a table ---

struct ContentsCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // Written to the settings file as they are, line ends included.
    std::string bytes;
    SyncList expected;
    // In seconds, although IntervalTime in the file is in minutes: 5 there is 300 here.
    int intervalSeconds;
    // In seconds in the file as well, so the number is rounded and clamped but not multiplied.
    int startUpSeconds;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ContentsCase& c, std::ostream* os) { *os << c.name; }

// Takes its parameter through WithParamInterface because the fixture is already a GoogleTest test
// class; TestWithParam would bring in that base a second time.
class ReadSettingContentsTest : public ReadSettingFileTest,
                                public ::testing::WithParamInterface<ContentsCase> {};

// One read is checked from every side: the path returned, the lists, the three values and the
// absence of messages. Contents that make no sense, such as a number that is none, are therefore
// accepted silently and read as 0.
TEST_P(ReadSettingContentsTest, FillsTheSyncListAndTheValues) {
    const ContentsCase& c = GetParam();
    WriteSettingFile(c.bytes);
    EXPECT_EQ(Read(), workDir + "/Quorvel.ini");
    EXPECT_EQ(lists.contents(), c.expected);
    EXPECT_EQ(values.IntervalSeconds, c.intervalSeconds);
    EXPECT_EQ(values.StartUpSeconds, c.startUpSeconds);
    EXPECT_EQ(values.LastSyncTime, 36000);
    EXPECT_TRUE(sim.messageBoxes().empty());
}

const std::string kInt32Max = "2147483647";

// Two rules show in the numbers. Rounding comes before multiplying: 2.5 minutes become 2 and then
// 120 seconds, not 150, while 2.51 become 3 and 180. The interval is clamped in whole minutes:
// 35791394 * 60 is 2147483640, and one more minute would pass 2147483647, so 99999999 minutes end
// at 2147483640. The start-up delay has no factor and reaches the 32-bit limits themselves. In the
// sync list, a target belongs to the nearest non-empty source above it and is dropped when there
// is none.
INSTANTIATE_TEST_SUITE_P(
    Contents, ReadSettingContentsTest,
    ::testing::Values(
        ContentsCase{"Empty", "", {}, 0, 0},
        ContentsCase{"TwoNumbersNoSources", "IntervalTime=5\r\nStartUpTime=30\r\n", {}, 300, 30},
        ContentsCase{"LowerCaseAndSpacesAroundEquals",
                     "intervaltime = 5\r\nstartuptime = 9\r\n",
                     {},
                     300,
                     9},
        // Minutes are rounded, halves to even, before they are multiplied.
        ContentsCase{"IntervalHalfRoundsDownToEven", "IntervalTime=2.5\r\n", {}, 120, 0},
        ContentsCase{"IntervalHalfRoundsUpToEven", "IntervalTime=3.5\r\n", {}, 240, 0},
        ContentsCase{"IntervalHalfToZero", "IntervalTime=0.5\r\n", {}, 0, 0},
        ContentsCase{"IntervalNegativeHalf", "IntervalTime=-2.5\r\n", {}, -120, 0},
        ContentsCase{"IntervalNotAHalf", "IntervalTime=2.51\r\n", {}, 180, 0},
        ContentsCase{"StartUpHalfUp", "StartUpTime=7.5\r\n", {}, 0, 8},
        ContentsCase{"StartUpHalfDown", "StartUpTime=6.5\r\n", {}, 0, 6},
        ContentsCase{"IntervalEmptyValue", "IntervalTime=\r\nStartUpTime=3\r\n", {}, 0, 3},
        ContentsCase{"IntervalMissing", "StartUpTime=3\r\n", {}, 0, 3},
        ContentsCase{"IntervalNegative", "IntervalTime=-1\r\n", {}, -60, 0},
        ContentsCase{"IntervalNoNumber", "IntervalTime=often\r\nStartUpTime=soon\r\n", {}, 0, 0},
        ContentsCase{
            "NumberWithTrailingText", "IntervalTime=5分\r\nStartUpTime=12 秒\r\n", {}, 300, 12},
        ContentsCase{"FullWidthNumbers", "IntervalTime=５\r\nStartUpTime=３０\r\n", {}, 300, 30},
        ContentsCase{
            "FullWidthSignAndPoint", "IntervalTime=２．５\r\nStartUpTime=－７\r\n", {}, 120, -7},
        ContentsCase{"FirstOccurrenceCounts",
                     "IntervalTime=5\r\nStartUpTime=1\r\nIntervalTime=9\r\nStartUpTime=2\r\n",
                     {},
                     300,
                     1},
        // A key line without "=" takes the file's next "=".
        ContentsCase{
            "KeyWithoutEqualsTakesNextOne", "IntervalTime\r\nStartUpTime=30\r\n", {}, 1800, 30},
        ContentsCase{"LastLineWithoutCrLf",
                     "IntervalTime=1\r\nSourceFile=/a.mdb\r\nTargetFile=/b.mdb",
                     {{"/a.mdb", {"/b.mdb"}}},
                     60,
                     0},
        ContentsCase{
            "NumbersAfterSources",
            "SourceFile=/a.mdb\r\nTargetFile=/b.mdb\r\nIntervalTime=3\r\nStartUpTime=4\r\n",
            {{"/a.mdb", {"/b.mdb"}}},
            180,
            4},
        // Clamped: the interval's seconds and the start-up delay fit 32 bits.
        ContentsCase{"IntervalAboveRange", "IntervalTime=99999999\r\n", {}, 35791394 * 60, 0},
        ContentsCase{"IntervalAtRange", "IntervalTime=35791394\r\n", {}, 2147483640, 0},
        ContentsCase{"IntervalBelowRange", "IntervalTime=-99999999\r\n", {}, -35791394 * 60, 0},
        ContentsCase{"StartUpAboveRange", "StartUpTime=3000000000\r\n", {}, 0, 2147483647},
        ContentsCase{"StartUpBelowRange", "StartUpTime=-3000000000\r\n", {}, 0, -2147483647 - 1},
        ContentsCase{"StartUpHugeDigits",
                     "StartUpTime=" + std::string(400, '9') + "\r\n",
                     {},
                     0,
                     2147483647},
        ContentsCase{"SourcesAndTargetsInOrder",
                     "SourceFile=/s0.mdb\r\nTargetFile=/t0a.mdb\r\nTargetFile=/t0b.mdb\r\n"
                     "SourceFile=/s1.mdb\r\nTargetFile=/t1.mdb\r\n",
                     {{"/s0.mdb", {"/t0a.mdb", "/t0b.mdb"}}, {"/s1.mdb", {"/t1.mdb"}}},
                     0,
                     0},
        ContentsCase{"SourceWithoutTargets",
                     "SourceFile=/s0.mdb\r\nSourceFile=/s1.mdb\r\nTargetFile=/t1.mdb\r\n",
                     {{"/s0.mdb", {}}, {"/s1.mdb", {"/t1.mdb"}}},
                     0,
                     0},
        ContentsCase{"LastSourceWithoutTargets",
                     "SourceFile=/s0.mdb\r\nSourceFile=/s1.mdb\r\n",
                     {{"/s0.mdb", {}}, {"/s1.mdb", {}}},
                     0,
                     0},
        // An empty SourceFile is passed over: its targets join the source above.
        ContentsCase{
            "EmptySourcePassedOver",
            "SourceFile=/s0.mdb\r\nTargetFile=/t0.mdb\r\nSourceFile=\r\nTargetFile=/t1.mdb\r\n",
            {{"/s0.mdb", {"/t0.mdb", "/t1.mdb"}}},
            0,
            0},
        ContentsCase{"EmptyTargetPassedOver",
                     "SourceFile=/s0.mdb\r\nTargetFile=  \r\n",
                     {{"/s0.mdb", {}}},
                     0,
                     0},
        ContentsCase{"TargetBeforeAnySourcePassedOver",
                     "TargetFile=/stray.mdb\r\nSourceFile=/s0.mdb\r\nTargetFile=/t0.mdb\r\n",
                     {{"/s0.mdb", {"/t0.mdb"}}},
                     0,
                     0},
        ContentsCase{"OnlyTargets", "TargetFile=/stray.mdb\r\n", {}, 0, 0},
        ContentsCase{
            "UnquotedCommaSplitsThePath", "SourceFile=/data/a,b.mdb\r\n", {{"/data/a", {}}}, 0, 0},
        ContentsCase{"QuotedLineKeepsTheComma",
                     "\"SourceFile=/data/a,b.mdb\"\r\n",
                     {{"/data/a,b.mdb", {}}},
                     0,
                     0},
        ContentsCase{"SpacesAroundTrimmedInsideKept",
                     "SourceFile =  /data/my db.mdb  \r\nTargetFile= /my copy.mdb \r\n",
                     {{"/data/my db.mdb", {"/my copy.mdb"}}},
                     0,
                     0},
        ContentsCase{"FurtherEqualsInPath",
                     "SourceFile=/s.mdb\r\nTargetFile=/a=b.mdb\r\n",
                     {{"/s.mdb", {"/a=b.mdb"}}},
                     0,
                     0},
        ContentsCase{"EqualSourcesEachWithOwnList",
                     "SourceFile=/s.mdb\r\nTargetFile=/t1.mdb\r\nSourceFile=/s.mdb\r\nTargetFile=/"
                     "t2.mdb\r\n",
                     {{"/s.mdb", {"/t1.mdb"}}, {"/s.mdb", {"/t2.mdb"}}},
                     0,
                     0},
        ContentsCase{"KeysInAnyCase",
                     "sourcefile=/s.mdb\r\nTARGETFILE=/t.mdb\r\n",
                     {{"/s.mdb", {"/t.mdb"}}},
                     0,
                     0},
        ContentsCase{
            "OtherTextPassedOver",
            "[Section]\r\n; comment\r\n\r\nSourceFile=/s.mdb\r\nhello\r\nTargetFile=/t.mdb\r\n",
            {{"/s.mdb", {"/t.mdb"}}},
            0,
            0},
        ContentsCase{"JapanesePaths",
                     "SourceFile=/データ/元.mdb\r\nTargetFile=/写し/先.mdb\r\n",
                     {{"/データ/元.mdb", {"/写し/先.mdb"}}},
                     0,
                     0}),
    [](const ::testing::TestParamInfo<ContentsCase>& info) {
        return std::string(info.param.name);
    });

// --- Small fixture files ---

struct FixtureCase {
    // Name of the file in the fixtures folder; the part before the dot names the test.
    const char* file;
    SyncList expected;
    int intervalSeconds;
    int startUpSeconds;
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class ReadSettingFixtureTest : public ReadSettingFileTest,
                               public ::testing::WithParamInterface<FixtureCase> {};

// The fixture's bytes are copied into the work folder under the settings file's fixed name,
// because ReadSettingFile takes a folder and not a file name.
TEST_P(ReadSettingFixtureTest, ReadsTheFile) {
    const FixtureCase& c = GetParam();
    WriteSettingFile(FixtureBytes(c.file));
    EXPECT_EQ(Read(), workDir + "/Quorvel.ini");
    EXPECT_EQ(lists.contents(), c.expected);
    EXPECT_EQ(values.IntervalSeconds, c.intervalSeconds);
    EXPECT_EQ(values.StartUpSeconds, c.startUpSeconds);
}

// The intervals are whole minutes in seconds: 300 is 5 minutes, 120 is 2 and 600 is 10. A value of
// 0 is also what a missing key gives.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadSettingFixtureTest,
    ::testing::Values(
        FixtureCase{"typical.ini",
                    {{"/data/master.mdb", {"/data/copy1.mdb", "/data/copy2.mdb"}},
                     {"/data/second.mdb", {"/backup/second.mdb"}}},
                    300,
                    0},
        // Line feeds alone: the lookup's values run on to the end of the file, yet their
        // leading numbers are 5 and 30; the entries still end at each line feed.
        FixtureCase{"lf_only.ini",
                    {{"/data/master.mdb", {"/data/copy1.mdb"}},
                     {"/data/second.mdb", {"/backup/second.mdb"}}},
                    300,
                    30},
        FixtureCase{"cr_only.ini", {{"/data/master.mdb", {"/data/copy1.mdb"}}}, 120, 6},
        FixtureCase{"quoted.ini",
                    {{"/data/a,b.mdb",
                      {"/data/c", "/data/my copy.mdb", "/data/e.mdb", "/data/f.mdb",
                       "/data/open, quote.mdb"}}},
                    600,
                    0},
        FixtureCase{"empty.ini", {}, 0, 0}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
        std::string name = info.param.file;
        // Cuts "typical.ini" to "typical", since a dot is not allowed in a GoogleTest name.
        return name.substr(0, name.find('.'));
    });

// The lookup itself sees the line-feed file as one long value: the number is its first part.
TEST_F(ReadSettingFileTest, LineFeedFileValueRunsOnButReadsAsFive) {
    // Not const, because GetKeyValue takes the text by reference and appends a CrLf when the text
    // does not end with one.
    std::string contents = FixtureBytes("lf_only.ini");
    const std::string interval = GetKeyValue("IntervalTime", contents);
    EXPECT_EQ(interval.substr(0, 2), "5\n");
    // This target is found inside the interval's value, so the value did not stop at the first
    // line feed; the number comes out right because LeadingNumber stops at the first character
    // that is no part of it.
    EXPECT_NE(interval.find("TargetFile=/backup/second.mdb"), std::string::npos);
    EXPECT_EQ(LeadingNumber(interval), 5.0);
}

// --- The reading's effects ---

TEST_F(ReadSettingFileTest, CreatedTargetListsAreHiddenAndNothingIsSelected) {
    // Three sources need three target lists, so elements 1 and 2 have to be created by the
    // reading.
    WriteSettingFile("SourceFile=/s0.mdb\r\nSourceFile=/s1.mdb\r\nSourceFile=/s2.mdb\r\n");
    // Taken before the read and compared after it: filling the list must not count as a click on
    // it.
    const int clicks = sim.form("frmLists").listBox("lstSourceFiles").clickCount();
    Read();
    ASSERT_EQ(lists.targets().size(), 3);
    EXPECT_TRUE(lists.targets()[0].isVisible());
    EXPECT_FALSE(lists.targets()[1].isVisible());
    EXPECT_FALSE(lists.targets()[2].isVisible());
    // The target lists lie on top of each other, which is why the created ones have to start
    // hidden.
    EXPECT_EQ(lists.targets()[2].rect(), lists.targets()[0].rect());
    // An index of -1 means that no source is selected.
    EXPECT_EQ(lists.sources().selectedIndex(), -1);
    EXPECT_EQ(sim.form("frmLists").listBox("lstSourceFiles").clickCount(), clicks);
}

TEST_F(ReadSettingFileTest, LastSyncTimeIsTheClockRoundedHalfToEven) {
    WriteSettingFile("IntervalTime=1\r\n");
    // The first two are halves that go to the even neighbour, down and then up. The last passes
    // 86400, the seconds in a day, and is kept as 86401 without starting again at 0.
    const struct {
        double clock;
        int expected;
    } cases[] = {{36000.5, 36000}, {36001.5, 36002}, {36001.49, 36001}, {86400.7, 86401}};
    for (const auto& c : cases) {
        sim.setClock(c.clock);
        // ReadSettingFile may edit WorkDir, so each round starts from the same folder, and with a
        // fresh window as well.
        values.WorkDir = workDir;
        ListWindow fresh(sim);
        ReadSettingFile(fresh.syncList(), values, sim);
        EXPECT_EQ(values.LastSyncTime, c.expected) << "clock " << c.clock;
    }
}

TEST_F(ReadSettingFileTest, TrailingSeparatorIsRemovedFromWorkDir) {
    WriteSettingFile("IntervalTime=2\r\n");
    // With the separator left in place, the path returned would have two of them before the file
    // name.
    values.WorkDir = workDir + "/";
    EXPECT_EQ(Read(), workDir + "/Quorvel.ini");
    EXPECT_EQ(values.WorkDir, workDir);
    EXPECT_EQ(values.IntervalSeconds, 120);
}

// No settings file is written here: WorkDir is trimmed even when the read then fails. One
// separator goes and the other stays.
TEST_F(ReadSettingFileTest, OnlyOneTrailingSeparatorIsRemoved) {
    values.WorkDir = workDir + "//";
    Read();
    EXPECT_EQ(values.WorkDir, workDir + "/");
}

TEST_F(ReadSettingFileTest, WorkDirWithoutTrailingSeparatorStaysAsItIs) {
    // An empty file is enough, as it is read successfully and shows no message.
    WriteSettingFile("");
    Read();
    EXPECT_EQ(values.WorkDir, workDir);
}

// The values that a read finding no file must leave alone.
void PresetValues(RunValues& values) {
    // Three different numbers, none of them 0 or the clock's 36000, so that a value reset, swapped
    // or taken from the clock would be noticed.
    values.IntervalSeconds = 111;
    values.StartUpSeconds = 222;
    values.LastSyncTime = 333;
}

void ExpectPresetValues(const RunValues& values) {
    EXPECT_EQ(values.IntervalSeconds, 111);
    EXPECT_EQ(values.StartUpSeconds, 222);
    EXPECT_EQ(values.LastSyncTime, 333);
}

// A failed read returns an empty path and shows one message. The values and the sync list stay as
// they were; WorkDir alone is changed.
TEST_F(ReadSettingFileTest, MissingFileShowsItsMessageAndChangesNothingElse) {
    PresetValues(values);
    values.WorkDir = workDir + "/";
    EXPECT_EQ(Read(), "");
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text, kMissingMessage);
    // The caller passes no caption; the title that the user sees is filled in when the box is
    // shown.
    EXPECT_EQ(sim.messageBoxes()[0].caption, std::nullopt);  // the application title
    EXPECT_EQ(sim.messageBoxes()[0].shownCaption, "Quorvel 1.0.0");
    ExpectPresetValues(values);
    EXPECT_EQ(values.WorkDir, workDir);  // the separator goes in every case
    // Besides the empty list, contents() checks that element 0 is still the single target list.
    EXPECT_EQ(lists.contents(), SyncList{});
}

// The name differs in the case of its first letter alone and still counts as missing, whereas the
// keys inside the file match in any case.
TEST_F(ReadSettingFileTest, FileNameIsMatchedExactly) {
    WriteWorkFile("quorvel.ini", "IntervalTime=5\r\n");
    Read();
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text, kMissingMessage);
}

// The name exists but is a folder, so the message is the one for an unreadable file, not for a
// missing one.
TEST_F(ReadSettingFileTest, FolderNamedLikeTheFileCannotBeRead) {
    std::filesystem::create_directory(WorkPath("Quorvel.ini"));
    PresetValues(values);
    EXPECT_EQ(Read(), "");
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text, kUnreadableMessage);
    EXPECT_EQ(sim.messageBoxes()[0].caption, std::nullopt);
    ExpectPresetValues(values);
    EXPECT_EQ(lists.contents(), SyncList{});
}

TEST_F(ReadSettingFileTest, FileThatFailsToReadCountsAsMissing) {
    // The file holds a valid interval and source, so a reading that let part of them through
    // before failing would show in the checks below.
    WriteSettingFile("IntervalTime=5\r\nSourceFile=/s.mdb\r\n");
    sim.useFaultyFileSystem().failRead("Quorvel.ini");
    PresetValues(values);
    EXPECT_EQ(Read(), "");
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    // Apart from this text, the outcome is the same as for a missing file.
    EXPECT_EQ(sim.messageBoxes()[0].text, kUnreadableMessage);
    ExpectPresetValues(values);
    EXPECT_EQ(lists.contents(), SyncList{});
}

// A key that is missing from the second file gives 0 and does not keep the 300 or 9 of the first
// read. LastSyncTime follows the clock at each read.
TEST_F(ReadSettingFileTest, EveryReadSetsAllThreeValuesAnew) {
    WriteSettingFile("IntervalTime=5\r\nStartUpTime=9\r\n");
    sim.setClock(40000.0);
    Read();
    EXPECT_EQ(values.LastSyncTime, 40000);
    WriteSettingFile("");
    sim.setClock(40100.0);
    // The second read gets its own window, so nothing in its lists can come from the first.
    ListWindow second(sim);
    values.WorkDir = workDir;
    ReadSettingFile(second.syncList(), values, sim);
    EXPECT_EQ(values.IntervalSeconds, 0);
    EXPECT_EQ(values.StartUpSeconds, 0);
    EXPECT_EQ(values.LastSyncTime, 40100);
}

}  // namespace
}  // namespace quorvel
