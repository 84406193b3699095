/*
 * Shows the progress of long work as one terminal line that is redrawn in place. Show receives
 * each report, decides by the clock whether to draw, and leaves the wording to ProgressText, which
 * keeps no state. The text last drawn is remembered, both to skip identical redraws and to tell
 * Clear whether there is a line to wipe.
 */
#include "replication/tool/ProgressLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

namespace quorvel::replica_tool {

namespace {

// Nothing is drawn for work done within this time, and redraws come no closer than this.
constexpr double kQuietStart = 0.5;
constexpr double kRedrawEvery = 0.2;

// A comma goes in where the digits left are a multiple of three: 1234567 has 6 left at its second
// digit and 3 at its fifth, giving 1,234,567.
std::string Grouped(int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return (n < 0 ? "-" : "") + out;
}

std::string Mebibytes(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", bytes / (1024.0 * 1024.0));
    return buf;
}

// Rounds up first, so 59.2 seconds becomes 60 and reads "1 min 0 s". From an hour on, seconds are
// dropped: 3725 reads "1 h 2 min".
std::string Duration(double seconds) {
    const int64_t s = static_cast<int64_t>(std::ceil(seconds));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

std::string ProgressText(const replication::Progress& p, double elapsed, size_t width) {
    const bool bytes = p.unit == "bytes";
    const std::string unit = bytes ? "MiB" : p.unit;
    auto amount = [&](double n) { return bytes ? Mebibytes(n) : Grouped(static_cast<int64_t>(n)); };
    std::string text = p.phase + ": " + amount(static_cast<double>(p.done));
    // A total of zero or less counts as unknown: no percentage, which would divide by zero, and no
    // time left.
    if (p.total > 0) {
        text += " of " + amount(static_cast<double>(p.total)) + " " + unit + " (" +
                std::to_string(p.done * 100 / p.total) + "%)";
    } else {
        text += " " + unit;
    }
    // A rate read in the phase's first second (a sort before the first row, say) misleads.
    if (elapsed >= 1.0 && p.done > 0) {
        const double rate = static_cast<double>(p.done) / elapsed;
        text += ", " + amount(rate) + " " + unit + "/s";
        // With 200 of 1000 done in 4 seconds the rate is 50 a second, and the 800 remaining give
        // "16 s left".
        if (p.total > p.done) text += ", " + Duration((p.total - p.done) / rate) + " left";
    }
    // A line longer than the terminal would wrap, and \r would then redraw only its end.
    if (width > 1 && text.size() >= width) text.resize(width - 1);
    return text;
}

ProgressLine::ProgressLine(std::FILE* out, bool enabled, size_t width, Clock clock)
    : out_(out), enabled_(enabled), width_(width), clock_(std::move(clock)) {}

ProgressLine ProgressLine::ForStderr() {
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    struct winsize ws {};
    size_t width = 80;
    if (tty && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
    return ProgressLine(stderr, tty, width, [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    });
}

replication::ProgressCallback ProgressLine::Callback() {
    // An empty callback when disabled spares the caller the reports.
    if (!enabled_) return {};
    // The callback holds this object's address, so the object must stay in place for as long as
    // the callback may run.
    return [this](const replication::Progress& p) { Show(p); };
}

void ProgressLine::Show(const replication::Progress& p) {
    if (!enabled_) return;
    const double now = clock_();
    // A negative time means not yet set. The quiet start runs from the first report of all, while
    // a new phase restarts only the clock for its rate.
    if (started_ < 0) started_ = now;
    if (p.phase != phase_) {
        phase_ = p.phase;
        phaseStart_ = now;
    }
    if (now - started_ < kQuietStart) return;
    if (lastDraw_ >= 0 && now - lastDraw_ < kRedrawEvery) return;
    std::string text = ProgressText(p, now - phaseStart_, width_);
    // Returns before lastDraw_ is set, so a change right after an unchanged text is not held back.
    if (text == drawn_) return;
    lastDraw_ = now;
    // Overwritten in place, the rest of a longer line before it cleared.
    std::fprintf(out_, "\r%s\033[K", text.c_str());
    std::fflush(out_);
    drawn_ = text;
}

void ProgressLine::Clear() {
    if (!enabled_ || drawn_.empty()) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    // Forgetting the text lets the next Show draw it again even if it is the same, and makes a
    // second Clear do nothing.
    drawn_.clear();
}

}  // namespace quorvel::replica_tool
