// The scheduler tick of tmrInterval and CmdExe: the countdown in lblTime, the strict test that
// starts a run, the pause compensation of a stopped schedule and SettingOK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mainwindow/SchedulerFixture.h"

namespace quorvel {
namespace {

// Checks when a scheduler tick starts a run and what it writes to lblTime, on a simulated clock.
// The tests start the window with an interval in minutes, step the clock, then look at the label,
// LastSyncTime and the recorded runs. A tick works from the seconds since LastSyncTime: the label
// shows the interval less that elapsed time, and a run starts once elapsed is greater than the
// interval, which also moves LastSyncTime on. Stopping through cmdExecute freezes the countdown.
class SchedulerTest : public SchedulerFixture {
protected:
    SimButton& cmdExecute() { return frmMain().button("cmdExecute"); }
};

TEST_F(SchedulerTest, CountsDownTheIntervalAndRunsOnceElapsedExceedsIt) {
    StartWith("5", "0");
    // As a settings reading made just before the first tick leaves it.
    values.LastSyncTime = static_cast<int>(kStartClock) + 1;

    std::vector<std::string> labels{""};  // labels[k]: after tick k
    for (int tick = 1; tick <= 301; ++tick) {
        StepTicks(1);
        labels.push_back(window().lblTime().caption());
        // Tick 1 falls at kStartClock + 1, where elapsed is 0, so tick k leaves 300 - (k - 1) =
        // 301 - k seconds.
        ASSERT_EQ(CountdownSeconds(labels.back()), 301 - tick) << "tick " << tick;
    }
    EXPECT_EQ(labels[1], " 5分  0秒");
    EXPECT_EQ(labels[2], " 4分  59秒");
    EXPECT_EQ(labels[31], " 4分  30秒");
    EXPECT_EQ(labels[242], " 0分  59秒");
    // Elapsed equals the interval: nothing yet.
    EXPECT_EQ(labels[301], " 0分  0秒");
    EXPECT_TRUE(seen.empty());

    StepTicks(1);  // elapsed 301
    // Elapsed 301 would leave -1 second, yet the label stops at zero.
    EXPECT_EQ(window().lblTime().caption(), " 0分  0秒");
    ASSERT_EQ(RunStarts().size(), 1u);
    // 302 and not 301, because LastSyncTime was set one second after the start.
    EXPECT_NEAR(RunStarts()[0], kStartClock + 302, 0.5);
    EXPECT_EQ(values.LastSyncTime, static_cast<int>(kStartClock) + 302);

    // The countdown starts again from the run's start.
    StepTicks(1);
    EXPECT_EQ(window().lblTime().caption(), " 4分  59秒");
    EXPECT_EQ(RunStarts().size(), 1u);
}

TEST_F(SchedulerTest, LabelShowsZeroMinutesUntilTheFirstTick) {
    StartWith("5", "0");
    EXPECT_EQ(window().lblTime().caption(), "0分");
    sim.advanceBy(0.9);
    EXPECT_EQ(window().lblTime().caption(), "0分");
    // 0.9 + 0.2 = 1.1 seconds passes the first tick. LastSyncTime is still kStartClock here, so
    // elapsed is 1 and 299 seconds remain.
    sim.advanceBy(0.2);
    EXPECT_EQ(window().lblTime().caption(), " 4分  59秒");
}

TEST_F(SchedulerTest, MinutesAreNotCappedAtAnHour) {
    StartWith("90", "0");
    values.LastSyncTime = static_cast<int>(kStartClock) + 1;
    StepTicks(1);
    EXPECT_EQ(window().lblTime().caption(), " 90分  0秒");
}

class NonPositiveIntervalTest : public SchedulerTest,
                                public ::testing::WithParamInterface<const char*> {};

// With 0 the first tick already has elapsed 1 > 0, and so has each tick after a run. With -1 the
// limit lies below zero and the test holds as well, while the label shows zero rather than a
// negative time.
TEST_P(NonPositiveIntervalTest, RunsAtEveryTick) {
    StartWith(GetParam(), "0");
    StepTicks(5);
    const std::vector<double> starts = RunStarts();
    ASSERT_EQ(starts.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(starts[i], kStartClock + 1 + i, 0.5);
    EXPECT_EQ(window().lblTime().caption(), " 0分  0秒");
}

INSTANTIATE_TEST_SUITE_P(Intervals, NonPositiveIntervalTest, ::testing::Values("0", "-1"));

TEST_F(SchedulerTest, RunLongerThanTheIntervalIsFollowedAtTheNextTick) {
    StartWith("1", "0");
    engine.setExchangeSeconds(50);  // each run takes 100 seconds
    // Long enough for the second start, due at 111 + 101.5 = 212.5 seconds at the latest.
    sim.advanceBy(250);
    const std::vector<double> starts = RunStarts();
    ASSERT_GE(starts.size(), 2u);
    // Tick 61 passes the interval; the recorded start lies one exchange, 50 seconds, after it.
    EXPECT_NEAR(starts[0], kStartClock + 61 + 50, 0.5);
    // The next run starts at the tick right after the first one ends, at most a second later.
    EXPECT_GE(starts[1] - starts[0], 100.0);
    EXPECT_LE(starts[1] - starts[0], 101.5);
}

TEST_F(SchedulerTest, StoppedScheduleHoldsItsCountdown) {
    StartWith("5", "0");
    StepTicks(120);
    EXPECT_EQ(window().lblTime().caption(), " 3分  0秒");

    ASSERT_TRUE(cmdExecute().click());
    EXPECT_EQ(cmdExecute().caption(), "開始");
    StepTicks(600);
    EXPECT_EQ(window().lblTime().caption(), " 3分  0秒");
    EXPECT_TRUE(seen.empty());

    ASSERT_TRUE(cmdExecute().click());
    EXPECT_EQ(cmdExecute().caption(), "停止");
    StepTicks(1);
    EXPECT_EQ(window().lblTime().caption(), " 2分  59秒");
    // 1 + 179 ticks use up the 180 seconds left at the stop: elapsed equals the interval, which is
    // not enough. Of the next two ticks the first starts the run and the second must not start
    // another.
    StepTicks(179);
    EXPECT_TRUE(seen.empty());
    StepTicks(2);
    EXPECT_EQ(RunStarts().size(), 1u);
}

TEST_F(SchedulerTest, ForcedRunWhileStoppedCountsAsElapsed) {
    StartWith("5", "0");
    StepTicks(60);
    ASSERT_TRUE(cmdExecute().click());
    StepTicks(2);
    EXPECT_EQ(window().lblTime().caption(), " 4分  0秒");

    engine.setExchangeSeconds(30);  // the forced run takes 60 seconds
    ASSERT_TRUE(frmMain().button("cmdForcedExecute").click());
    ASSERT_EQ(RunStarts().size(), 1u);
    EXPECT_EQ(cmdExecute().caption(), "開始");

    StepTicks(1);
    // 240 seconds were left at the stop. Stopped time is made up for, but not the 60 seconds of
    // the forced run, so about 180 remain; a run that reset the countdown would leave about 300.
    const int left = CountdownSeconds(window().lblTime().caption());
    EXPECT_GE(left, 179);
    EXPECT_LE(left, 181);
    EXPECT_EQ(RunStarts().size(), 1u);  // the stopped schedule started nothing
}

TEST_F(SchedulerTest, ClickingTwiceLeavesScheduleAndCountdownAsTheyWere) {
    StartWith("5", "0");
    EXPECT_FALSE(window().SettingOK);  // until the first tick ends
    StepTicks(10);
    EXPECT_EQ(window().lblTime().caption(), " 4分  50秒");
    EXPECT_TRUE(window().SettingOK);

    ASSERT_TRUE(cmdExecute().click());
    EXPECT_EQ(cmdExecute().caption(), "開始");
    // Stopping sets SettingOK at once; starting clears it until a tick has ended.
    EXPECT_TRUE(window().SettingOK);
    ASSERT_TRUE(cmdExecute().click());
    EXPECT_EQ(cmdExecute().caption(), "停止");
    EXPECT_FALSE(window().SettingOK);

    StepTicks(1);
    EXPECT_EQ(window().lblTime().caption(), " 4分  49秒");
    EXPECT_TRUE(window().SettingOK);
    EXPECT_TRUE(seen.empty());
}

TEST_F(SchedulerTest, CmdExeSetsSettingOKByTheNewState) {
    StartWith("5", "0");
    // Cleared first, so that the true below can only come from CmdExe.
    window().SettingOK = false;
    window().CmdExe();
    EXPECT_EQ(cmdExecute().caption(), "開始");
    EXPECT_TRUE(window().SettingOK);
    window().CmdExe();
    EXPECT_EQ(cmdExecute().caption(), "停止");
    EXPECT_FALSE(window().SettingOK);
    // Neither the countdown nor a run: the next tick acts on the new state.
    EXPECT_EQ(window().lblTime().caption(), "0分");
    EXPECT_EQ(values.LastSyncTime, static_cast<int>(kStartClock));
    EXPECT_TRUE(seen.empty());
}

TEST_F(SchedulerTest, SettingOKIsFalseDuringAScheduledRunAndTrueAfterTheTick) {
    StartWith("0", "0");
    StepTicks(2);
    // Two ticks, a run at each, and two recorded entries per run.
    ASSERT_EQ(seen.size(), 4u);
    for (const Seen& s : seen) EXPECT_FALSE(s.settingOK);
    EXPECT_TRUE(window().SettingOK);
}

TEST_F(SchedulerTest, CarriesOnAcrossMidnight) {
    // Set before StartWith, so that the countdown starts from 86370. Tick 60 falls at 86430 with
    // elapsed 60, and tick 61 starts the run; a clock falling back to 0 at midnight would make
    // elapsed negative.
    sim.setClock(86400 - 30);
    StartWith("1", "0");
    StepTicks(60);
    EXPECT_EQ(window().lblTime().caption(), " 0分  0秒");
    EXPECT_TRUE(seen.empty());
    StepTicks(1);
    ASSERT_EQ(RunStarts().size(), 1u);
    EXPECT_NEAR(RunStarts()[0], 86400 + 31, 0.5);
    StepTicks(1);
    EXPECT_EQ(window().lblTime().caption(), " 0分  59秒");
}

}  // namespace
}  // namespace quorvel
