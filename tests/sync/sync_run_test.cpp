// The synchronization run on the simulated platform with the scripted engine: the run log and
// the status area byte for byte, their limits, the yields, what the window shows during and
// after a run, the missing settings file and the forced-run button.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/FaultyFileSystem.h"
#include "sync/SyncRunFixture.h"

namespace quorvel {
namespace {

using Exchange = ScriptedEngine::Exchange;

// --- The block a run writes, for sync lists and engine outcomes -------------------------------

struct BlockCase {
    const char* name;
    // Each entry is a source path with its target paths, handed to LoadSyncList as it stands.
    // Order and duplicates matter: a target listed twice counts as two targets in all the totals
    // below.
    SyncList list;
    std::function<bool(const std::string&)> openRule;   // empty: every source opens
    // The rule sees each exchange before its outcome is decided. nthOfPair counts from 1 over the
    // exchanges of one source and target, so with a target listed once, 1 is pass 1 and 2 is pass
    // 2.
    std::function<bool(const Exchange&)> exchangeRule;  // empty: every exchange succeeds
    // At most one result line per target entry: pass 1 leaves no line of its own, and the outcome
    // of pass 2 alone picks OkLine or ErrorLine.
    std::vector<std::string> lines;                     // between the start and closing lines
    // Exchanges that reached the engine: two per target entry, and none for a source that could
    // not be opened.
    int exchanges;
    // 1 as soon as one target entry ends in an error line, otherwise 0. A failure in pass 1 that
    // pass 2 makes good leaves it at 0.
    int exitStatus;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the case type. Without it a failing case would be printed as raw bytes instead of by its name.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

// The table is a function-local static, built at the first call, so the line helpers it uses are
// not called during the initialization of globals, whose order across source files is not fixed.
const std::vector<BlockCase>& BlockCases() {
    static const std::vector<BlockCase> cases = {
        {"NoSources", {}, {}, {}, {}, 0, 0},
        {"SourceWithoutTargets", {{"/r/a.mdb", {}}}, {}, {}, {SourceLine("/r/a.mdb")}, 0, 0},
        {"OnePairSucceeds",
         {{"/r/a.mdb", {"/r/b.mdb"}}},
         {},
         {},
         {SourceLine("/r/a.mdb"), OkLine("/r/b.mdb")},
         2,
         0},
        {"Pass1FailsPass2SucceedsGivesSuccess",
         {{"/r/a.mdb", {"/r/b.mdb"}}},
         {},
         [](const Exchange& x) { return x.nthOfPair == 2; },
         {SourceLine("/r/a.mdb"), OkLine("/r/b.mdb")},
         2,
         0},
        {"Pass1SucceedsPass2FailsGivesError",
         {{"/r/a.mdb", {"/r/b.mdb"}}},
         {},
         [](const Exchange& x) { return x.nthOfPair == 1; },
         {SourceLine("/r/a.mdb"), ErrorLine("/r/b.mdb")},
         2,
         1},
        // Pass 1 makes exchanges 1 and 2 of the pair, pass 2 makes 3 and 4: only the third fails.
        {"TargetListedTwiceSynchronizedFourTimes",
         {{"/r/a.mdb", {"/r/b.mdb", "/r/b.mdb"}}},
         {},
         [](const Exchange& x) { return x.nthOfPair != 3; },
         {SourceLine("/r/a.mdb"), ErrorLine("/r/b.mdb"), OkLine("/r/b.mdb")},
         4,
         1},
        {"SourceThatCannotBeOpenedTriesNoExchange",
         {{"/r/broken.mdb", {"/r/x.mdb", "/r/y.mdb"}}, {"/r/a.mdb", {"/r/b.mdb"}}},
         [](const std::string& source) { return source != "/r/broken.mdb"; },
         {},
         {SourceLine("/r/broken.mdb"), ErrorLine("/r/x.mdb"), ErrorLine("/r/y.mdb"),
          SourceLine("/r/a.mdb"), OkLine("/r/b.mdb")},
         2,
         1},
        {"SourcesAndTargetsInListOrder",
         {{"/r/a.mdb", {"/r/a1.mdb", "/r/a2.mdb"}}, {"/r/c.mdb", {}}, {"/r/b.mdb", {"/r/b1.mdb"}}},
         {},
         [](const Exchange& x) { return x.target != "/r/a2.mdb"; },
         {SourceLine("/r/a.mdb"), OkLine("/r/a1.mdb"), ErrorLine("/r/a2.mdb"),
          SourceLine("/r/c.mdb"), SourceLine("/r/b.mdb"), OkLine("/r/b1.mdb")},
         6,
         1},
    };
    return cases;
}

class RunBlockTest : public SyncRunFixture, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(RunBlockTest, WritesTheSameBlockToTheLogAndTheStatusArea) {
    const BlockCase& c = GetParam();
    const SyncList& list = c.list;
    LoadSyncList(list);
    // A case without a rule leaves the engine's own behaviour in place. An empty std::function
    // must not be passed on, since calling one throws std::bad_function_call.
    if (c.openRule) engine.setOpenRule(c.openRule);
    if (c.exchangeRule) engine.setExchangeRule(c.exchangeRule);
    // Taken after loading, so that only the yields of the run itself enter the difference checked
    // at the end.
    const long yieldsBefore = sim.yieldCount();

