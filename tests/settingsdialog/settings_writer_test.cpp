// Writing the settings file from the settings dialog: the exact bytes, the reading back, the
// replacement that never loses the old file, and the failure to write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "SyncListNotation.h"
#include "platform/sim/FaultyFileSystem.h"
#include "settings/Settings.h"
#include "settingsdialog/SettingsDialog.h"
#include "support/MainWindowFixture.h"

namespace quorvel {
namespace {

using testing_notation::DescribeSyncList;
using testing_notation::FillSyncList;

// First line of the box both failure tests expect; each appends "\r\n" and its own reason.
constexpr const char* kSaveFailed = "Quorvel.ini（設定ファイル）を保存できませんでした";

// One run of the writer. interval and startUp are the text of the two fields, not numbers, and
// syncList is in the test notation: " | " between sources, a colon before the targets, "; "
// between targets. expected is compared byte by byte, line ends included.
struct WriteCase {
    const char* name;
    const char* interval;
    const char* startUp;
    const char* syncList;
    const char* expected;
};

// A source without targets gets a SourceFile line and nothing else, so the next line may be
// another SourceFile. A comma puts quotes around the whole line, key included: t,1.mdb gives
// "TargetFile=t,1.mdb" in quotes, while t2.mdb beside it stays bare. Blanks, equals signs and
// Japanese text bring no quotes. The fields go out unchecked, so " 7 x" keeps its leading blank.
const WriteCase kWriteCases[] = {
    {"no sources", "5", "0", "", "IntervalTime=5\r\nStartUpTime=0\r\n"},
    {"a source without targets between two others", "10", "30",
     "a.mdb: x.mdb | b.mdb | c.mdb: y.mdb",
     "IntervalTime=10\r\nStartUpTime=30\r\nSourceFile=a.mdb\r\nTargetFile=x.mdb\r\n"
     "SourceFile=b.mdb\r\nSourceFile=c.mdb\r\nTargetFile=y.mdb\r\n"},
    {"a last source without targets", "1", "2", "a.mdb: x.mdb | b.mdb",
     "IntervalTime=1\r\nStartUpTime=2\r\nSourceFile=a.mdb\r\nTargetFile=x.mdb\r\nSourceFile=b."
     "mdb\r\n"},
    {"empty fields", "", "", "a.mdb", "IntervalTime=\r\nStartUpTime=\r\nSourceFile=a.mdb\r\n"},
    {"fields as typed", "2.5", " 7 x", "", "IntervalTime=2.5\r\nStartUpTime= 7 x\r\n"},
    {"paths with commas", "5", "0", "D:/a,b.mdb: t,1.mdb; t2.mdb | c.mdb: d,e.mdb",
     "IntervalTime=5\r\nStartUpTime=0\r\n\"SourceFile=D:/a,b.mdb\"\r\n\"TargetFile=t,1.mdb\"\r\n"
     "TargetFile=t2.mdb\r\nSourceFile=c.mdb\r\n\"TargetFile=d,e.mdb\"\r\n"},
    {"the same path repeated, in list order", "5", "0", "a.mdb: a.mdb; a.mdb | a.mdb: b.mdb",
     "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=a.mdb\r\nTargetFile=a.mdb\r\n"
     "TargetFile=a.mdb\r\nSourceFile=a.mdb\r\nTargetFile=b.mdb\r\n"},
    {"paths with blanks, equals signs and Japanese", "5", "0", "/データ/a b.mdb: /x=y.mdb",
     "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=/データ/a b.mdb\r\nTargetFile=/x=y.mdb\r\n"},
};

class SettingsWriterTest : public MainWindowFixture {
protected:
    void SetUp() override {
        WriteSettingFile("IntervalTime=5\r\nStartUpTime=0\r\n");
        LoadMainWindow();
    }
    // Puts the text into the fields directly, so a test can use values that are no numbers. The
    // caller owns the dialog.
    std::unique_ptr<SettingsDialog> DialogWith(const std::string& interval,
                                               const std::string& startUp,
                                               const std::string& syncList) {
        auto dialog = std::make_unique<SettingsDialog>(window(), sim, values);
        dialog->txtIntervalTime().setText(interval);
        dialog->txtStartUpTime().setText(startUp);
        FillSyncList(dialog->syncList(), syncList);
        return dialog;
    }
    std::string SettingsBytes() { return ReadWorkFile(kSettingFileName).value_or("<missing>"); }
};

TEST_F(SettingsWriterTest, WritesExactlyTheFieldsAndTheSyncList) {
    for (const WriteCase& c : kWriteCases) {
        SCOPED_TRACE(c.name);
        auto dialog = DialogWith(c.interval, c.startUp, c.syncList);
        // The formatter is checked apart from the file, so a failure tells wrong text from wrong
        // writing.
        EXPECT_EQ(FormatSettingFile(c.interval, c.startUp, dialog->syncList()), c.expected);
        // Raised before each write, so that finding it lowered afterwards shows that this write
        // did it. The failure tests below expect it to stay raised.
        window().StartUpFlag = true;
        ASSERT_TRUE(dialog->WriteSettingFile());
        EXPECT_EQ(SettingsBytes(), c.expected);
        EXPECT_FALSE(window().StartUpFlag);
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(sim.messageBoxes().size() == 0) << sim.messageBoxes().front().text;
}

TEST_F(SettingsWriterTest, AnOlderLongerFileLeavesNoTrace) {
    // The old content is longer than the new, so writing over it from the start without cutting it
    // off would leave old lines at the end.
    WriteSettingFile(
        "IntervalTime=60\r\nStartUpTime=100\r\nSourceFile=old1.mdb\r\nTargetFile=old2.mdb\r\n"
        "SourceFile=old3.mdb\r\nTargetFile=old4.mdb\r\n; a comment the program never wrote\r\n");
    auto dialog = DialogWith("5", "0", "a.mdb");
    ASSERT_TRUE(dialog->WriteSettingFile());
    EXPECT_EQ(SettingsBytes(), "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=a.mdb\r\n");
}

TEST_F(SettingsWriterTest, WhatIsWrittenReadsBackAsTheDialogHeldIt) {
    // This has to be spelled exactly as DescribeSyncList prints it, because it is both the input
    // and the expected result: "b.mdb:" keeps its colon though no targets follow.
    const char* syncList = "D:/a,b.mdb: t,1.mdb; t2.mdb | b.mdb: | c.mdb: c, d.mdb";
    // The halves show the rounding: 2.5 gives 120 seconds, not 150, so the minutes become the
    // whole number 2 before they are multiplied by 60, and 7.5 gives 8. Both fit rounding a half
    // to the even neighbour. Empty fields read back as 0.
    struct {
        const char* interval;
        const char* startUp;
        int intervalSeconds;
        int startUpSeconds;
    } const fields[] = {{"2.5", "7.5", 120, 8}, {"", "", 0, 0}, {"5", "30", 300, 30}};
    for (const auto& f : fields) {
        SCOPED_TRACE(f.interval);
        auto dialog = DialogWith(f.interval, f.startUp, syncList);
        ASSERT_TRUE(dialog->WriteSettingFile());

        // A second dialog, so that the list compared below comes from the file and not from what
        // DialogWith() filled in.
        auto reread = std::make_unique<SettingsDialog>(window(), sim, values);
        ReadSettingFile(reread->syncList(), values, sim);
        EXPECT_EQ(DescribeSyncList(reread->syncList()), syncList);
        EXPECT_EQ(values.IntervalSeconds, f.intervalSeconds);
        EXPECT_EQ(values.StartUpSeconds, f.startUpSeconds);
    }
}

TEST_F(SettingsWriterTest, KeepsThePermissionsAndReplacesTheFileALinkPointsTo) {
    const std::string realFile = WorkPath("real.ini");
    WriteWorkFile("real.ini", "IntervalTime=60\r\n");
    // Unlike the 0644 that a new file gets under the usual umask of 022, so a replacement that
    // does not carry the mode over is noticed.
    ASSERT_EQ(::chmod(realFile.c_str(), 0640), 0);
    // SetUp() left a regular file under this name, and the link cannot be made while it is there.
    // The link's target is relative, so it is looked up in the link's own folder.
    std::filesystem::remove(WorkPath(kSettingFileName));
    std::filesystem::create_symlink("real.ini", WorkPath(kSettingFileName));

    auto dialog = DialogWith("5", "0", "a.mdb: b.mdb");
    ASSERT_TRUE(dialog->WriteSettingFile());

    // Renaming a new file onto the link itself would leave a regular file here and the old text in
    // real.ini.
    EXPECT_TRUE(std::filesystem::is_symlink(WorkPath(kSettingFileName)));
    EXPECT_EQ(ReadWorkFile("real.ini"),
              "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=a.mdb\r\nTargetFile=b.mdb\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(realFile.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(SettingsWriterTest, AFailedWriteKeepsTheOldFileAndSaysWhy) {
    const std::string old = "IntervalTime=60\r\nStartUpTime=100\r\nSourceFile=old.mdb\r\n";
    WriteSettingFile(old);
    auto faulty = std::make_unique<FaultyFileSystem>();
    // Arranged before the move below, after which faulty no longer holds the object. SetUp() has
    // already loaded the window, so loading ran on the ordinary file system.
    faulty->failReplace(kSettingFileName);
    sim.setFileSystem(std::move(faulty));
    window().StartUpFlag = true;

    auto dialog = DialogWith("5", "0", "a.mdb");
    EXPECT_FALSE(dialog->WriteSettingFile());

    // The refused replacement must leave the earlier bytes whole, not an empty or half-written
    // file.
    EXPECT_EQ(SettingsBytes(), old);
    EXPECT_TRUE(window().StartUpFlag);
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text,
              std::string(kSaveFailed) + "\r\n書き込む権限がありません");
    EXPECT_EQ(sim.messageBoxes()[0].caption, std::nullopt);
}

TEST_F(SettingsWriterTest, AFolderThatIsGoneSaysSo) {
    // A missing folder cannot be written even by root.
    values.WorkDir = WorkPath("gone");
    window().StartUpFlag = true;
    auto dialog = DialogWith("5", "0", "a.mdb");
    EXPECT_FALSE(dialog->WriteSettingFile());

    // The writer reports the missing folder; it must not create it.
    EXPECT_FALSE(std::filesystem::exists(WorkPath("gone")));
    EXPECT_TRUE(window().StartUpFlag);
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text,
              std::string(kSaveFailed) + "\r\n保存先のフォルダーがありません");
}

}  // namespace
}  // namespace quorvel
