// The one-shot runs: the command line "/S" and "/S=seconds", the start-up run, and the end of the
// process with its exit status.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mainwindow/SchedulerFixture.h"

namespace quorvel {
namespace {

// Runs the main window on a simulated clock, from its start with a command line or a StartUpTime
// to the end of the process, or to a time limit if the process is to live on. A test sets the
// clock and command line first, then starts the window, then lets simulated time pass. What
// happened is read from `seen`, which holds the exchanges with the window's look at each, and from
// the exit status, the log and the message boxes. Parameterised suites cover switch spellings and
// outcomes; the single tests look inside the waits and at the limits of the delay.
class OneShotTest : public SchedulerFixture {
protected:
    // The search resumes one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa".
    int CountOf(const std::string& text, const std::string& piece) {
        int count = 0;
        for (std::size_t at = text.find(piece); at != std::string::npos;
             at = text.find(piece, at + 1)) {
            ++count;
        }
        return count;
    }
};

// `delay` keeps 0 and nullopt apart: 0 is a one-shot run at the first tick, nullopt no such run.
// `clock` stands last so that a row can leave it out.
struct CommandCase {
    const char* commandLine;
    const char* startUpSeconds;
    // Seconds from the first tick to the run, after which the process ends; nullopt: no
    // one-shot run, the schedule goes on as usual.
    std::optional<double> delay;
    double clock = kStartClock;  // when the window starts
};

// GoogleTest finds this by argument-dependent lookup and names a failing case with it instead of
// dumping its bytes. The clock is not printed, so the two "/S=30" rows differ only in their index.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << '"' << c.commandLine << "\" with StartUpTime=" << c.startUpSeconds;
}

struct StatusCase {
    int failingExchange;  // 1: the pair fails in pass 1, 2: in pass 2, 0: never
    int exitStatus;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << "failing exchange " << c.failingExchange;
}

class CommandLineTest : public OneShotTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLineTest, RunsOnceAfterTheDelayOrLeavesTheSchedule) {
    const CommandCase& c = GetParam();
    sim.setClock(c.clock);
    sim.setCommandLine(c.commandLine);
    StartWith("1", c.startUpSeconds);
    // Delays count from the first tick, one second after the start: "/S=30" is expected to run 31
    // seconds after `clock`.
    const double firstTick = c.clock + 1;