    Run();

    const std::string block = Block(c.lines);
    // The log and the status area are compared with one and the same text, so a line that goes to
    // only one of them, or in another order, fails the case.
    EXPECT_EQ(Log(), block);
    EXPECT_EQ(Status(), block);
    ExpectCaretAtEnd();
    EXPECT_EQ(static_cast<int>(engine.exchanges().size()), c.exchanges);
    // Must hold in the failing cases too: an exchange that fails still has to close the source it
    // opened.
    EXPECT_EQ(engine.openDatabases(), 0);
    EXPECT_EQ(window().lastRunExitStatus(), c.exitStatus);
    EXPECT_TRUE(frmMain().isEnabled());

    // Every exchange opens its source anew and closes it again.
    int targets = 0;
    for (const Source& source : list) targets += static_cast<int>(source.targets.size());
    int opens = 0;
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test; its bool result adds 0 or 1.
    for (const std::string& call : engine.calls()) opens += call.rfind("OpenDatabase(", 0) == 0;
    // Failed attempts count as well. In the case with the broken source there are 3 targets, hence
    // 6 OpenDatabase calls, although only 2 exchanges take place.
    EXPECT_EQ(opens, 2 * targets);

    // One yield before each visibility change of each source, one after each exchange; none
    // at all without sources.
    const long sources = static_cast<long>(list.size());
    // Each source goes over the target lists of all sources, hence the square. Three sources with
    // three targets in total give 9 + 6 = 15 yields. A target whose source did not open still
    // yields once per pass: 2 sources and 3 targets give 4 + 6 = 10, with only 2 real exchanges.
    EXPECT_EQ(sim.yieldCount() - yieldsBefore, sources * sources + 2 * targets);
}

INSTANTIATE_TEST_SUITE_P(Cases, RunBlockTest, ::testing::ValuesIn(BlockCases()),
                         [](const ::testing::TestParamInfo<BlockCase>& info) {
                             // The case name becomes the last part of the test's name. GoogleTest
                             // accepts only letters, digits and underscores there, and no two
                             // cases of a suite may share a name.
                             return std::string(info.param.name);
                         });

class SyncRunTest : public SyncRunFixture {};

TEST_F(SyncRunTest, TargetListedTwiceCallsTheEngineFourTimesInOrder) {
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb", "/r/b.mdb"}}});
    Run();
    // The calls of one exchange, from fetching the workspace to closing the database. Nothing is
    // kept open for the next exchange, even when the source and the target are the same.
    const std::vector<std::string> pair = {"Workspaces(0)", "OpenDatabase(/r/a.mdb)",
                                           "Synchronize(/r/b.mdb,4)", "Close"};
    std::vector<std::string> expected;
    // Two list entries times two passes. The sequences must follow one another without
    // overlapping, because the whole call list is compared in order.
    for (int i = 0; i < 4; ++i) expected.insert(expected.end(), pair.begin(), pair.end());
    EXPECT_EQ(engine.calls(), expected);
}

TEST_F(SyncRunTest, EmptyTargetPathIsTriedAndLoggedAsAnError) {
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb"}}});
    // The settings file can't name an empty target; put one into the list directly.
    window().lstTargetFiles()[0].addItem("");
    // Fails only the empty path, so the error line in the log can come from no other target.
    engine.setExchangeRule([](const Exchange& x) { return !x.target.empty(); });

    Run();

    EXPECT_EQ(Log(), Block({SourceLine("/r/a.mdb"), OkLine("/r/b.mdb"), ErrorLine("")}));
    // Two targets times two passes: the empty path reaches the engine in both passes and is not
    // filtered out beforehand.
    EXPECT_EQ(engine.exchanges().size(), 4u);
    EXPECT_EQ(engine.openDatabases(), 0);
}

TEST_F(SyncRunTest, YieldsOnlyBeforeVisibilityChangesAndAfterExchanges) {
    LoadSyncList({{"/r/a.mdb", {"/r/a1.mdb", "/r/a2.mdb", "/r/a3.mdb"}}, {"/r/b.mdb", {"/r/b1"}}});
    const long before = sim.yieldCount();
    std::vector<long> yieldsAtExchange;
    engine.setExchangeRule([&](const Exchange&) {
        // The count is taken while the exchange is under way, before the yield that follows it.
        // The first exchange therefore sees 2, and its own yield shows up as the 3 seen by the
        // second.
        yieldsAtExchange.push_back(sim.yieldCount() - before);
        return true;
    });

    Run();

    // Source a: 2 visibility yields, then one after each of its 6 exchanges; source b: 2 more
    // visibility yields, then one after each of its 2 exchanges.
    EXPECT_EQ(yieldsAtExchange, (std::vector<long>{2, 3, 4, 5, 6, 7, 10, 11}));
    // The last exchange saw 11 yields, and the one after it makes 12. The general formula agrees:
    // 2 * 2 for the sources plus 2 * 4 for the targets.
    EXPECT_EQ(sim.yieldCount() - before, 12);
}

TEST_F(SyncRunTest, ShowsThePairBeingSynchronizedWithTheWindowDisabled) {
    LoadSyncList({{"/r/a.mdb", {"/r/a1.mdb", "/r/a2.mdb"}}, {"/r/b.mdb", {"/r/b1.mdb"}}});
    // A snapshot of the window taken inside an exchange. The values are only stored there and
    // compared after the run, when the full sequence is known.
    struct Seen {
        int source;
        int target;
        std::set<int> visibleLists;
        bool windowEnabled;
        bool schedulerEnabled;
        std::string lastStatusLine;
        bool caretAtEnd;
    };
    std::vector<Seen> seen;
    engine.setExchangeRule([&](const Exchange&) {
        MainWindow& w = window();
        Seen s;
        s.source = w.lstSourceFiles().selectedIndex();
        // -2 says that no source was selected, apart from the -1 of a target list without a
        // selection. The test of the sign also keeps a negative index from reaching the control
        // array.
        s.target = s.source < 0 ? -2 : w.lstTargetFiles()[s.source].selectedIndex();
        for (int j = 0; j < w.lstTargetFiles().size(); ++j) {
            // exists must be asked first, so that an index without a control is skipped and never
            // dereferenced.
            if (w.lstTargetFiles().exists(j) && w.lstTargetFiles()[j].isVisible()) {
                s.visibleLists.insert(j);
            }
        }
        s.windowEnabled = frmMain().isEnabled();
        s.schedulerEnabled = w.tmrInterval().isEnabled();
        const std::string text = Status();
        // The text ends in a line break, so the search starts at the last character before it and
        // finds the break of the line above. For "ab\r\ncd\r\n", 8 long, it starts at 5 and finds
        // 2.
        const std::size_t end = text.rfind("\r\n", text.size() - 3);
        // Starts just behind the break that was found, or at the beginning when the text has a
        // single line. In the example above that is position 4, which gives "cd\r\n"; the line
        // keeps its own break, as the strings from SourceLine and OkLine do.
        s.lastStatusLine = text.substr(end == std::string::npos ? 0 : end + 2);
        // The caret counts UTF-16 units while the string holds UTF-8 bytes, so text.size() would
        // be wrong as soon as a line contains Japanese text.
        s.caretAtEnd = w.txtState().caretPosition() == Utf16Length(text);
        seen.push_back(s);
        return true;
    });

    Run();

    // {source, target, last line of the status area} at each exchange.
    struct Expected {
        int source;
        int target;
        std::string lastLine;
    };
    // A result line is written after the exchange of pass 2. That is why both exchanges of pass 1
    // still see the source line last, and the result of a1 appears only at the fourth exchange,
    // when a2 has its turn.
    const std::vector<Expected> expected = {
        {0, 0, SourceLine("/r/a.mdb")}, {0, 1, SourceLine("/r/a.mdb")},  // pass 1
        {0, 0, SourceLine("/r/a.mdb")}, {0, 1, OkLine("/r/a1.mdb")},     // pass 2
        {1, 0, SourceLine("/r/b.mdb")}, {1, 0, SourceLine("/r/b.mdb")},
    };
    // Has to stop the test on a mismatch, because the loop below uses one index for both vectors.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t e = 0; e < seen.size(); ++e) {
        SCOPED_TRACE("exchange " + std::to_string(e));
        EXPECT_EQ(seen[e].source, expected[e].source);
        EXPECT_EQ(seen[e].target, expected[e].target);
        // Comparing the whole set proves that the source's own list is shown and also that every
        // other list is hidden.
        EXPECT_EQ(seen[e].visibleLists, std::set<int>{expected[e].source});
        EXPECT_FALSE(seen[e].windowEnabled);
        EXPECT_FALSE(seen[e].schedulerEnabled);
        EXPECT_EQ(seen[e].lastStatusLine, expected[e].lastLine);
        EXPECT_TRUE(seen[e].caretAtEnd);
    }
    EXPECT_TRUE(frmMain().isEnabled());
}

// --- What a run leaves selected and shown -----------------------------------------------------

struct LeftCase {
    const char* name;
    SyncList list;
    // Zero-based index of the last target of the last source, or -1 when that source has no
    // targets.
    int lastTargetSelected;
};

void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

class RunLeavesTest : public SyncRunFixture, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(RunLeavesTest, TheLastSourceSelectedAndOnlyItsTargetListShown) {
    const LeftCase& c = GetParam();
    LoadSyncList(c.list);
    // A selection of the user's own before the run does not survive it.
    window().lstSourceFiles().setSelectedIndex(0);

