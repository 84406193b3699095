// The one-shot runs of the real program as a scheduler starts them: "quorvel /S" (and its
// delayed and lower-case forms) in the folder that holds Quorvel.ini, on replicas made by the
// replica tool and edited by the sqlite3 shell. Each run writes the run log, synchronizes every
// pair both ways and ends the process with the run's exit status: 0 when every pair succeeded.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The command lines that run once and end: with a delay in seconds, in lower case, and those
// without a usable number or with other words beside the switch, which run at once.
struct SwitchCase {
    const char* name;
    std::vector<std::string> arguments;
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

    // A schedule left running would be killed at the limit, and the status would say so.
    const RunResult run = Quorvel(c.arguments, {}, c.minimumSeconds + 30);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(run.seconds, c.minimumSeconds);
    EXPECT_LT(run.seconds, c.minimumSeconds + 30);  // one run, no schedule after it

    CheckLog(list);
    EXPECT_EQ(Contents("Notes.MDB"), Contents("NotesBackup.MDB"));
    EXPECT_EQ(Contents("Notes.MDB")["notes"].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, OneShotSwitchE2eTest,
    ::testing::Values(SwitchCase{"DelayOfTwoSeconds", {"/S=2"}, 2.0},
                      SwitchCase{"LowerCase", {"/s"}, 0.0},
                      SwitchCase{"QtLookingWordsBefore", {"-platform", "offscreen", "/S"}, 0},
                      SwitchCase{"QtLookingWordsAfter", {"/S", "-platform", "offscreen"}, 0},
                      SwitchCase{"Twice", {"/S", "/S"}, 0.0},
                      SwitchCase{"EmptyValue", {"/S="}, 0.0},
                      SwitchCase{"NoNumber", {"/S=abc"}, 0.0}),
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

// As cron starts it: an environment of HOME, LOGNAME, PATH and SHELL alone (env -i), so no
// XDG_RUNTIME_DIR. Qt's notice that it makes a runtime folder of its own is not let through; a run
// that went well writes nothing on standard error, and Qt's other messages still reach it.
TEST_F(OneShotE2eTest, AsCronStartsItQtsRuntimeFolderNoticeStaysOffStandardError) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    const SyncList list{{"Notes.MDB", {{"NotesBackup.MDB"}}}};
    WriteSettings(list);
    const std::vector<std::string> cron{"HOME=" + Path(""), "LOGNAME=quorvel", "PATH=/usr/bin:/bin",
                                        "SHELL=/bin/sh"};
    struct CronCase {
        const char* name;
        std::vector<std::string> more;
        const char* stderrHolds;  // nullptr: standard error stays empty
    };
    const std::vector<CronCase> cases{
        {"without a display", {}, nullptr},
        {"offscreen, as the README's crontab line", {"QT_QPA_PLATFORM=offscreen"}, nullptr},
        {"with a style Qt does not know",
         {"QT_QPA_PLATFORM=offscreen", "QT_STYLE_OVERRIDE=nonexistent"},
         "invalid style override"}};
    for (const CronCase& c : cases) {
        RunOptions options;
        options.limitSeconds = 30;
        options.emptyEnvironment = true;
        options.environmentChanges = cron;
        options.environmentChanges.insert(options.environmentChanges.end(), c.more.begin(),
                                          c.more.end());
        const RunResult run = QuorvelWith({"/S"}, options);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find("XDG_RUNTIME_DIR"), std::string::npos) << c.name << ": " << run.err;
        if (c.stderrHolds == nullptr) {
            EXPECT_EQ(run.err, "") << c.name;
        } else {
            EXPECT_NE(run.err.find(c.stderrHolds), std::string::npos) << c.name << ": " << run.err;
        }
        CheckLog(list);
    }
}

// Started from the desktop menu (the desktop entry sets QUORVEL_DESKTOP_START=1), the program
// works in a folder of its own, made on first use; where ~/Quorvel.ini exists it works in the
// home folder. The working folder it was started in is never used: its Quorvel.ini stays unread.
TEST_F(OneShotE2eTest, AStartFromTheDesktopMenuWorksInAFolderOfItsOwn) {
    namespace fs = std::filesystem;
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    WriteSettings({{"Notes.MDB", {{"NotesBackup.MDB"}}}});
    const std::string settings = ReadFile("Quorvel.ini");
    const auto logIn = [](const fs::path& folder) {
        std::ifstream in(folder / "LogFile.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string synchronized = "NotesBackup.MDBの同期は正常に実行されました。";
    struct FolderCase {
        const char* name;
        std::vector<std::string> environment;
        fs::path folder;  // where the start is to work
        bool homeHoldsSettings;
    };
    const fs::path home = Path("home");
    const fs::path old = Path("old");
    const std::vector<FolderCase> cases{
        {"the XDG default",
         {"HOME=" + home.string(), "XDG_DATA_HOME"},
         home / ".local/share/quorvel",
         false},
        {"XDG_DATA_HOME",
         {"HOME=" + home.string(), "XDG_DATA_HOME=" + Path("data")},
         Path("data/quorvel"),
         false},
        {"a relative XDG_DATA_HOME is ignored",
         {"HOME=" + home.string(), "XDG_DATA_HOME=data"},
         home / ".local/share/quorvel",
         false},
        {"a sync list in the home folder", {"HOME=" + old.string(), "XDG_DATA_HOME"}, old, true}};
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(home, ignored);
        fs::remove_all(Path("data"), ignored);
        fs::create_directories(home);
        fs::create_directories(old);
        if (c.homeHoldsSettings) std::ofstream(old / "Quorvel.ini", std::ios::binary) << settings;
        std::vector<std::string> environment = c.environment;
        environment.push_back("QUORVEL_DESKTOP_START=1");

        if (!c.homeHoldsSettings) {
            // The first start makes the folder, the user's alone, and finds no sync list there.
            const RunResult first = Quorvel({"/S"}, environment);
            EXPECT_EQ(first.status, 1) << first.err;
            EXPECT_NE(first.err.find("Quorvel.ini（設定ファイル）が見つかりませんでした"),
                      std::string::npos)
                << first.err;
            ASSERT_TRUE(fs::is_directory(c.folder));
            EXPECT_EQ(fs::status(c.folder).permissions() & fs::perms::all, fs::perms::owner_all);
            std::ofstream(c.folder / "Quorvel.ini", std::ios::binary) << settings;
        }
        const RunResult run = Quorvel({"/S"}, environment);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(logIn(c.folder).find(synchronized), std::string::npos) << logIn(c.folder);
        EXPECT_FALSE(Exists("LogFile.txt"));
        if (c.homeHoldsSettings) {
            EXPECT_FALSE(fs::exists(old / ".local"));
        }
    }
    // Without the variable the start works where it was started, as every other test runs it.
    EXPECT_EQ(Quorvel({"/S"}, {"HOME=" + home.string()}).status, 0);
    EXPECT_NE(ReadFile("LogFile.txt").find(synchronized), std::string::npos);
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
