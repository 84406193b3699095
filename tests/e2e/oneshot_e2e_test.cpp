// The one-shot runs of the real program as a scheduler starts them: "quorvel /S" (and its
// delayed and lower-case forms) in the folder that holds Quorvel.ini, on replicas made by the
// replica tool and edited by the sqlite3 shell. Each run writes the run log, synchronizes every
// pair both ways and ends the process with the run's exit status: 0 when every pair succeeded.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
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

TEST_F(OneShotE2eTest, AnUnreadableSettingsFileCountsAsMissingWritesNoLogAndExitsOne) {
    // A folder in the place of the file: the load step cannot read it, nor can the run.
    std::filesystem::create_directory(Path("Quorvel.ini"));
    const RunResult run = Quorvel({"/S"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Quorvel.ini（設定ファイル）を読み込めませんでした"), std::string::npos)
        << run.err;
    EXPECT_FALSE(Exists("LogFile.txt"));
}

// Every argument is Quorvel's own: Qt takes none of them as one of its options.
TEST_F(OneShotE2eTest, ArgumentsThatLookLikeQtOptionsAreLeftToTheCommandLine) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    const SyncList list{{"Notes.MDB", {{"NotesBackup.MDB"}}}};
    WriteSettings(list);

    // Qt's "-style" would take "/S=0" for a style's name and leave no command line, and the
    // schedule would run until the process was killed; "-platform xcb" would abort without a
    // display. Quorvel reads both as its own command line: a run after 0 seconds.
    const std::vector<std::vector<std::string>> commandLines{{"-style", "/S=0"},
                                                             {"-platform", "xcb", "/S=0"}};
    for (const std::vector<std::string>& args : commandLines) {
        const RunResult run = Quorvel(args, {"DISPLAY", "WAYLAND_DISPLAY"}, 20);
        EXPECT_EQ(run.status, 0) << args.front() << ": " << run.err;
        CheckLog(list);
    }
}

// Without a display: "/S" runs on the offscreen platform; anything else says why it cannot start.
TEST_F(OneShotE2eTest, WithoutADisplayARunGoesOffscreenAndTheWindowSaysItNeedsOne) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    const SyncList list{{"Notes.MDB", {{"NotesBackup.MDB"}}}};
    WriteSettings(list);
    // No display at all, and one that names no server.
    const std::vector<std::vector<std::string>> environments{
        {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"},
        {"QT_QPA_PLATFORM", "DISPLAY=:4711", "WAYLAND_DISPLAY"}};
    for (const std::vector<std::string>& noDisplay : environments) {
        const RunResult run = Quorvel({"/S"}, noDisplay);
        EXPECT_EQ(run.status, 0) << noDisplay[1] << ": " << run.err;
        EXPECT_EQ(run.err.find("display"), std::string::npos) << run.err;
        CheckLog(list);

        const RunResult window = Quorvel({"/X"}, noDisplay, 20);
        EXPECT_EQ(window.status, 1) << noDisplay[1] << ": " << window.err;
        EXPECT_EQ(window.err,
                  "Quorvel の起動には画面（ディスプレイ）が必要です。画面なしで同期するには /S "
                  "を付けて起動してください\n");
        // Nothing of the start-up happened: the log of the run before it is still there.
        EXPECT_TRUE(Exists("LogFile.txt"));
    }
}

// Under the C locale (cron, systemd), the start line's date is yyyy/MM/dd.
TEST_F(OneShotE2eTest, TheCLocaleWritesTheDateAsYearMonthDay) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    WriteSettings({{"Notes.MDB", {{"NotesBackup.MDB"}}}});
    for (const char* locale : {"C", "POSIX"}) {
        const std::time_t before = std::time(nullptr);
        const RunResult run =
            Quorvel({"/S"}, {"LANG", "LANGUAGE", std::string("LC_ALL=") + locale});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string log = ReadFile("LogFile.txt");
        const std::string prefix = "同期開始時間：";
        ASSERT_EQ(log.compare(0, prefix.size(), prefix), 0) << log;
        const std::string date = log.substr(prefix.size(), 10);
        char expected[16];
        const std::tm day = *std::localtime(&before);
        std::strftime(expected, sizeof expected, "%Y/%m/%d", &day);
        EXPECT_EQ(date, expected) << locale << ": " << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("^同期開始時間：[0-9]{4}/[0-9]{2}/[0-9]{2} "
                                                      "[0-9]{2}:[0-9]{2}:[0-9]{2}\r\n")))
            << locale << ": " << log;
    }
}

}  // namespace
}  // namespace quorvel::e2e
