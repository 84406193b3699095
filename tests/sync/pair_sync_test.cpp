// SynchronizeDBs against the scripted engine: the order of the engine calls, the source closed on
// every way out, every failure turned into false, nothing shown and no yield.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "mainwindow/MainWindow.h"
#include "platform/sim/SimPlatform.h"
#include "settings/RunValues.h"
#include "support/ScriptedEngine.h"

namespace quorvel {
namespace {

using Calls = std::vector<std::string>;

struct PairCase {
    const char* name;
    std::string source;
    std::string target;
    // Scripts the engine before the call.
    void (*script)(ScriptedEngine&);
    Calls expectedCalls;
    bool expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

void NoScript(ScriptedEngine&) {}

Calls FullCall(const std::string& source, const std::string& target) {
    return {"Workspaces(0)", "OpenDatabase(" + source + ")", "Synchronize(" + target + ",4)",
            "Close"};
}

const std::vector<PairCase>& PairCases() {
    static const std::vector<PairCase> cases = {
        {"AllStepsSucceed", "/data/a.mdb", "/data/b.mdb", NoScript,
         FullCall("/data/a.mdb", "/data/b.mdb"), true},
        // Paths go to the engine exactly as given: blanks, Japanese, no normalising.
        {"PathsPassedUnchanged", " ソース/../a.mdb ", "ﾀｰｹﾞｯﾄ b.mdb\t", NoScript,
         FullCall(" ソース/../a.mdb ", "ﾀｰｹﾞｯﾄ b.mdb\t"), true},
        {"EmptySourceCallsNothing", "", "/data/b.mdb", NoScript, {}, false},
        {"NoWorkspace",
         "/data/a.mdb",
         "/data/b.mdb",
         [](ScriptedEngine& e) { e.queue(ScriptedEngine::kWorkspaces, false); },
         {"Workspaces(0)"},
         false},
        {"SourceCannotBeOpenedTriesNoExchange",
         "/data/missing.mdb",
         "/data/b.mdb",
         [](ScriptedEngine& e) { e.queue(ScriptedEngine::kOpenDatabase, false); },
         {"Workspaces(0)", "OpenDatabase(/data/missing.mdb)"},
         false},
        {"ExchangeFailsSourceStillClosed", "/data/a.mdb", "/data/b.mdb",
         [](ScriptedEngine& e) { e.queue(ScriptedEngine::kSynchronize, false); },
         FullCall("/data/a.mdb", "/data/b.mdb"), false},
        {"CloseFailsAfterGoodExchange", "/data/a.mdb", "/data/b.mdb",
         [](ScriptedEngine& e) { e.queue(ScriptedEngine::kClose, false); },
         FullCall("/data/a.mdb", "/data/b.mdb"), false},
        {"ExchangeAndCloseFail", "/data/a.mdb", "/data/b.mdb",
         [](ScriptedEngine& e) {
             e.queue(ScriptedEngine::kSynchronize, false);
             e.queue(ScriptedEngine::kClose, false);
         },
         FullCall("/data/a.mdb", "/data/b.mdb"), false},
        // The target is not tested here: the engine's failure covers an empty one.
        {"EmptyTargetOpensExchangesAndCloses", "/data/a.mdb", "",
         [](ScriptedEngine& e) {
             e.setExchangeRule([](const ScriptedEngine::Exchange& x) { return !x.target.empty(); });
         },
         FullCall("/data/a.mdb", ""), false},
    };
    return cases;
}

class PairSyncTest : public ::testing::TestWithParam<PairCase> {
protected:
    SimPlatform sim;
    ScriptedEngine engine{sim};
    RunValues values;
    MainWindow window{sim, values};
};

TEST_P(PairSyncTest, CallsTheEngineInOrderAndReportsOnlySuccess) {
    const PairCase& c = GetParam();
    c.script(engine);
    const long yieldsBefore = sim.yieldCount();

    EXPECT_EQ(window.SynchronizeDBs(c.source, c.target), c.expected);

    EXPECT_EQ(engine.calls(), c.expectedCalls);
    EXPECT_EQ(engine.openDatabases(), 0) << "the source must be closed on every way out";
    EXPECT_TRUE(engine.misuses().empty());
    for (const ScriptedEngine::Exchange& exchange : engine.exchanges()) {
        EXPECT_EQ(exchange.source, c.source);
        EXPECT_EQ(exchange.exchangeType, kTwoWayExchange);
    }
    EXPECT_EQ(sim.yieldCount(), yieldsBefore);
    EXPECT_TRUE(sim.messageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PairSyncTest, ::testing::ValuesIn(PairCases()),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                             return std::string(info.param.name);
                         });

class PairSyncRepeatTest : public ::testing::Test {
protected:
    SimPlatform sim;
    ScriptedEngine engine{sim};
    RunValues values;
    MainWindow window{sim, values};
};

TEST_F(PairSyncRepeatTest, TwoCallsInARowEachOpenExchangeAndCloseOnTheirOwn) {
    // The first exchange fails; the second call must not carry anything over from it.
    engine.queue(ScriptedEngine::kSynchronize, false);

    EXPECT_FALSE(window.SynchronizeDBs("/data/a.mdb", "/data/b.mdb"));
    EXPECT_TRUE(window.SynchronizeDBs("/data/a.mdb", "/data/b.mdb"));

    Calls expected = FullCall("/data/a.mdb", "/data/b.mdb");
    const Calls once = expected;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(engine.calls(), expected);
    ASSERT_EQ(engine.exchanges().size(), 2u);
    EXPECT_EQ(engine.exchanges()[1].nthOfPair, 2);
    EXPECT_EQ(engine.openDatabases(), 0);
}

TEST_F(PairSyncRepeatTest, ALongExchangeTakesVirtualTimeWithoutRunningTimers) {
    // The scripted engine's exchange time moves the clock the way a blocking exchange does.
    engine.setExchangeSeconds(42.5);
    const double before = sim.clockSeconds();
    EXPECT_TRUE(window.SynchronizeDBs("/data/a.mdb", "/data/b.mdb"));
    EXPECT_DOUBLE_EQ(sim.clockSeconds(), before + 42.5);
    EXPECT_EQ(sim.yieldCount(), 0);
}

}  // namespace
}  // namespace quorvel