    // Tests for presence, not value, so a delay of 0 takes this branch.
    if (c.delay) {
        ASSERT_TRUE(sim.runUntilEnded(*c.delay + 10));
        EXPECT_EQ(sim.exitStatus(), 0);
        ASSERT_EQ(seen.size(), 2u);  // one run: the pair twice
        EXPECT_GE(seen[0].at - firstTick, *c.delay);
        // The half second of slack is exclusive, so for "/S=2.5", expected as 2, a run at 2.5
        // would fail.
        EXPECT_LT(seen[0].at - firstTick, *c.delay + 0.5);
        EXPECT_TRUE(seen[0].minimized);
        EXPECT_FALSE(seen[0].tmrIntervalEnabled);
        EXPECT_EQ(seen[0].lblTime, "0分");
        EXPECT_EQ(CountOf(ReadWorkFile(kLogFileName).value_or(""), "同期開始時間："), 1);
    } else {
        // Long enough for the first scheduled run, 61 seconds after the start, and too short for a
        // second one a minute later.
        EXPECT_FALSE(sim.runUntilEnded(70));
        const std::vector<double> starts = RunStarts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_NEAR(starts[0], firstTick + 60, 0.5);
        EXPECT_FALSE(seen[0].minimized);
        EXPECT_TRUE(seen[0].tmrIntervalEnabled);
        EXPECT_EQ(seen[0].lblTime, " 0分  0秒");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineTest,
    ::testing::Values(CommandCase{"/S", "0", 0}, CommandCase{"/s", "0", 0},
                      CommandCase{"/S=30", "0", 30}, CommandCase{"/s=30", "0", 30},
                      CommandCase{"/S = 30", "0", 30}, CommandCase{"-X /S=10", "0", 10},
                      CommandCase{"/SETTINGS=5", "0", 5}, CommandCase{"/S=2.5", "0", 2},
                      CommandCase{"/S=-5", "0", 0}, CommandCase{"/S=0", "0", 0},
                      CommandCase{"/S=30 /X", "0", 30}, CommandCase{"/S=３０", "0", 30},
                      CommandCase{"/S=30", "0", 30, 86400 - 10},  // across midnight
                      // A switch without a usable number: once, at once, as "/S" alone.
                      CommandCase{"/SX", "0", 0}, CommandCase{"/S=", "0", 0},
                      CommandCase{"/S=abc", "0", 0}, CommandCase{"/S /S", "0", 0},
                      CommandCase{"-platform offscreen /S", "0", 0},
                      CommandCase{"/S -platform offscreen", "0", 0},
                      CommandCase{"/S=abc", "30", 0},  // no start-up wait either
                      // No switch: the schedule runs as usual.
                      CommandCase{"/X", "0", std::nullopt}, CommandCase{"-s", "0", std::nullopt}));

// The delays fit two waits, StartUpTime less 5 and then StartUpTime itself: 6 gives 1 + 6 = 7 and
// 30 gives 25 + 30 = 55. With 5 nothing is left for the first wait, and the schedule runs.
INSTANTIATE_TEST_SUITE_P(StartUp, CommandLineTest,
                         ::testing::Values(CommandCase{"", "5", std::nullopt},
                                           CommandCase{"", "6", 7}, CommandCase{"", "30", 55},
                                           // The command line comes first: no start-up wait.
                                           CommandCase{"/S", "30", 0}));

TEST_F(OneShotTest, TextWithoutSwitchComesBackUpperCasedAndNothingElse) {
    StartWith("1", "0");
    std::string noSwitch = "/x -y";
    EXPECT_EQ(ExitStatusOf([&] { window().cmdCommandLine(noSwitch); }), std::nullopt);
    EXPECT_EQ(noSwitch, "/X -Y");
    EXPECT_FALSE(window().form().isMinimized());
    EXPECT_TRUE(window().tmrInterval().isEnabled());
    EXPECT_TRUE(seen.empty());
}

TEST_F(OneShotTest, SwitchWithoutUsableNumberRunsAtOnceAfterTheLookup) {
    StartWith("1", "0");
    std::string noNumber = "/s=abc";
    const double before = sim.clockSeconds();
    EXPECT_EQ(ExitStatusOf([&] { window().cmdCommandLine(noNumber); }), 0);
    EXPECT_EQ(noNumber, "/S=ABC\r\n");    // the lookup appended its line end
    ASSERT_EQ(seen.size(), 2u);           // one run: the pair twice
    EXPECT_LT(seen[0].at - before, 0.1);  // no wait for the clock to pass a second
    EXPECT_TRUE(seen[0].minimized);
    EXPECT_FALSE(seen[0].tmrIntervalEnabled);
}

TEST_F(OneShotTest, WindowIsMinimizedOnlyInTheStartUpRunsSecondWait) {
    StartWith("1", "30", /*withBanner=*/true);
    struct Look {
        double at;
        bool minimized;
        std::string lblTime;
    };
    std::vector<Look> looks;
    // The waits yield over and over: look at every yield.
    sim.setYieldHook([&] {
        looks.push_back(
            {sim.clockSeconds(), window().form().isMinimized(), window().lblTime().caption()});
    });

    ASSERT_TRUE(sim.runUntilEnded(120));
    ASSERT_FALSE(seen.empty());
    const double runStart = seen[0].at;
    int inFirstWait = 0;
    int inSecondWait = 0;
    for (const Look& look : looks) {
        // Looks between 32.5 and 30 seconds before the run are not judged, as either wait may be
        // on then.
        EXPECT_EQ(look.lblTime, "0分");
        // The second wait lasts 30 seconds, and a banner tick may hold its end for up to 2.5.
        if (look.at < runStart - 32.5) {
            ++inFirstWait;
            EXPECT_FALSE(look.minimized) << "at " << look.at;
        } else if (look.at > runStart - 30 && look.at < runStart) {
            ++inSecondWait;
            EXPECT_TRUE(look.minimized) << "at " << look.at;
        }
    }
    // Without these counts the test would pass even if no look had fallen into a wait.
    EXPECT_GT(inFirstWait, 0);
    EXPECT_GT(inSecondWait, 0);
}

class ExitStatusTest : public OneShotTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatusTest, TellsWhetherEveryPairsSecondExchangeSucceeded) {
    const int failing = GetParam().failingExchange;
    exchangeSucceeds = [failing](const ScriptedEngine::Exchange& exchange) {
        // `nthOfPair` counts from 1, so a `failing` of 0 matches no exchange.
        return exchange.nthOfPair != failing;
    };
    sim.setCommandLine("/S");
    StartWith("1", "0");
    ASSERT_TRUE(sim.runUntilEnded(5));
    EXPECT_EQ(sim.exitStatus(), GetParam().exitStatus);
    // A failure in pass 1 does not cancel pass 2; both exchanges take place in each case.
    EXPECT_EQ(seen.size(), 2u);
}

