// The one-shot runs of the real program as a scheduler starts them: "quorvel /S" (and its
// delayed and lower-case forms) in the folder that holds Quorvel.ini, on replicas made by the
// replica tool and edited by the sqlite3 shell. Each run writes the run log, synchronizes every
// pair both ways and ends the process with the run's exit status: 0 when every pair succeeded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"

namespace quorvel::e2e {
namespace {

class OneShotE2eTest : public E2eTest {};

TEST_F(OneShotE2eTest, SlashSSynchronizesEveryPairBothWaysLogsItAndExitsZero) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(EditSampleReplicas());
    WriteSettings(SampleList());

    const RunResult run = Quorvel({"/S"});
    EXPECT_EQ(run.status, 0) << run.err;

    CheckLog(SampleList());
    CheckSampleSynchronized();
    // A WAL replica keeps its journal mode through the exchanges.
    const RunResult mode = ReplicaTool({"status", Path("Branch2.MDB")});
    EXPECT_NE(mode.out.find("journal mode: wal\n"), std::string::npos) << mode.out << mode.err;
}

TEST_F(OneShotE2eTest, EachStartDeletesThePreviousLog) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    const SyncList list{{"Notes.MDB", {{"NotesBackup.MDB"}}}};
    WriteSettings(list);
    WriteFile("LogFile.txt", "同期開始時間：an earlier run\r\n\r\n");

    EXPECT_EQ(Quorvel({"/S"}).status, 0);
    // The new block alone.
    CheckLog(list);
}

// The forms of the switch that run once: with a delay in seconds, and in lower case.
struct SwitchCase {
    const char* name;
    const char* argument;
    double minimumSeconds;  // the delay the run must wait at least
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class OneShotSwitchE2eTest : public E2eTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(OneShotSwitchE2eTest, RunsOnceAfterItsDelayAndExits) {
    const SwitchCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(EditSampleReplicas());
    const SyncList list{{"Notes.MDB", {{"NotesBackup.MDB"}}}};
    WriteSettings(list);

    const RunResult run = Quorvel({c.argument});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(run.seconds, c.minimumSeconds);
    EXPECT_LT(run.seconds, c.minimumSeconds + 30);  // one run, no schedule after it

    CheckLog(list);
    EXPECT_EQ(Contents("Notes.MDB"), Contents("NotesBackup.MDB"));
    EXPECT_EQ(Contents("Notes.MDB")["notes"].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Switches, OneShotSwitchE2eTest,
                         ::testing::Values(SwitchCase{"DelayOfTwoSeconds", "/S=2", 2.0},
                                           SwitchCase{"LowerCase", "/s", 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneShotE2eTest, WithoutSettingsFileSaysSoOnStderrWritesNoLogAndExitsOne) {
    const RunResult run = Quorvel({"/S"});
    EXPECT_EQ(run.status, 1);
    // Without a screen the message box is written to standard error and does not wait.
    EXPECT_NE(run.err.find("Quorvel.ini（設定ファイル）が見つかりませんでした"), std::string::npos)
        << run.err;
    EXPECT_FALSE(Exists("LogFile.txt"));
}

}  // namespace
}  // namespace quorvel::e2e
