// Runs over replicas on other machines: the engine yields to the event queue while an exchange
// waits on the network, so the program's handlers run inside Synchronize. The run must still
// write its lines as for local pairs, and what comes in during the waits is handled as in the
// run's other yields: the banner's ticks run, no scheduler tick and no click starts a second run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/FaultyFileSystem.h"
#include "sync/SyncRunFixture.h"

namespace quorvel {
namespace {

constexpr const char* kRemoteSource = "ssh://sync@db.example:2222/srv/quorvel/main.db";
constexpr const char* kRemoteTarget = "ssh://backup.example/~/copy.db";
constexpr const char* kLocalTarget = "/r/local.mdb";
constexpr const char* kLocalSshSource = "./ssh:here.db";  // a local file named ssh:here.db
constexpr const char* kIpv6Target = "ssh://[fe80::1]/srv/x.db";
constexpr const char* kLocalSource = "/r/a.mdb";
constexpr const char* kLocalSshTarget = "./ssh:there.db";

class RemoteWaitTest : public SyncRunFixture {
protected:
    // What the waits of the exchanges saw.
    struct DuringWaits {
        int waits = 0;
        int clicksTaken = 0;  // user actions that reached the main window
        int bannerTicks = 0;  // banner ticks begun inside a wait
        int schedulerTicks = 0;
        bool bannerShown = false;
        bool windowEnabled = false;
        bool settingOK = false;
    };

    // Every exchange with a remote replica waits `waits` times, each time yielding as the
    // desktop program's hook does; at each wait the user tries every input of the main window.
    void WaitOnRemoteExchanges(int waits) {
        engine.setRemoteWaits(waits, [this] {
            inWait_ = true;
            ++during.waits;
            SimForm& form = frmMain();
            during.clicksTaken += form.button("cmdForcedExecute").click();
            during.clicksTaken += form.button("cmdExecute").click();
            during.clicksTaken += form.menu("mnuSetting").click();
            during.clicksTaken += form.menu("mnuHelp").item(0).click();
            during.clicksTaken += form.listBox("lstSourceFiles").userSelect(0);
            during.clicksTaken += form.userClose();
            during.windowEnabled = during.windowEnabled || form.isEnabled();
            during.settingOK = during.settingOK || window().SettingOK;
            sim.yield();
            inWait_ = false;
        });
        // Every yield inside a wait, the banner's own waits included.
        sim.setYieldHook([this] {
            if (inWait_)
                during.bannerShown = during.bannerShown || window().lblMessage().isVisible();
        });
    }

    // Counts the ticks of both timers that begin inside a wait, then runs the window's own.
    void WatchTicks() {
        frmMain().timer("Timer1").setTickHandler([this] {
            if (inWait_) ++during.bannerTicks;
            window().Timer1_Timer();
        });
        frmMain().timer("tmrInterval").setTickHandler([this] {
            if (inWait_) ++during.schedulerTicks;
            window().tmrInterval_Timer();
        });
    }