// Only pass 2 decides the status: a pair that fails first and then succeeds still gives 0.
INSTANTIATE_TEST_SUITE_P(Outcomes, ExitStatusTest,
                         ::testing::Values(StatusCase{0, 0}, StatusCase{1, 0}, StatusCase{2, 1}));

TEST_F(OneShotTest, WithoutSettingsFileEndsWithStatusOneAndNoLog) {
    sim.setCommandLine("/S");
    // Started without writing a settings file; the message box appears here, before the run.
    StartMainWindow();
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text, "Quorvel.ini（設定ファイル）が見つかりませんでした");

    ASSERT_TRUE(sim.runUntilEnded(5));
    EXPECT_EQ(sim.exitStatus(), 1);
    EXPECT_TRUE(window().form().isMinimized());
    EXPECT_FALSE(ReadWorkFile(kLogFileName).has_value());
    EXPECT_TRUE(engine.calls().empty());
    EXPECT_EQ(sim.messageBoxes().size(), 1u);  // the run itself shows nothing
}

TEST_F(OneShotTest, DelayTooLargeForAnyClockWaitsMinimized) {
    sim.setCommandLine("/S=99999999999999999999");
    StartWith("1", "0", /*withBanner=*/true);
    // Stays empty if the hook never gets to the 120 seconds, so the comparison with true fails
    // then too.
    std::optional<bool> minimizedLater;
    sim.setYieldHook([&] {
        if (sim.clockSeconds() < kStartClock + 120) return;
        minimizedLater = window().form().isMinimized();
        // The wait would not end by itself. 99 differs from the 0 and 1 that the runs here end
        // with, so it shows that the hook ended the process.
        sim.endProcess(99);  // the test has seen enough of the wait
    });
    ASSERT_TRUE(sim.runUntilEnded(200));
    EXPECT_EQ(sim.exitStatus(), 99);
    EXPECT_EQ(minimizedLater, true);
    EXPECT_TRUE(seen.empty());  // still waiting: no run
}

TEST_F(OneShotTest, WaitEndsAtTheLastSecondThatThirtyTwoBitsHold) {
    constexpr double kLastSecond = 2147483647.0;
    sim.setClock(kLastSecond - 600);
    // The first tick comes 599 seconds before the last second, so the full delay would end 401
    // seconds after it. The 700 seconds allowed below suffice only if the wait is cut short at the
    // limit.
    sim.setCommandLine("/S=1000");
    StartWith("1", "0");
    ASSERT_TRUE(sim.runUntilEnded(700));
    EXPECT_EQ(sim.exitStatus(), 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen[0].at, kLastSecond);
    EXPECT_LT(seen[0].at, kLastSecond + 0.5);
}

}  // namespace
}  // namespace quorvel
