// SchedulerFixture: the main window on the simulated platform with one sync pair behind a
// scripted engine, for the tests of the scheduler tick, the banner and the one-shot runs.
//
// Every exchange is recorded with what the window showed at that moment (inside the run), so a
// test can tell when runs began and in which state. A test can also look inside the long waits:
// the two timers' ticks come inside each other's waits, so wrapping one timer's tick with a
// look that then calls the window's own handler sees the other one's wait from within, without
// adding a timer or changing when anything runs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/MainWindowFixture.h"
#include "support/ScriptedEngine.h"

namespace quorvel {

inline constexpr double kStartClock = 36000.0;  // the simulated clock when a test begins
inline constexpr const char* kSource = "src.mdb";
inline constexpr const char* kTarget = "dst.mdb";

class SchedulerFixture : public MainWindowFixture {
protected:
    // What the window showed while one exchange of a run was made.
    struct Seen {
        double at;  // the clock after the exchange
        int nthOfPair;
        bool minimized;
        bool tmrIntervalEnabled;
        bool settingOK;
        bool bannerVisible;
        std::string lblTime;
    };

    SchedulerFixture() : engine(sim) {
        engine.setExchangeRule([this](const ScriptedEngine::Exchange& exchange) {
            MainWindow& w = window();
            seen.push_back({sim.clockSeconds(), exchange.nthOfPair, w.form().isMinimized(),
                            w.tmrInterval().isEnabled(), w.SettingOK, w.lblMessage().isVisible(),
                            w.lblTime().caption()});
            return exchangeSucceeds ? exchangeSucceeds(exchange) : true;
        });
    }

    // A settings file with the given IntervalTime (minutes) and StartUpTime (seconds) texts and
    // the one pair kSource → kTarget.
    static std::string SettingsText(const std::string& intervalMinutes,
                                    const std::string& startUpSeconds) {
        return "IntervalTime=" + intervalMinutes + "\r\nStartUpTime=" + startUpSeconds +
               "\r\nSourceFile=" + kSource + "\r\nTargetFile=" + kTarget + "\r\n";
    }

    // Writes the settings and starts the window; the banner timer is stopped unless asked for,
    // so that each advanceBy(1) holds exactly one scheduler tick.
    MainWindow& StartWith(const std::string& intervalMinutes, const std::string& startUpSeconds,
                          bool withBanner = false) {
        WriteSettingFile(SettingsText(intervalMinutes, startUpSeconds));
        MainWindow& started = StartMainWindow();
        if (!withBanner) started.Timer1().setEnabled(false);
        return started;
    }

    // Runs the loop over n scheduler ticks (one a second).
    void StepTicks(int n) {
        for (int i = 0; i < n; ++i) sim.advanceBy(1.0);
    }

    // The clock at the first exchange of each run (the pair is exchanged twice per run).
    std::vector<double> RunStarts() const {
        std::vector<double> starts;
        for (const Seen& s : seen) {
            if (s.nthOfPair % 2 == 1) starts.push_back(s.at);
        }
        return starts;
    }

    // The seconds that a countdown text such as " 4分  59秒" stands for.
    static int CountdownSeconds(const std::string& text) {
        const std::size_t minutesEnd = text.find("分");
        const std::size_t secondsEnd = text.find("秒");
        if (minutesEnd == std::string::npos || secondsEnd == std::string::npos) {
            ADD_FAILURE() << "not a countdown text: \"" << text << "\"";
            return -1;
        }
        const std::size_t secondsStart = minutesEnd + std::string("分").size();
        return std::stoi(text.substr(0, minutesEnd)) * 60 +
               std::stoi(text.substr(secondsStart, secondsEnd - secondsStart));
    }

    // Wraps the named timer's tick ("tmrInterval" or "Timer1"): before runs first, then the
    // window's own handler, then after.
    void WatchTicks(const std::string& timerName, std::function<void()> before,
                    std::function<void()> after = {}) {
        std::function<void()> handler;
        if (timerName == "Timer1") {
            handler = [this] { window().Timer1_Timer(); };
        } else {
            handler = [this] { window().tmrInterval_Timer(); };
        }
        frmMain().timer(timerName).setTickHandler([before, handler, after] {
            if (before) before();
            handler();
            if (after) after();
        });
    }

    ScriptedEngine engine;
    std::vector<Seen> seen;
    // The outcome of each exchange; every exchange succeeds when unset.
    std::function<bool(const ScriptedEngine::Exchange&)> exchangeSucceeds;
};

}  // namespace quorvel
