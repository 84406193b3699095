// The progress line of init, clone and sync: one line on standard error, redrawn in place, and
// only when standard error is a terminal (never into a pipe or a file).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "replication/Replica.h"

namespace quorvel::replica_tool {

// "tracking notes: 412,000 of 1,000,000 rows (41%), 180,000 rows/s, 3 s left", shortened to
// width columns. elapsed is the time spent in the phase so far, in seconds.
std::string ProgressText(const replication::Progress& p, double elapsed, size_t width);

class ProgressLine {
public:
    using Clock = std::function<double()>;  // seconds, monotonic

    // Draws on out when enabled; width is the terminal's.
    ProgressLine(std::FILE* out, bool enabled, size_t width, Clock clock);
    // On standard error, when it is a terminal.
    static ProgressLine ForStderr();
    ~ProgressLine() { Clear(); }
    ProgressLine(ProgressLine&&) = default;

    replication::ProgressCallback Callback();
    void Show(const replication::Progress& p);
    // Erases the line, so that what follows starts on a clean one.
    void Clear();

private:
    std::FILE* out_;
    bool enabled_;
    size_t width_;
    Clock clock_;
    double started_ = -1;  // the first report
    double phaseStart_ = 0;
    std::string phase_;
    double lastDraw_ = -1;
    std::string drawn_;  // what the line shows now; empty when nothing is drawn
};

}  // namespace quorvel::replica_tool
