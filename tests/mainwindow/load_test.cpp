// The main window's load step on the simulated platform: the run-time values, the centring, the
// old run log, the settings reading, the caption and the start-up flag; and Start().
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mainwindow/MainWindow.h"
#include "platform/sim/FaultyFileSystem.h"
#include "platform/sim/SimPlatform.h"
#include "support/MainWindowFixture.h"

namespace quorvel {
namespace {

// The load step reports two different failures: no Quorvel.ini at all, and one that is there but
// cannot be read. MissingSettingsTest produces both, and the second also comes from a failed read
// of an ordinary file.
constexpr const char* kMissingMessage = "Quorvel.ini（設定ファイル）が見つかりませんでした";
constexpr const char* kUnreadableMessage = "Quorvel.ini（設定ファイル）を読み込めませんでした";

// A file system held in memory, for starts in folders that the test must not touch (the root).
// Repeated separators count as one, as they do on disk. Writing is refused.
class MemoryFileSystem : public FileSystem {
public:
    // The keys of files are stored as given, while the lookups below bring the path they are asked
    // for into normal form. A key with a doubled separator could therefore not be found again, so
    // write keys with single ones.
    MemoryFileSystem(std::string currentDirectory, std::map<std::string, std::string> files)
        : currentDirectory_(std::move(currentDirectory)), files_(std::move(files)) {}

    bool exists(const std::string& path) override { return files_.count(Normal(path)) != 0; }
    std::optional<std::int64_t> fileSize(const std::string& path) override {
        auto it = files_.find(Normal(path));
        if (it == files_.end()) return std::nullopt;
        return static_cast<std::int64_t>(it->second.size());
    }
    // Records the path before looking it up, in the caller's spelling and even when nothing is
    // deleted. A test can thus see exactly which path the window formed, although the file itself
    // is found by the normal form.
    Status remove(const std::string& path) override {
        removed_.push_back(path);
        if (files_.erase(Normal(path)) == 0) return Status::Error("cannot delete " + path);
        return Status::Ok();
    }
    // On failure the contents stay as they were; only the status tells the caller.
    Status readAll(const std::string& path, std::string* contents) override {
        auto it = files_.find(Normal(path));
        if (it == files_.end()) return Status::Error("cannot read " + path);
        *contents = it->second;
        return Status::Ok();
    }
    Status openForWrite(const std::string& path, std::unique_ptr<WritableFile>*) override {
        return Status::Error("cannot write " + path + ": read-only in this test");
    }
    Status replaceAtomically(const std::string& path, const std::string&) override {
        return Status::Error("cannot write " + path + ": read-only in this test");
    }
    std::string currentDirectory() override { return currentDirectory_; }
    // Takes the path without checking that anything lies under it, so "/" and even an empty path
    // can be current directories.
    Status setCurrentDirectory(const std::string& path) override {
        currentDirectory_ = path;
        return Status::Ok();
    }

    // Compares with the stored keys directly, unlike exists(). Ask with single separators:
    // has("//LogFile.txt") is false even while /LogFile.txt is there.
    bool has(const std::string& path) const { return files_.count(path) != 0; }
    const std::vector<std::string>& removed() const { return removed_; }

private:
    // Drops a separator that follows another, so "//LogFile.txt" becomes "/LogFile.txt" and
    // "/opt/quorvel//LogFile.txt" becomes "/opt/quorvel/LogFile.txt". A single trailing separator
    // stays, and "." or ".." is not resolved.
    static std::string Normal(const std::string& path) {
        std::string normal;
        for (char c : path) {
            // The empty() test must come first, because back() on an empty string is undefined.
            if (c == '/' && !normal.empty() && normal.back() == '/') continue;
            normal += c;
        }
        return normal;
    }