    Run();

    const int last = static_cast<int>(c.list.size()) - 1;
    EXPECT_EQ(window().lstSourceFiles().selectedIndex(), last);
    // Every source has a target list, even one without targets, so each index up to the last can
    // be asked for.
    for (int j = 0; j <= last; ++j) {
        EXPECT_EQ(window().lstTargetFiles()[j].isVisible(), j == last) << "target list " << j;
    }
    EXPECT_EQ(window().lstTargetFiles()[last].selectedIndex(), c.lastTargetSelected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLeavesTest,
    ::testing::Values(
        LeftCase{"LastSourceWithTargets",
                 {{"/r/a.mdb", {"/r/a1.mdb"}}, {"/r/b.mdb", {"/r/b1.mdb", "/r/b2.mdb"}}},
                 1},
        LeftCase{"LastSourceWithoutTargets", {{"/r/a.mdb", {"/r/a1.mdb"}}, {"/r/b.mdb", {}}}, -1},
        LeftCase{"OneSource", {{"/r/a.mdb", {"/r/a1.mdb", "/r/a2.mdb", "/r/a3.mdb"}}}, 2}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return std::string(info.param.name); });

TEST_F(SyncRunTest, HidesTheBannerAtItsStart) {
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb"}}});
    // Shown by hand first, because a banner that was hidden all along would pass the check without
    // the run doing anything.
    window().lblMessage().setVisible(true);
    Run();
    EXPECT_FALSE(window().lblMessage().isVisible());
}

TEST_F(SyncRunTest, EachRunAddsItsBlockWithItsOwnStartTime) {
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb"}}});
    engine.setExchangeSeconds(30);  // two exchanges: one minute per run

    Run();
    Run();

    const std::vector<std::string> lines = {SourceLine("/r/a.mdb"), OkLine("/r/b.mdb")};
    // The second block starts 2 * 30 seconds after the first, at 10:01:00. The start time must
    // thus be read anew for each run, while the earlier block stays untouched in both places.
    const std::string both = Block(lines) + Block(lines, "10:01:00");
    EXPECT_EQ(Log(), both);
    EXPECT_EQ(Status(), both);
    ExpectCaretAtEnd();
}

// --- The run log's size limit -----------------------------------------------------------------

struct LogLimitCase {
    const char* name;
    bool logExists;
    // Size in bytes of the log found by the run; 0 together with logExists means an empty file,
    // which is not the same as no file.
    std::int64_t size;
    bool kept;
};

void PrintTo(const LogLimitCase& c, std::ostream* os) { *os << c.name; }

class RunLogLimitTest : public SyncRunFixture,
                        public ::testing::WithParamInterface<LogLimitCase> {};

TEST_P(RunLogLimitTest, KeepsALogUpToTheLimitAndBeginsANewOneAboveIt) {
    const LogLimitCase& c = GetParam();
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb"}}});
    // Written after the load step, which deletes the previous process's log.
    std::string old;
    if (c.logExists) {
        old.assign(static_cast<std::size_t>(c.size), 'L');
        // Turns the last two bytes into a line break without changing the size, so the limit is
        // still met exactly. This needs a size of at least 2, or 0, which is skipped.
        if (!old.empty()) old.replace(old.size() - 2, 2, "\r\n");
        WriteWorkFile(kLogFileName, old);
    }

    Run();

    const std::string block = Block({SourceLine("/r/a.mdb"), OkLine("/r/b.mdb")});
    const std::optional<std::string> log = Log();
    // Stops here when there is no log, since the lines below dereference the optional.
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->size(), (c.kept ? old.size() : 0) + block.size());
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of a megabyte each; the
    // size check before it already tells a kept log from a deleted one.
    EXPECT_TRUE(*log == (c.kept ? old + block : block));
    // The status area is not the log: it holds only this run's block.
    EXPECT_EQ(Status(), block);
}

// The limit is 1,048,576 bytes and is tested before the run adds its own block: a log of exactly
// that size stays and grows beyond it, one of 1,048,577 bytes is replaced by the new block.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunLogLimitTest,
    ::testing::Values(LogLimitCase{"NoLog", false, 0, false},
                      LogLimitCase{"EmptyLog", true, 0, true},
                      LogLimitCase{"SmallLog", true, 40, true},
                      LogLimitCase{"ExactlyTheLimitStays", true, 1024 * 1024, true},
                      LogLimitCase{"OneByteOverIsDeleted", true, 1024 * 1024 + 1, false}),
    [](const ::testing::TestParamInfo<LogLimitCase>& info) {
        return std::string(info.param.name);
    });

// --- The status area's length limit -----------------------------------------------------------

std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

struct StatusLimitCase {
    const char* name;
    std::string before;  // the status area's text before the run
    SyncList list;
    std::string expected;  // its text after the run
};

void PrintTo(const StatusLimitCase& c, std::ostream* os) { *os << c.name; }

const std::vector<StatusLimitCase>& StatusLimitCases() {
    // Several lines joined into one string. It can be given to Block as a single element, because
    // the lines carry their own breaks and Block adds none between them.
    static const std::string ab = SourceLine("/r/a.mdb") + OkLine("/r/b.mdb");
    static const SyncList one = {{"/r/a.mdb", {"/r/b.mdb"}}};
    // The length is tested at the source line, after the start line went in: these texts make
    // the status area hold 15,360 or 15,361 units there.
    static const int room = 15360 - static_cast<int>(Utf16Length(StartLine()));
    static const std::string exact = std::string(room, 'x');
    static const std::string over = std::string(room + 1, 'x');
    // "あ" is one UTF-16 unit in three bytes, "😀" two units in four bytes: a count in bytes or in
    // characters would decide otherwise than the one in UTF-16 units.
    static const std::string exactUnits = Repeat("あ", room - 2) + "😀";
    // Together these are room - 1 + 2 = room + 1 units, one too many, but only room characters. A
    // count in characters would therefore keep the text that has to go.
    static const std::string overUnits = Repeat("あ", room - 1) + "😀";
    // Emptying also removes the start line that was just written, so those results begin with the
    // source line and end with the bare closing line break. In the last case the first source line
    // finds exactly 15,360 units and stays, its results go past the limit, and the second source
    // line then clears everything, including the first source's lines.
    static const std::vector<StatusLimitCase> cases = {
        {"Exactly15360Stays", exact, one, exact + Block({ab})},
        {"Over15360IsEmptiedBeforeTheSourceLine", over, one, ab + "\r\n"},
        {"CountedInUtf16UnitsNotBytes", exactUnits, one, exactUnits + Block({ab})},
        {"CountedInUtf16UnitsNotCharacters", overUnits, one, ab + "\r\n"},
        // Only a source line tests the length: not the start line, not the results.
        {"NotTestedWithoutSources", over + "y", {}, over + "y" + Block({})},
        {"ResultsMayRunPastItUntilTheNextSource",
         exact,
         {{"/r/a.mdb", {"/r/b.mdb"}}, {"/r/c.mdb", {}}},
         SourceLine("/r/c.mdb") + "\r\n"},
    };
    return cases;
}

class StatusLimitTest : public SyncRunFixture,
                        public ::testing::WithParamInterface<StatusLimitCase> {};

TEST_P(StatusLimitTest, EmptiesALongStatusAreaOnlyBeforeASourceLine) {
    const StatusLimitCase& c = GetParam();
    LoadSyncList(c.list);
    // Set after loading and right before the run, so that the length worked out in the table is
    // the one the run meets.
    window().txtState().setText(c.before);

    Run();

    EXPECT_TRUE(Status() == c.expected) << "status area of " << Status().size() << " bytes";
    ExpectCaretAtEnd();
    // The log is never emptied with the status area.
    std::string logged;
    // No case sets an exchange rule, so every target is expected to succeed and the log can be
    // rebuilt from the list alone.
    for (const Source& source : c.list) {
        logged += SourceLine(source.path);
        for (const std::string& target : source.targets) logged += OkLine(target);
    }
    // The log has its start line and all sources even in the cases where the status area lost
    // them.
    EXPECT_EQ(Log(), Block({logged}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusLimitTest, ::testing::ValuesIn(StatusLimitCases()),
                         [](const ::testing::TestParamInfo<StatusLimitCase>& info) {
                             return std::string(info.param.name);
                         });

// --- A run without the settings file ----------------------------------------------------------

// How the settings file is missing at the time of the run.
enum class SettingsGone { kRemoved, kFolderInItsPlace, kUnreadable };

struct NoSettingsCase {
    const char* name;
    bool logExists;
    std::int64_t logSize;
    // The default lets the cases that differ only in their log leave this out; they run with the
    // file removed.
    SettingsGone gone = SettingsGone::kRemoved;
};

void PrintTo(const NoSettingsCase& c, std::ostream* os) { *os << c.name; }

class RunWithoutSettingsTest : public SyncRunFixture,
                               public ::testing::WithParamInterface<NoSettingsCase> {};

TEST_P(RunWithoutSettingsTest, ChangesNothingButTheFlagAndEnablesTheWindow) {
    const NoSettingsCase& c = GetParam();
    LoadSyncList({{"/r/a.mdb", {"/r/a1.mdb"}}, {"/r/b.mdb", {"/r/b1.mdb", "/r/b2.mdb"}}});
    MainWindow& w = window();
    // The selections, the banner, the typed text and the caret are all set to values that a normal
    // run would change, so each check after the run can notice a run that went too far.
    w.lstSourceFiles().setSelectedIndex(1);
    w.lstTargetFiles()[1].setSelectedIndex(0);
    w.lblMessage().setCaption("同期を自動実行中!!");
    w.lblMessage().setVisible(true);
    w.txtState().setText("typed by the user");
    // In the middle of the text on purpose: appending to the status area would move the caret to
    // the end.
    w.txtState().setCaretPosition(5);
    // Removed only after loading, so the window still holds the full sync list and could run from
    // it. The run must look for the file again and not rely on what was loaded.
    ASSERT_EQ(std::remove(WorkPath(kSettingFileName).c_str()), 0);
    if (c.gone == SettingsGone::kFolderInItsPlace) {
        ASSERT_TRUE(std::filesystem::create_directory(WorkPath(kSettingFileName)));
    } else if (c.gone == SettingsGone::kUnreadable) {
        // The file exists and has valid contents; only reading it fails. A check for mere
        // existence would let this run go ahead.
        WriteSettingFile(SettingsFor({{"/r/a.mdb", {"/r/a1.mdb"}}}));
        sim.useFaultyFileSystem().failRead(kSettingFileName);
    }
    std::string old;
    if (c.logExists) {
        old.assign(static_cast<std::size_t>(c.logSize), 'L');
        WriteWorkFile(kLogFileName, old);
    }
    const long yieldsBefore = sim.yieldCount();

    Run();

    EXPECT_FALSE(values.SettingFileFound);
    EXPECT_TRUE(frmMain().isEnabled());
    // The run reports failure although no exchange was tried, so a caller can tell it from a run
    // with nothing to do, which gives 0.
    EXPECT_EQ(window().lastRunExitStatus(), 1);
    if (c.logExists) {
        const std::optional<std::string> log = Log();
        ASSERT_TRUE(log.has_value());
        // With the log of 1024 * 1024 + 1 bytes this shows the order inside the run: the settings
        // file is checked before the log's size limit is applied, otherwise the log would be gone.
        EXPECT_TRUE(*log == old);
    } else {
        EXPECT_FALSE(Log().has_value());
    }
    EXPECT_EQ(Status(), "typed by the user");
    EXPECT_EQ(w.txtState().caretPosition(), 5);
    EXPECT_EQ(w.lstSourceFiles().selectedIndex(), 1);
    EXPECT_EQ(w.lstTargetFiles()[1].selectedIndex(), 0);
    EXPECT_FALSE(w.lstTargetFiles()[0].isVisible());
    // Source 1 was selected before the run, and its target list is still the one shown.
    EXPECT_TRUE(w.lstTargetFiles()[1].isVisible());
    EXPECT_TRUE(w.lblMessage().isVisible());
    EXPECT_EQ(w.lblMessage().caption(), "同期を自動実行中!!");
    EXPECT_TRUE(engine.calls().empty());
    // Not even one yield: the run gives up before it reaches its first source, so no other event
    // can come in between.
    EXPECT_EQ(sim.yieldCount(), yieldsBefore);
    EXPECT_TRUE(sim.messageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunWithoutSettingsTest,
    ::testing::Values(NoSettingsCase{"NoLog", false, 0}, NoSettingsCase{"SmallLog", true, 100},
                      NoSettingsCase{"LogOverTheLimitIsNotDeleted", true, 1024 * 1024 + 1},
                      // A settings file that cannot be read counts as missing, as at loading.
                      NoSettingsCase{"FolderInItsPlace", false, 0, SettingsGone::kFolderInItsPlace},
                      NoSettingsCase{"UnreadableFile", true, 100, SettingsGone::kUnreadable}),
    [](const ::testing::TestParamInfo<NoSettingsCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(SyncRunTest, ARunThatFindsTheSettingsFileAgainClearsTheMissingFlag) {
    const SyncList list = {{"/r/a.mdb", {"/r/b.mdb"}}};
    LoadSyncList(list);
    ASSERT_EQ(std::remove(WorkPath(kSettingFileName).c_str()), 0);
    Run();
    // Makes sure the flag was really cleared, or the check after the second run would prove
    // nothing.
    ASSERT_FALSE(values.SettingFileFound);

    WriteSettingFile(SettingsFor(list));
    Run();

    EXPECT_TRUE(values.SettingFileFound);
    // A single block: the first run, without the settings file, added nothing to the log.
    EXPECT_EQ(Log(), Block({SourceLine("/r/a.mdb"), OkLine("/r/b.mdb")}));
    EXPECT_EQ(window().lastRunExitStatus(), 0);
}

// --- The forced-run button --------------------------------------------------------------------

struct ForcedCase {
    const char* name;
    bool scheduleRunning;
    // State of the scheduler's timer at the click, set separately from the schedule itself so that
    // the two can disagree.
    bool schedulerEnabledBefore;
};

void PrintTo(const ForcedCase& c, std::ostream* os) { *os << c.name; }

class ForcedRunTest : public SyncRunFixture, public ::testing::WithParamInterface<ForcedCase> {};

TEST_P(ForcedRunTest, LeavesTheScheduleAndTheRunTimeValuesAsTheyWere) {
    const ForcedCase& c = GetParam();
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb"}}});
    MainWindow& w = window();
    // The schedule runs after loading, and CmdExe switches it over, so one call stops it.
    if (!c.scheduleRunning) w.CmdExe();
    const std::string caption = w.cmdExecute().caption();
    // The caption names what the next click would do: "停止" (stop) while the schedule runs, "開始"
    // (start) while it is stopped. It serves here as proof that the wanted state was reached.
    ASSERT_EQ(caption, c.scheduleRunning ? "停止" : "開始");
    w.tmrInterval().setEnabled(c.schedulerEnabledBefore);
    // Differs from the clock, which stands at 10:00:00 or 36,000 seconds, so a forced run that
    // stored its own time would be noticed.
    values.LastSyncTime = 35000;
    w.CmdExeFlag = true;
    w.StartUpFlag = false;
    const bool settingOk = w.SettingOK;
    // A copy, not a reference: it has to keep the values from before the click for the comparisons
    // below.
    const RunValues before = values;
    engine.setExchangeSeconds(30);
    std::vector<bool> schedulerEnabledDuring;
    engine.setExchangeRule([&](const Exchange&) {
        schedulerEnabledDuring.push_back(w.tmrInterval().isEnabled());
        return true;
    });

    ASSERT_TRUE(frmMain().button("cmdForcedExecute").click());

    EXPECT_EQ(Log(), Block({SourceLine("/r/a.mdb"), OkLine("/r/b.mdb")}));
    EXPECT_EQ(schedulerEnabledDuring, (std::vector<bool>{false, false}));
    // Expected in all three cases, also where the timer was off before the click: the run turns it
    // off for its duration and on at its end, without restoring the earlier state.
    EXPECT_TRUE(w.tmrInterval().isEnabled());
    EXPECT_EQ(w.cmdExecute().caption(), caption);
    EXPECT_EQ(values.LastSyncTime, before.LastSyncTime);
    EXPECT_EQ(values.IntervalSeconds, before.IntervalSeconds);
    EXPECT_EQ(values.StartUpSeconds, before.StartUpSeconds);
    EXPECT_TRUE(w.CmdExeFlag);
    EXPECT_FALSE(w.StartUpFlag);
    EXPECT_EQ(w.SettingOK, settingOk);
    EXPECT_GE(sim.clockSeconds(), 36060);  // the minute of the two exchanges went by
}

INSTANTIATE_TEST_SUITE_P(Cases, ForcedRunTest,
                         ::testing::Values(ForcedCase{"ScheduleRunning", true, true},
                                           ForcedCase{"ScheduleStopped", false, true},
                                           ForcedCase{"SchedulerOffBeforeTheClick", true, false}),
                         [](const ::testing::TestParamInfo<ForcedCase>& info) {
                             return std::string(info.param.name);
                         });

// --- Input during a run -----------------------------------------------------------------------

// A timer on a form of its own, whose ticks come at the run's yields: the test acts there.
class YieldProbe {
public:
    YieldProbe(SimPlatform& sim, std::function<void()> action)
        : form_(sim.createForm("probe", FormStyle::kFixedDialog)) {
        Timer* timer = form_->addTimer("tmrProbe", 10);
        // The handler is in place before the timer is enabled, so no tick can come without one.
        timer->setTickHandler(std::move(action));
        timer->setEnabled(true);
    }

private:
    // Owns the form, so the timer goes away with the probe. The action usually refers to local
    // variables of the test, which must be declared before the probe so that they outlive it.
    std::unique_ptr<Form> form_;
};

TEST_F(SyncRunTest, CloseRequestsAndClicksDuringARunAreIgnored) {
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb"}}, {"/r/c.mdb", {"/r/d.mdb"}}});
    int probesDuringRun = 0;
    int reached = 0;
    // Set by the first exchange, so the probe acts only at yields after the engine has been called
    // and not at those before it.
    bool running = false;
    engine.setExchangeRule([&](const Exchange&) {
        running = true;
        return true;
    });
    YieldProbe probe(sim, [&] {
        // Ticks outside the run are skipped by the second test, since there the close request and
        // the clicks would be accepted.
        if (!running || frmMain().isEnabled()) return;
        ++probesDuringRun;
        // Each attempt returns whether it got through, and the sum counts those that did; it has
        // to stay 0.
        reached += frmMain().userClose();
        reached += frmMain().button("cmdForcedExecute").click();
        reached += frmMain().button("cmdExecute").click();
        reached += frmMain().menu("mnuFile").item(0).click();  // "終了"
    });
    const std::string caption = window().cmdExecute().caption();

    // runEvent returns true when the process ended during the event, so false means that none of
    // the close requests took effect.
    const bool ended = sim.runEvent([&] { Run(); });

    EXPECT_FALSE(ended);
    // Without this the test would also pass if the probe never got a tick during the run.
    EXPECT_GT(probesDuringRun, 0);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(window().cmdExecute().caption(), caption);
    // Two pairs with two passes each; a run started by one of the clicks would add to this.
    EXPECT_EQ(engine.exchanges().size(), 4u);  // no second run inside this one
    EXPECT_EQ(Log(), Block({SourceLine("/r/a.mdb"), OkLine("/r/b.mdb"), SourceLine("/r/c.mdb"),
                            OkLine("/r/d.mdb")}));
    // Once the run is over, the same close request ends the process.
    EXPECT_TRUE(sim.runEvent([&] { frmMain().userClose(); }));
}

TEST_F(SyncRunTest, WindowIsEnabledAgainWhenTheProcessEndsInsideARun) {
    LoadSyncList({{"/r/a.mdb", {"/r/b.mdb"}}});
    YieldProbe probe(sim, [&] {
        // The window is disabled only during a run, so this condition picks the first yield inside
        // it. The 3 is neither of the values a run itself reports, which shows that the exit
        // status comes from here.
        if (!frmMain().isEnabled()) sim.endProcess(3);
    });

    EXPECT_TRUE(sim.runEvent([&] { Run(); }));

    EXPECT_EQ(sim.exitStatus(), 3);
    // The run did not reach its normal end, so enabling the window must not depend on getting
    // there.
    EXPECT_TRUE(frmMain().isEnabled());
    // The end came at the first yield: the log holds what was written before it, and is closed.
    EXPECT_EQ(Log(), StartLine() + SourceLine("/r/a.mdb"));
}

}  // namespace
}  // namespace quorvel