    DuringWaits during;

private:
    bool inWait_ = false;
};

TEST_F(RemoteWaitTest, AForcedRunOverRemotePairsLogsAsForLocalOnesAndTakesNoInputInTheWaits) {
    FaultyFileSystem& fs = sim.useFaultyFileSystem();
    WriteSettingFile(SettingsFor({{kRemoteSource, {kRemoteTarget, kLocalTarget}},
                                  {kLocalSshSource, {kIpv6Target}},
                                  {kLocalSource, {kLocalSshTarget}}}));
    StartMainWindow();
    WatchTicks();
    WaitOnRemoteExchanges(10);
    // The exchange with the IPv6 target fails in pass 2 only.
    engine.setExchangeRule([](const ScriptedEngine::Exchange& e) {
        return !(e.target == kIpv6Target && e.nthOfPair == 2);
    });

    const bool ended = sim.runEvent([&] { frmMain().button("cmdForcedExecute").click(); });

    EXPECT_FALSE(ended);
    const std::string block =
        Block({SourceLine(kRemoteSource), OkLine(kRemoteTarget), OkLine(kLocalTarget),
               SourceLine(kLocalSshSource), ErrorLine(kIpv6Target), SourceLine(kLocalSource),
               OkLine(kLocalSshTarget)});
    EXPECT_EQ(Log(), block);
    EXPECT_EQ(Status(), block);
    // The names reached the engine as the settings file gives them; every pair twice, none
    // inside another's exchange.
    std::vector<std::string> pairs;
    for (const ScriptedEngine::Exchange& e : engine.exchanges())
        pairs.push_back(e.source + " > " + e.target);
    const std::string a = std::string(kRemoteSource) + " > " + kRemoteTarget;
    const std::string b = std::string(kRemoteSource) + " > " + kLocalTarget;
    const std::string c = std::string(kLocalSshSource) + " > " + kIpv6Target;
    const std::string d = std::string(kLocalSource) + " > " + kLocalSshTarget;
    EXPECT_EQ(pairs, (std::vector<std::string>{a, b, a, b, c, c, d, d}));
    EXPECT_EQ(engine.nestedExchanges(), 0);
    EXPECT_EQ(engine.openDatabases(), 0);
    // Six exchanges are remote (a remote source or target); the two of d are local.
    EXPECT_EQ(during.waits, 6 * 10);
    EXPECT_EQ(during.clicksTaken, 0);
    EXPECT_FALSE(during.windowEnabled);
    // The banner went on blinking inside the waits; the scheduler, off for the forced run, gave
    // no tick.
    EXPECT_GE(during.bannerTicks, 1);
    EXPECT_TRUE(during.bannerShown);
    EXPECT_EQ(during.schedulerTicks, 0);
    // Afterwards the window takes input and the scheduler ticks again.
    EXPECT_TRUE(frmMain().isEnabled());
    EXPECT_TRUE(window().tmrInterval().isEnabled());
    // The program's own file-system calls never named a replica.
    for (const std::string& call : fs.calls()) {
        EXPECT_EQ(call.find("ssh:"), std::string::npos) << call;
    }
}

TEST_F(RemoteWaitTest, ScheduledRunsThatOutlastTheIntervalFollowOneAnotherWhole) {
    WriteSettingFile("IntervalTime=1\r\nStartUpTime=0\r\nSourceFile=" + std::string(kRemoteSource) +
                     "\r\nTargetFile=" + kRemoteTarget + "\r\n");
    StartMainWindow();
    WatchTicks();
    // Each exchange waits 40 seconds on the network: a run lasts longer than the interval, so
    // the scheduler's ticks fall due inside the waits.
    WaitOnRemoteExchanges(800);

    // The 61st tick starts the first run; the ticks after it, each at its regular time once the
    // run before is over, start the next ones at once.
    sim.advanceBy(300);

    // The log is whole blocks, one a run, each begun after the one before it had ended.
    const std::string log = Log().value_or("");
    const std::string startPrefix = "同期開始時間：2026/12/20 ";
    std::vector<std::string> times;
    for (std::size_t at = log.find(startPrefix); at != std::string::npos;
         at = log.find(startPrefix, at + 1)) {
        times.push_back(log.substr(at + startPrefix.size(), 8));
    }
    ASSERT_GE(times.size(), 2u);
    EXPECT_EQ(times[0], "10:01:01");
    std::string expected;
    for (const std::string& time : times) {
        expected += Block({SourceLine(kRemoteSource), OkLine(kRemoteTarget)}, time);
    }
    EXPECT_EQ(log, expected);
    const auto seconds = [](const std::string& t) {
        return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 +
               std::stoi(t.substr(6, 2));
    };
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(seconds(times[i]) - seconds(times[i - 1]), 80) << times[i];
    }
    EXPECT_EQ(engine.exchanges().size(), 2 * times.size());
    EXPECT_EQ(engine.nestedExchanges(), 0);
    // No scheduler tick ran inside a wait (its own tick was running), nor did any click; the
    // Settings menu's gate stayed shut.
    EXPECT_EQ(during.schedulerTicks, 0);
    EXPECT_EQ(during.clicksTaken, 0);
    EXPECT_FALSE(during.settingOK);
    EXPECT_TRUE(frmMain().isEnabled());
}

}  // namespace
}  // namespace quorvel
