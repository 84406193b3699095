// The scheduler and the banner running together, as they do in the program: each tick comes
// inside the other's waits, and neither may starve the other.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "SchedulerFixture.h"

namespace quorvel {
namespace {

class TimersTogetherTest : public SchedulerFixture {};

// Regression: the banner's two-second wait used to run inside each yield of a scheduler tick,
// so a tick took twelve seconds, the countdown moved in twelve-second steps and the banner was
// shown again the instant it was hidden.
TEST_F(TimersTogetherTest, CountdownMovesEverySecondAndTheBannerBlinks) {
    StartWith("5", "0", /*withBanner=*/true);
    std::set<std::string> countdowns;
    sim.setYieldHook([&] { countdowns.insert(window().lblTime().caption()); });
    // Each banner tick shows the banner and hides it again at its end; the gap until the next
    // tick is the time the banner stays hidden.
    std::vector<double> bannerStarts;
    std::vector<double> bannerEnds;
    WatchTicks(
        "Timer1", [&] { bannerStarts.push_back(sim.clockSeconds()); },
        [&] {
            bannerEnds.push_back(sim.clockSeconds());
            EXPECT_FALSE(window().lblMessage().isVisible());
        });

    sim.advanceBy(60);

    // Every second of the minute shows (give or take the first tick and the last).
    EXPECT_GE(countdowns.size(), 58u);
    EXPECT_TRUE(countdowns.count(" 4分  59秒"));
    EXPECT_TRUE(countdowns.count(" 4分  30秒"));
    // Two seconds shown, about one hidden: some twenty blinks a minute.
    EXPECT_GE(bannerStarts.size(), 18u);
    EXPECT_LE(bannerStarts.size(), 22u);
    for (std::size_t i = 1; i < bannerStarts.size() && i - 1 < bannerEnds.size(); ++i) {
        EXPECT_GT(bannerStarts[i] - bannerEnds[i - 1], 0.5) << "banner tick " << i;
    }
    EXPECT_TRUE(seen.empty());
}

TEST_F(TimersTogetherTest, ScheduledRunStartsOnTimeWithTheBannerRunning) {
    StartWith("1", "0", /*withBanner=*/true);
    sim.advanceBy(70);
    ASSERT_FALSE(RunStarts().empty());
    // The interval of 60 seconds is passed at the 61st tick.
    EXPECT_NEAR(RunStarts()[0], kStartClock + 61, 1.0);
}

}  // namespace
}  // namespace quorvel
