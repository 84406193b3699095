// The banner tick of Timer1: its three texts, its time on screen, and how it meets the scheduler
// tick and the run inside each other's yields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mainwindow/SchedulerFixture.h"

namespace quorvel {
namespace {

class BannerTest : public SchedulerFixture {
protected:
    // What a scheduler tick saw of the banner as it began.
    struct BannerSeen {
        double at;
        bool visible;
        std::string text;
        bool bannerTickRunning;
        long bannerTick;  // which tick of Timer1 was then the latest
    };

    // Makes the scheduler tick fall half a second after each banner tick has begun, inside the
    // banner's wait, and records what it sees there.
    void WatchBannerFromSchedulerTicks() {
        window().tmrInterval().setEnabled(false);
        sim.advanceBy(0.5);
        window().tmrInterval().setEnabled(true);
        WatchTicks("tmrInterval", [this] {
            SimTimer& banner = frmMain().timer("Timer1");
            fromScheduler.push_back({sim.clockSeconds(), window().lblMessage().isVisible(),
                                     window().lblMessage().caption(), banner.isRunning(),
                                     banner.tickCount()});
        });
    }

    std::vector<BannerSeen> fromScheduler;
};

struct TextCase {
    bool stopped;
    bool settingFileFound;
    const char* text;
};

class BannerTextTest : public BannerTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(BannerTextTest, ShowsTheTextOfTheMomentWhileItWaits) {
    StartWith("60", "0", /*withBanner=*/true);
    if (GetParam().stopped) window().CmdExe();
    values.SettingFileFound = GetParam().settingFileFound;
    WatchBannerFromSchedulerTicks();

    sim.advanceBy(3);
    ASSERT_FALSE(fromScheduler.empty());
    EXPECT_TRUE(fromScheduler[0].bannerTickRunning);
    EXPECT_TRUE(fromScheduler[0].visible);
    EXPECT_EQ(fromScheduler[0].text, GetParam().text);
    // Between ticks of Timer1 the banner is hidden; its text stays.
    EXPECT_FALSE(window().lblMessage().isVisible());
    EXPECT_EQ(window().lblMessage().caption(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(States, BannerTextTest,
                         ::testing::Values(TextCase{false, true, "同期を自動実行中!!"},
                                           TextCase{true, true, "同期を待機中!!"},
                                           TextCase{false, false, "設定ファイルがありません!!"},
                                           TextCase{true, false, "設定ファイルがありません!!"}));

struct TimeCase {
    double firstTick;  // when Timer1 first falls due
    double shownFor;   // how long its tick then lasts
};

class BannerTimeTest : public BannerTest, public ::testing::WithParamInterface<TimeCase> {};

// The wait runs to the start rounded to whole seconds, plus two: one and a half to two and a half
// seconds in all. It ends at midnight as at any other time.
TEST_P(BannerTimeTest, StaysForTwoSecondsFromItsRoundedStart) {
    const double firstTick = GetParam().firstTick;
    sim.setClock(firstTick - 1);
    StartWith("60", "0", /*withBanner=*/true);
    window().tmrInterval().setEnabled(false);
    double began = -1;
    double ended = -1;
    WatchTicks(
        "Timer1", [&] { began = began < 0 ? sim.clockSeconds() : began; },
        [&] { ended = ended < 0 ? sim.clockSeconds() : ended; });

    sim.advanceBy(1);
    ASSERT_GE(ended, 0);
    EXPECT_DOUBLE_EQ(began, firstTick);
    EXPECT_NEAR(ended - began, GetParam().shownFor, 0.05);
    EXPECT_FALSE(window().lblMessage().isVisible());
}

INSTANTIATE_TEST_SUITE_P(Starts, BannerTimeTest,
                         ::testing::Values(TimeCase{36001.0, 2.0}, TimeCase{36001.4, 1.6},
                                           TimeCase{36001.6, 2.4}, TimeCase{86399.6, 2.4}));

TEST_F(BannerTest, RunInsideTheBannersWaitHidesItUntilTheBannerTickEnds) {
    StartWith("0", "0", /*withBanner=*/true);
    WatchBannerFromSchedulerTicks();
    sim.advanceBy(2.1);

    // The first scheduler tick came inside the first banner tick, with the banner up.
    ASSERT_GE(fromScheduler.size(), 2u);
    EXPECT_TRUE(fromScheduler[0].bannerTickRunning);
    EXPECT_TRUE(fromScheduler[0].visible);
    EXPECT_EQ(fromScheduler[0].text, "同期を自動実行中!!");
    // Its run hid the banner...
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen[0].at, fromScheduler[1].at);
    for (const Seen& s : seen) EXPECT_FALSE(s.bannerVisible);
    // ...which stays hidden for the rest of that banner tick.
    EXPECT_TRUE(fromScheduler[1].bannerTickRunning);
    EXPECT_EQ(fromScheduler[1].bannerTick, fromScheduler[0].bannerTick);
    EXPECT_FALSE(fromScheduler[1].visible);
}

TEST_F(BannerTest, BannerInsideARunsYieldHoldsTheRun) {
    StartWith("60", "0", /*withBanner=*/true);
    constexpr double kExchangeSeconds = 1.1;
    engine.setExchangeSeconds(kExchangeSeconds);
    std::vector<std::string> shown;
    WatchTicks("Timer1", {}, [&] { shown.push_back(window().lblMessage().caption()); });

    // The banner falls due during the first exchange and runs in the yield after it; its wait
    // holds the run.
    ASSERT_TRUE(frmMain().button("cmdForcedExecute").click());
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_FALSE(shown.empty());
    for (const std::string& text : shown) EXPECT_EQ(text, "同期を自動実行中!!");
    const double held = seen[1].at - seen[0].at - kExchangeSeconds;
    EXPECT_GE(held, 1.5);
    EXPECT_LE(held, 2.6);
    for (const Seen& s : seen) EXPECT_FALSE(s.bannerVisible);
    EXPECT_FALSE(window().lblMessage().isVisible());
    EXPECT_NE(
        window().txtState().text().find(std::string(kTarget) + "の同期は正常に実行されました。"),
        std::string::npos);
}

TEST_F(BannerTest, MissingSettingsFileRunsAtEveryTickUntilTheFileIsBack) {
    StartMainWindow();  // no settings file
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    window().Timer1().setEnabled(false);

    // IntervalSeconds and LastSyncTime are 0: every tick of the running schedule starts a run,
    // which finds no file and writes nothing.
    for (int tick = 1; tick <= 3; ++tick) {
        StepTicks(1);
        EXPECT_EQ(values.LastSyncTime, static_cast<int>(kStartClock) + tick);
        EXPECT_EQ(window().lblTime().caption(), " 0分  0秒");
    }
    EXPECT_FALSE(values.SettingFileFound);
    EXPECT_FALSE(ReadWorkFile(kLogFileName).has_value());
    EXPECT_EQ(window().txtState().text(), "");
    EXPECT_TRUE(engine.calls().empty());

    window().Timer1().setEnabled(true);
    sim.advanceBy(3);
    EXPECT_EQ(window().lblMessage().caption(), "設定ファイルがありません!!");

    // The file written again: the next run finds it, and the banner says so no more.
    WriteSettingFile(SettingsText("0", "0"));
    sim.advanceBy(2);
    EXPECT_TRUE(values.SettingFileFound);
    EXPECT_TRUE(ReadWorkFile(kLogFileName).has_value());
    sim.advanceBy(4);
    EXPECT_EQ(window().lblMessage().caption(), "同期を自動実行中!!");
}

}  // namespace
}  // namespace quorvel
