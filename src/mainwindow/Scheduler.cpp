// The scheduler tick of tmrInterval, the start/stop control CmdExe with the Click of cmdExecute,
// and the banner tick of Timer1.
//
// The state of the schedule is the caption of cmdExecute alone: "停止" while it runs, "開始"
// while it is stopped. How the two ticks yield, nest and meet the settings dialog:
// docs/architecture.md.

#include <cstdint>
#include <string>

#include "mainwindow/MainWindow.h"
#include "settings/Settings.h"

namespace quorvel {

namespace {

// A number with the place of its sign in front: one blank for 0 or more, "-" otherwise.
std::string WithSignPlace(std::int64_t number) {
    return number < 0 ? std::to_string(number) : " " + std::to_string(number);
}

// The countdown text of lblTime: " 5分  0秒" for 300 seconds.
std::string CountdownText(std::int64_t remainingSeconds) {
    return WithSignPlace(remainingSeconds / 60) + "分 " + WithSignPlace(remainingSeconds % 60) +
           "秒";
}

}  // namespace

void MainWindow::tmrInterval_Timer() {
    // A one-shot run that the command line or the start-up delay asks for ends the process here;
    // otherwise neither check changes anything.
    CommandLineStep();
    StartUpStep();

    platform_.yield();
    SettingOK = false;
    platform_.yield();

    // While the schedule is stopped, the reference point moves with the clock, so the countdown
    // stands still for as long as ticks keep coming.
    if (cmdExecute_->caption() == kStoppedCaption) {
        const double shifted = values_.LastSyncTime + tmrInterval_->intervalMs() / 1000.0;
        values_.LastSyncTime = ClampToInt32(RoundHalfEven(shifted));
    }

    // Times are differences of the clock, which never wraps; they are taken in 64 bits.
    const std::int64_t elapsed = RoundHalfEven(platform_.clockSeconds() - values_.LastSyncTime);
    platform_.yield();
    std::int64_t remaining = std::int64_t{values_.IntervalSeconds} - elapsed;
    if (remaining < 0) remaining = 0;

    lblTime_->setCaption(CountdownText(remaining));
    platform_.yield();

    // The test is strict, and the caption is read anew: a click during the yields counts.
    if (elapsed > values_.IntervalSeconds && ScheduleRunning()) {
        // Set before the run, so the interval runs from one run's start to the next one's.
        values_.LastSyncTime = ClampToInt32(RoundHalfEven(platform_.clockSeconds()));
        SynchronizeAll();
    }

    SettingOK = true;
    platform_.yield();
}

void MainWindow::CmdExe() {
    if (ScheduleRunning()) {
        cmdExecute_->setCaption(kStoppedCaption);
        SettingOK = true;
    } else {
        cmdExecute_->setCaption(kRunningCaption);
        SettingOK = false;
    }
}

void MainWindow::cmdExecute_Click() { CmdExe(); }

void MainWindow::Timer1_Timer() {
    platform_.yield();

    // Chosen once per tick: a change during the two seconds shows at the next tick.
    std::string text;
    if (!values_.SettingFileFound) {
        text = "設定ファイルがありません!!";
    } else if (ScheduleRunning()) {
        text = "同期を自動実行中!!";
    } else {
        text = "同期を待機中!!";
    }
    lblMessage_->setCaption(text);
    lblMessage_->setVisible(true);
    platform_.yield();

    // Between one and a half and two and a half seconds, by the rounding of the start.
    const std::int64_t start = RoundHalfEven(platform_.clockSeconds());
    while (platform_.clockSeconds() < static_cast<double>(start + 2)) {
        platform_.yieldUntil(static_cast<double>(start + 2));
    }
    platform_.yield();

    lblMessage_->setVisible(false);
}

}  // namespace quorvel
