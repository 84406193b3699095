// SIGTERM (systemd stopping the unit) and SIGINT (Ctrl-C) end the real program at once: from
// its idle window, while an exchange waits on another program's lock, and in the middle of a
// long exchange, which is rolled back with both files closed, so no hot journal is left and the
// replicas are as they were. The program dies of the signal, as a parent expects.
//
// Each case prints the time from the signal to the end. The bounds asserted are far above it
// and far below what the program would take without being interrupted (the rest of the
// exchange, the rest of a 5-second lock wait, a schedule that never ends).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "E2eSupport.h"

namespace quorvel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class SignalE2eTest : public E2eTest {
protected:
    // Whether any rollback journal (or super-journal) stands in the working folder.
    bool AnyJournal() const {
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(Path("")), ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find("-journal") != std::string::npos || name.find("-mj") != std::string::npos)
                return true;
        }
        return false;
    }

    static void Report(const char* what, const RunResult& run) {
        std::printf("%s: %.3f s from the signal to the end\n", what, run.secondsAfterSignal);
    }

    static std::function<bool()> After(double seconds) {
        const Clock::time_point at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(seconds));
        return [at] { return Clock::now() >= at; };
    }
};

TEST_F(SignalE2eTest, TheWindowEndsAtOnceOnEitherSignalWithTheLogUntouched) {
    WriteSettings({});
    WriteFile("LogFile.txt", "");
    for (const int signal : {SIGTERM, SIGINT}) {
        RunOptions options;
        options.limitSeconds = 30;
        options.signal = signal;
        // Well into the schedule: the window is up and its timers tick.
        options.signalWhen = After(1.5);
        const RunResult run = QuorvelWith({}, options);
        EXPECT_EQ(run.signal, signal) << run.status << " " << run.err;
        EXPECT_GE(run.secondsAfterSignal, 0);
        EXPECT_LT(run.secondsAfterSignal, 0.5) << strsignal(signal);
        Report(signal == SIGTERM ? "idle window, SIGTERM" : "idle window, SIGINT", run);
    }
    // The interval is a minute: no run came, and the start-up deleted the old log.
    EXPECT_FALSE(Exists("LogFile.txt"));
}

TEST_F(SignalE2eTest, ALongExchangeIsRolledBackAndLeavesNoHotJournal) {
    // A million rows to carry: about two seconds of exchange, writing from the first half second
    // on. What cannot be cut short grows with the exchange: one SQLite step (clearing the table
    // of recorded changes is one) and the roll-back of what was written; for a million rows the
    // two take about 0.1 to 0.25 s.
    ASSERT_NO_FATAL_FAILURE(
        MakeReplicaSet("Big.MDB", "CREATE TABLE t(k INTEGER PRIMARY KEY, v)", {"BigCopy.MDB"}));
    ASSERT_NO_FATAL_FAILURE(
        Shell("Big.MDB",
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
              "INSERT INTO t SELECT x, x FROM c"));
    WriteSettings({{"Big.MDB", {{"BigCopy.MDB"}}}});

    RunOptions options;
    options.limitSeconds = 120;
    options.signal = SIGTERM;
    // The exchange has begun to write: a journal stands beside a replica.
    options.signalWhen = [this] { return AnyJournal(); };
    const RunResult run = QuorvelWith({"/S"}, options);
    ASSERT_GE(run.secondsAfterSignal, 0) << "the exchange never wrote: " << run.err;
    EXPECT_EQ(run.signal, SIGTERM) << run.status << " " << run.err;
    EXPECT_LT(run.secondsAfterSignal, 0.5);
    Report("in a 1,000,000-row exchange, SIGTERM", run);

    // Rolled back and closed: no journal, the copy as it was, and both still sound replicas
    // that the next run synchronizes.
    EXPECT_FALSE(AnyJournal());
    EXPECT_EQ(Contents("BigCopy.MDB")["t"].size(), 0u);
    EXPECT_EQ(ReadFile("LogFile.txt").find("の同期は"), std::string::npos)
        << ReadFile("LogFile.txt");
    const RunResult again = Quorvel({"/S"}, {}, 120);
    EXPECT_EQ(again.status, 0) << again.err;
    const RunResult verify = ReplicaTool({"verify", Path("Big.MDB"), Path("BigCopy.MDB")});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

TEST_F(SignalE2eTest, AWaitForAnotherProgramsLockIsCutShort) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(EditSampleReplicas());
    WriteSettings({{"Notes.MDB", {{"NotesBackup.MDB"}}}});
    const DatabaseContents before = Contents("NotesBackup.MDB");

    // Another program holds the target's write lock; the exchange would wait 5 seconds for it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(Path("NotesBackup.MDB").c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, DatabaseCloser> holder(raw);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    RunOptions options;
    options.signal = SIGTERM;
    options.signalWhen = After(1.5);
    const RunResult run = QuorvelWith({"/S"}, options);
    EXPECT_EQ(run.signal, SIGTERM) << run.status << " " << run.err;
    EXPECT_LT(run.seconds, 3.0);  // the lock wait alone would last until 5
    EXPECT_LT(run.secondsAfterSignal, 0.5);
    Report("waiting on a locked target, SIGTERM", run);

    ASSERT_EQ(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(AnyJournal());
    EXPECT_EQ(Contents("NotesBackup.MDB"), before);
}

}  // namespace
}  // namespace quorvel::e2e
