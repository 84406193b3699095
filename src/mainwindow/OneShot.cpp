// The one-shot runs: the command-line and start-up checks at the head of the scheduler tick, and
// cmdCommandLine, which waits, runs once and ends the process.
//
// A one-shot run happens inside the first tick of tmrInterval, whose waits keep yielding
// (docs/architecture.md). The exit status tells a scheduler whether the run went well.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "mainwindow/MainWindow.h"
#include "settings/Settings.h"

namespace quorvel {

namespace {

constexpr const char* kOneShotSwitch = "/S";

void ToUpperAscii(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

// The number of seconds of a delayed run, or false when the value holds no usable number.
// The number is the longest leading decimal number of the value ("30 /X" gives 30), rounded
// halves to even; it is kept small enough that the end of the wait fits 32 bits.
bool DelaySeconds(const std::string& value, std::int64_t* seconds) {
    bool found = false;
    double number = LeadingNumber(value, &found);
    if (!found) return false;
    // Bound it first so the rounding stays within 64 bits; the end is clamped to 32 bits later.
    constexpr double kBound = 4.0 * std::numeric_limits<std::int32_t>::max();
    number = std::clamp(number, -kBound, kBound);
    *seconds = RoundHalfEven(number);
    return true;
}

}  // namespace

void MainWindow::CommandLineStep() {
    platform_.yield();
    std::string line = platform_.commandLine();
    if (!line.empty()) cmdCommandLine(line);
}

void MainWindow::StartUpStep() {
    if (!StartUpFlag) return;

    // The first wait, with the window as it is: about StartUpSeconds less 5 seconds.
    const std::int64_t firstEnd =
        RoundHalfEven(platform_.clockSeconds() + values_.StartUpSeconds - 5);
    while (static_cast<double>(firstEnd) > platform_.clockSeconds()) {
        platform_.yieldUntil(static_cast<double>(firstEnd));
    }

    // Then a delayed run of StartUpSeconds more, through the same path as "/S=30": the number
    // stands in the place of its sign, "/S= 30".
    const std::int32_t delay = values_.StartUpSeconds;
    std::string text = "/S=" + (delay < 0 ? std::to_string(delay) : " " + std::to_string(delay));
    cmdCommandLine(text);
}

void MainWindow::cmdCommandLine(std::string& strLine) {
    ToUpperAscii(strLine);
    if (strLine.find(kOneShotSwitch) == std::string::npos) return;

    form_->setMinimized(true);
    // "/S" alone runs at once. So does a switch without a usable number ("/SX", "/S=",
    // "/S=abc", "/S /S", "-platform offscreen /S"): it still asks for one run and the end of the
    // process, and no scheduler's start may be left running the schedule.
    std::int64_t seconds = 0;
    if (strLine != kOneShotSwitch && DelaySeconds(GetKeyValue(kOneShotSwitch, strLine), &seconds)) {
        const std::int64_t start = RoundHalfEven(platform_.clockSeconds());
        const std::int32_t end = ClampToInt32(start + seconds);
        while (platform_.clockSeconds() <= static_cast<double>(end)) {
            platform_.yieldUntil(static_cast<double>(end));
        }
    }

    tmrInterval_->setEnabled(false);
    SynchronizeAll();
    platform_.endProcess(lastRunExitStatus());
}

}  // namespace quorvel