    std::string currentDirectory_;
    std::map<std::string, std::string> files_;
    // Paths in the order and spelling in which they were asked to be deleted.
    std::vector<std::string> removed_;
};

class LoadTest : public MainWindowFixture {
protected:
    std::vector<std::string> Sources() { return frmMain().listBox("lstSourceFiles").items(); }
};

// One plain start from end to end: 5 minutes become 300 seconds, LastSyncTime takes the clock of
// the load, and a StartUpTime of 3 is too short to set the start-up flag.
TEST_F(LoadTest, FixesTheRunTimeValuesAndReadsTheSettings) {
    // Set to false first, so that the true expected below can only come from the load.
    values.SettingFileFound = false;
    WriteSettingFile(
        "IntervalTime=5\r\nStartUpTime=3\r\nSourceFile=/s.mdb\r\nTargetFile=/t.mdb\r\n");
    sim.setClock(45000.0);
    MainWindow& window = LoadMainWindow();
    EXPECT_EQ(values.WorkDir, workDir);
    EXPECT_EQ(values.LogFilePath, workDir + "/LogFile.txt");
    EXPECT_TRUE(values.SettingFileFound);
    EXPECT_EQ(values.IntervalSeconds, 300);
    EXPECT_EQ(values.StartUpSeconds, 3);
    EXPECT_EQ(values.LastSyncTime, 45000);
    EXPECT_EQ(Sources(), std::vector<std::string>{"/s.mdb"});
    EXPECT_EQ(frmMain().listBox("lstTargetFiles", 0).items(), std::vector<std::string>{"/t.mdb"});
    EXPECT_EQ(frmMain().caption(), "Quorvel 1.0.0 - " + workDir);
    EXPECT_FALSE(window.StartUpFlag);
    EXPECT_TRUE(sim.messageBoxes().empty());
}

TEST_F(LoadTest, SettingOkIsFalseAfterTheLoadStep) {
    WriteSettingFile("");
    // This test builds the window itself instead of calling LoadMainWindow, because SettingOK has
    // to be made true between construction and Load(). The current directory must then be set by
    // hand, before the load reads it.
    ASSERT_TRUE(sim.fileSystem().setCurrentDirectory(workDir).ok());
    MainWindow window(sim, values);
    window.SettingOK = true;
    window.Load();
    EXPECT_FALSE(window.SettingOK);
}

TEST_F(LoadTest, CaptionIsTheApplicationTitleAndTheWorkingFolder) {
    WriteSettingFile("");
    sim.setApplicationTitle("Quorvel 9.8.7");
    LoadMainWindow();
    EXPECT_EQ(frmMain().caption(), "Quorvel 9.8.7 - " + workDir);
}

// Load() and Start() are separate steps: after the load alone the form is still closed and both
// timers are off. The next test checks that Start() does the rest.
TEST_F(LoadTest, LoadShowsNothingAndStartsNoTimer) {
    WriteSettingFile("");
    LoadMainWindow();
    EXPECT_FALSE(frmMain().isOpen());
    EXPECT_FALSE(frmMain().timer("tmrInterval").isEnabled());
    EXPECT_FALSE(frmMain().timer("Timer1").isEnabled());
}

TEST_F(LoadTest, StartShowsTheWindowAndEnablesBothTimers) {
    WriteSettingFile("");
    MainWindow& window = StartMainWindow();
    EXPECT_TRUE(frmMain().isOpen());
    EXPECT_TRUE(frmMain().timer("tmrInterval").isEnabled());
    EXPECT_TRUE(frmMain().timer("Timer1").isEnabled());
    EXPECT_EQ(frmMain().timer("tmrInterval").intervalMs(), 1000);
    EXPECT_EQ(frmMain().timer("Timer1").intervalMs(), 1000);
    EXPECT_EQ(frmMain().focus(), &window.txtState());
    // No source is selected at the start, although target list 0 is in view.
    EXPECT_EQ(window.lstSourceFiles().selectedIndex(), -1);
    EXPECT_TRUE(window.ScheduleRunning());
}

// --- Centring ---

// The client area of 7440 x 6285 with the simulated frame around it.
constexpr int kOuterWidth = 7440 + SimForm::kFrameWidth;
// The expected edges rest on this outer size, not on the client area. Most cases below are written
// relative to it, but DefaultScreen expects a top of 2272, which holds only for a frame height of
// 690 or 691: (11520 - 6285 - 690) / 2 is 4545 / 2, cut to 2272.
constexpr int kOuterHeight = 6285 + SimForm::kFrameHeight;

struct CentringCase {
    const char* name;
    int screenWidth;
    int screenHeight;
    int left;
    int top;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CentringCase& c, std::ostream* os) { *os << c.name; }

class CentringTest : public LoadTest, public ::testing::WithParamInterface<CentringCase> {};

TEST_P(CentringTest, CentresTheOuterWindowDroppingTheRemainder) {
    const CentringCase& c = GetParam();
    WriteSettingFile("");
    sim.setScreenSizeTwips(c.screenWidth, c.screenHeight);
    LoadMainWindow();
    // The outer size is asserted before the edges, since a wrong frame would make the edge values
    // below meaningless.
    ASSERT_EQ(frmMain().outerWidth(), kOuterWidth);
    ASSERT_EQ(frmMain().outerHeight(), kOuterHeight);
    EXPECT_EQ(frmMain().left(), c.left);
    EXPECT_EQ(frmMain().top(), c.top);
}

// The odd remainders show which way the halving goes. A screen 999 wider gives 499 and one 1
// higher gives 0; a screen 3 lower gives -3 / 2 = -1, where rounding down would give -2.
INSTANTIATE_TEST_SUITE_P(
    Screens, CentringTest,
    ::testing::Values(
        CentringCase{"DefaultScreen", 15360, 11520, (15360 - kOuterWidth) / 2, 2272},
        CentringCase{"RemainderDropped", kOuterWidth + 999, kOuterHeight + 1, 499, 0},
        CentringCase{"ExactFit", kOuterWidth, kOuterHeight, 0, 0},
        // Narrower than the window: negative edges, cut toward zero (-1001 / 2 is -500).
        CentringCase{"NegativeCutTowardZero", kOuterWidth - 1001, kOuterHeight - 3, -500, -1},
        CentringCase{"NegativeEven", kOuterWidth - 560, kOuterHeight - 560, -280, -280}),
    [](const ::testing::TestParamInfo<CentringCase>& info) {
        // The name becomes part of the test's name, where GoogleTest accepts only letters, digits
        // and underscores and wants no duplicates.
        return std::string(info.param.name);
    });

// With the frame set below, left becomes (15360 - 7440 - 60) / 2 = 3930 and top (11520 - 6285 -
// 1000) / 2 = 2117.
TEST_F(LoadTest, CentresTheOuterFrameAgainOnceTheWindowSystemTellsItsSize) {
    WriteSettingFile("");
    sim.setScreenSizeTwips(15360, 11520);
    StartMainWindow();
    // A window manager frames the shown window with a taller title bar than was known.
    const int frameWidth = 60;
    // It has to differ from SimForm::kFrameHeight: the same height would leave top at 2272 and
    // could not show that the window was centred again.
    const int frameHeight = 1000;
    frmMain().setFrame(frameWidth, frameHeight);
    EXPECT_EQ(frmMain().outerHeight(), 6285 + frameHeight);
    EXPECT_EQ(frmMain().left(), (15360 - 7440 - frameWidth) / 2);
    EXPECT_EQ(frmMain().top(), (11520 - 6285 - frameHeight) / 2);

    // Once only: where the window stands afterwards is the user's affair.
    frmMain().move(100, 200);
    // A second change of frame. If the window were centred once more, top would go back to 2272
    // instead of staying at 200.
    frmMain().setFrame(SimForm::kFrameWidth, SimForm::kFrameHeight);
    EXPECT_EQ(frmMain().left(), 100);
    EXPECT_EQ(frmMain().top(), 200);
}

// --- The old run log ---

TEST_F(LoadTest, OldRunLogIsDeleted) {
    WriteSettingFile("");
    WriteWorkFile("LogFile.txt", "2026/12/19 09:00:00 old run\r\n");
    LoadMainWindow();
    // ReadWorkFile gives nullopt for a file that is not there, which differs from an empty log.
    EXPECT_EQ(ReadWorkFile("LogFile.txt"), std::nullopt);
}

// The names differ from the run log's only in case or by a suffix. The work folder must lie on a
// case-sensitive file system; elsewhere logfile.txt is the run log itself and would be deleted.
TEST_F(LoadTest, OtherFilesStay) {
    WriteSettingFile("");
    WriteWorkFile("logfile.txt", "x");
    WriteWorkFile("LogFile.txt.bak", "y");
    LoadMainWindow();
    EXPECT_EQ(ReadWorkFile("logfile.txt"), "x");
    EXPECT_EQ(ReadWorkFile("LogFile.txt.bak"), "y");
}

// Deleting the old log is not a condition for starting. The source list, the caption and the
// start-up flag are checked because they show that the later parts of the load still ran, and no
// message box may report the failure.
TEST_F(LoadTest, RunLogThatCannotBeDeletedLeavesTheLoadGoingOn) {
    WriteSettingFile("StartUpTime=6\r\nSourceFile=/s.mdb\r\n");
    WriteWorkFile("LogFile.txt", "old");
    sim.useFaultyFileSystem().failRemove("LogFile.txt");
    MainWindow& window = LoadMainWindow();
    EXPECT_EQ(ReadWorkFile("LogFile.txt"), "old");
    EXPECT_EQ(Sources(), std::vector<std::string>{"/s.mdb"});
    EXPECT_EQ(frmMain().caption(), "Quorvel 1.0.0 - " + workDir);
    EXPECT_TRUE(window.StartUpFlag);
    EXPECT_TRUE(sim.messageBoxes().empty());
}

TEST_F(LoadTest, FolderNamedLikeTheRunLogLeavesTheLoadGoingOn) {
    WriteSettingFile("IntervalTime=1\r\n");
    // The folder is empty, so std::filesystem::remove would delete it without complaint. The test
    // demands that it stays, which means the load must tell a folder from a log file.
    std::filesystem::create_directory(WorkPath("LogFile.txt"));
    LoadMainWindow();
    EXPECT_TRUE(std::filesystem::is_directory(WorkPath("LogFile.txt")));
    EXPECT_EQ(values.IntervalSeconds, 60);
    EXPECT_TRUE(sim.messageBoxes().empty());
}

// --- Starting at the root and in an empty current directory ---

TEST_F(LoadTest, StartAtTheRoot) {
    auto fs = std::make_unique<MemoryFileSystem>(
        "/", std::map<std::string, std::string>{
                 {"/Quorvel.ini", "IntervalTime=1\r\nSourceFile=/a.mdb\r\nTargetFile=/b.mdb\r\n"},
                 {"/LogFile.txt", "old"}});
    // The reference is taken before the move. Afterwards fs is null, while the object stays at its
    // address under the simulator's ownership.
    MemoryFileSystem& memory = *fs;
    sim.setFileSystem(std::move(fs));
    LoadMainWindow("/");
    // The log path is formed before the separator goes: two in a row, taken as one.
    EXPECT_EQ(values.LogFilePath, "//LogFile.txt");
    // The doubled separator survives in the recorded path, and the file is gone all the same
    // because the lookup takes it as one.
    EXPECT_EQ(memory.removed(), std::vector<std::string>{"//LogFile.txt"});
    EXPECT_FALSE(memory.has("/LogFile.txt"));
    // Removing the trailing separator from "/" leaves nothing, so the caption ends right after its
    // dash. The settings must still be found at /Quorvel.ini.
    EXPECT_EQ(values.WorkDir, "");
    EXPECT_EQ(frmMain().caption(), "Quorvel 1.0.0 - ");
    EXPECT_EQ(Sources(), std::vector<std::string>{"/a.mdb"});
    EXPECT_EQ(values.IntervalSeconds, 60);
    EXPECT_TRUE(sim.messageBoxes().empty());
}

TEST_F(LoadTest, EmptyCurrentDirectoryTakesTheProgramsFolder) {
    auto fs = std::make_unique<MemoryFileSystem>(
        "", std::map<std::string, std::string>{{"/opt/quorvel/Quorvel.ini", "StartUpTime=8\r\n"},
                                               {"/opt/quorvel/LogFile.txt", "old"}});
    MemoryFileSystem& memory = *fs;
    sim.setFileSystem(std::move(fs));
    // The trailing separator matters: the log path is formed with it and so holds two in a row,
    // while WorkDir has lost it. The current directory is empty, so this folder is the only source
    // for both.
    sim.setProgramDirectory("/opt/quorvel/");
    MainWindow& window = LoadMainWindow("");
    EXPECT_EQ(values.LogFilePath, "/opt/quorvel//LogFile.txt");
    EXPECT_FALSE(memory.has("/opt/quorvel/LogFile.txt"));
    EXPECT_EQ(values.WorkDir, "/opt/quorvel");
    EXPECT_EQ(frmMain().caption(), "Quorvel 1.0.0 - /opt/quorvel");
    EXPECT_EQ(values.StartUpSeconds, 8);
    EXPECT_TRUE(window.StartUpFlag);
}

// --- The start-up flag ---

struct StartUpCase {
    const char* name;
    // The whole line with its line end, or empty to leave the setting out, which counts as 0
    // seconds.
    std::string startUpLine;
    int startUpSeconds;
    bool startUpFlag;
};

void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.name; }

class StartUpFlagTest : public LoadTest, public ::testing::WithParamInterface<StartUpCase> {};

// The limit is exclusive and applies to the rounded seconds: 5 leaves the flag clear and 6 sets
// it. A text of 5.4 is above five as written but rounds to 5, so the flag stays clear.
TEST_P(StartUpFlagTest, IsSetAboveFiveSeconds) {
    const StartUpCase& c = GetParam();
    WriteSettingFile("IntervalTime=5\r\n" + c.startUpLine);
    MainWindow& window = LoadMainWindow();
    EXPECT_EQ(values.StartUpSeconds, c.startUpSeconds);
    EXPECT_EQ(window.StartUpFlag, c.startUpFlag);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, StartUpFlagTest,
    ::testing::Values(StartUpCase{"Five", "StartUpTime=5\r\n", 5, false},
                      StartUpCase{"Six", "StartUpTime=6\r\n", 6, true},
                      StartUpCase{"Missing", "", 0, false},
                      StartUpCase{"Negative", "StartUpTime=-10\r\n", -10, false},
                      // Rounded half to even before the comparison.
                      StartUpCase{"FivePointFiveRoundsToSix", "StartUpTime=5.5\r\n", 6, true},
                      StartUpCase{"SixPointFiveRoundsToSix", "StartUpTime=6.5\r\n", 6, true},
                      StartUpCase{"FourPointFiveRoundsToFour", "StartUpTime=4.5\r\n", 4, false},
                      StartUpCase{"FivePointFourRoundsToFive", "StartUpTime=5.4\r\n", 5, false}),
    [](const ::testing::TestParamInfo<StartUpCase>& info) { return std::string(info.param.name); });

// The interval is rounded in minutes before it is turned into seconds: 2.5 becomes 2 and then 120,
// not 150. The other two have odd whole parts and go up to the even neighbour, 7.5 to 8 and
// 36001.5 to 36002.
TEST_F(LoadTest, NumbersAndClockRoundHalfToEven) {
    WriteSettingFile("IntervalTime=2.5\r\nStartUpTime=7.5\r\n");
    sim.setClock(36001.5);
    LoadMainWindow();
    EXPECT_EQ(values.IntervalSeconds, 120);
    EXPECT_EQ(values.StartUpSeconds, 8);
    EXPECT_EQ(values.LastSyncTime, 36002);
}

// --- No settings file ---

struct MissingCase {
    const char* name;
    bool folderInItsPlace;  // a folder named Quorvel.ini: there, but it cannot be read
    const char* message;
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class MissingSettingsTest : public LoadTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingSettingsTest, ShowsItsMessageDuringTheLoadAndOpensEmpty) {
    const MissingCase& c = GetParam();
    if (c.folderInItsPlace) std::filesystem::create_directory(WorkPath("Quorvel.ini"));
    // Both flags start as false and are set only inside the hook, so the test also fails if no
    // message box appears or the form cannot be found at that moment.
    bool shownBeforeTheWindow = false;
    bool timersStillOff = false;
    sim.setMessageBoxHook([&](const SimPlatform::MessageBoxRecord&) {
        SimForm* form = sim.findForm("frmMain");
        shownBeforeTheWindow = form != nullptr && !form->isOpen();
        timersStillOff = form != nullptr && !form->timer("tmrInterval").isEnabled() &&
                         !form->timer("Timer1").isEnabled();
    });
    MainWindow& window = StartMainWindow();
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text, c.message);
    EXPECT_EQ(sim.messageBoxes()[0].shownCaption, "Quorvel 1.0.0");
    EXPECT_TRUE(shownBeforeTheWindow);
    EXPECT_TRUE(timersStillOff);
    EXPECT_EQ(values.IntervalSeconds, 0);
    EXPECT_EQ(values.StartUpSeconds, 0);
    // LastSyncTime stays 0 here instead of taking the clock, as it does when the settings are
    // read.
    EXPECT_EQ(values.LastSyncTime, 0);
    EXPECT_FALSE(window.StartUpFlag);
    EXPECT_TRUE(Sources().empty());
    // Target list 0 exists even when there is no source to fill it.
    EXPECT_EQ(window.lstTargetFiles().size(), 1);
    EXPECT_EQ(frmMain().caption(), "Quorvel 1.0.0 - " + workDir);
    EXPECT_TRUE(frmMain().isOpen());
}

INSTANTIATE_TEST_SUITE_P(Files, MissingSettingsTest,
                         ::testing::Values(MissingCase{"Missing", false, kMissingMessage},
                                           MissingCase{"Unreadable", true, kUnreadableMessage}),
                         [](const ::testing::TestParamInfo<MissingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(LoadTest, SettingsThatFailToReadCountAsMissing) {
    WriteSettingFile("StartUpTime=9\r\nSourceFile=/s.mdb\r\n");
    // Armed after the file is written, so that a readable file is in place and only the reading
    // fails. Its StartUpTime of 9 would set the flag, and its source would fill the list, if any
    // of it were used.
    sim.useFaultyFileSystem().failRead("Quorvel.ini");
    MainWindow& window = LoadMainWindow();
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text, kUnreadableMessage);
    EXPECT_TRUE(Sources().empty());
    EXPECT_FALSE(window.StartUpFlag);
}

}  // namespace
}  // namespace quorvel
