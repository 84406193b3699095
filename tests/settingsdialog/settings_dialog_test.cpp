// The settings dialog on the simulated platform: its elements, the opening from "設定" with its
// gate and its schedule handling, the three buttons, the File menu with the file chooser, the
// pop-up menus and the four ways of closing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SyncListNotation.h"
#include "platform/sim/FaultyFileSystem.h"
#include "settings/Settings.h"
#include "settingsdialog/SettingsDialog.h"
#include "support/MainWindowFixture.h"

namespace quorvel {
namespace {

using testing_notation::DescribeLists;
using testing_notation::DescribeSyncList;
using testing_notation::SyncListProblem;

// The filter is a run of description and pattern pairs split by "|", with ";" between the patterns
// of one pair. The tests compare the whole string, so the blank before the first "*.MDB" counts as
// well.
constexpr const char* kFilter =
    "MDBﾌｧｲﾙのみ表示します。(*.MDB)| *.MDB"
    "|SQLiteﾌｧｲﾙを表示します。(*.db *.sqlite *.sqlite3 *.MDB)|*.db;*.sqlite;*.sqlite3;*.MDB"
    "|すべてのﾌｧｲﾙを表示します。(*)|*";
// The mnuFileItem indexes in menu order, the separators 9 and 90 included. These are indexes, not
// places: item 10 stands at place 3 and item 99 at place 6.
const std::vector<int> kAllItems = {0, 1, 9, 10, 11, 90, 99};

// The dialog's sync list as its form shows it (see SyncListNotation.h).
std::string DescribeDialog(SimForm& f) {
    // hasControl is asked before listBox, so a source without its target list shows up as "?" in
    // the text and makes the comparison fail with a readable difference.
    return DescribeLists(f.listBox("lstSourceFiles"), [&f](int i) -> const ListBox* {
        return f.hasControl("lstTargetFiles", i) ? &f.listBox("lstTargetFiles", i) : nullptr;
    });
}

// The dialog's target list in view: its index, -1 for none, -2 for several.
int ShownInDialog(SimForm& f) {
    // A second visible element ends the walk with -2, so a test that expects 0 fails both when
    // list 0 is hidden and when another list is in view beside it. The index returned is the
    // control's own, not its position among the form's controls.
    int shown = -1;
    for (Control* control : f.controls()) {
        if (control->name() != "lstTargetFiles" || !control->isVisible()) continue;
        if (shown != -1) return -2;
        shown = control->index();
    }
    return shown;
}

// The simulated menu counts its items by their place in the menu; the dialog's commands go by
// the index of mnuFileItem. These turn one into the other.
SimMenuItem& ItemWithIndex(SimMenu& menu, int index) {
    // A linear search by index. An unknown index throws, so a mistyped number fails the test
    // instead of clicking some other item.
    for (SimMenuItem* item : menu.items()) {
        if (item->index() == index) return *item;
    }
    throw std::out_of_range("no mnuFileItem " + std::to_string(index));
}
// Gives the position that the simulated pop-up expects: index 11 is the fifth item, so the result
// is 4.
int PlaceOf(SimMenu& menu, int index) {
    const std::vector<SimMenuItem*> items = menu.items();
    for (int place = 0; place < static_cast<int>(items.size()); ++place) {
        if (items[place]->index() == index) return place;
    }
    throw std::out_of_range("no mnuFileItem " + std::to_string(index));
}
// The way back from places to indexes, e.g. places 3 and 4 give 10 and 11. at() throws for a place
// beyond the menu's end.
std::vector<int> IndexesAt(SimMenu& menu, const std::vector<int>& places) {
    std::vector<int> indexes;
    for (int place : places) indexes.push_back(menu.items().at(place)->index());
    return indexes;
}
std::vector<int> VisibleIndexes(SimMenu& menu) { return IndexesAt(menu, menu.visibleItems()); }

// A test calls Start once, then Open with a script that plays the user. The script runs inside the
// click on the menu, while the dialog is shown modally, and has to close the dialog itself. Checks
// on the file, the main window and the schedule follow after Open has returned.
class SettingsDialogTest : public MainWindowFixture {
protected:
    // Starts the main window on the given settings and lets one scheduler tick pass, after
    // which the Settings menu opens the dialog at the first click.
    void Start(const std::string& settings) {
        // The file has to be in place before the main window starts, since the window reads it
        // then. The second that follows gives the scheduler the tick that sets SettingOK; without
        // it the first click would not show the dialog.
        WriteSettingFile(settings);
        StartMainWindow();
        sim.advanceBy(1.0);
        ASSERT_TRUE(window().SettingOK);
    }
    // Clicks "設定" with script queued for the dialog; tells whether the dialog was shown.
    bool Open(std::function<void(SimForm&)> script) {
        // The script runs before click() returns, so shown and whatever the caller's script
        // captures by reference are still alive. The flag tells a dialog that was shown from a
        // click that was merely accepted.
        bool shown = false;
        sim.queueModalScript("frmSetting", [&shown, script](SimForm& f) {
            shown = true;
            script(f);
        });
        EXPECT_TRUE(frmMain().menu("mnuSetting").click());
        EXPECT_EQ(sim.findForm("frmSetting"), nullptr) << "the dialog outlived its showing";
        return shown;
    }
    // The caption names what the button would do next, so it reads opposite to the state: "停止"
    // means the schedule is running, "開始" that it is stopped.
    std::string Schedule() { return window().cmdExecute().caption(); }
    // A missing file gives a text of its own, so it can't be mistaken for an empty one in a
    // comparison.
    std::string SettingsBytes() { return ReadWorkFile(kSettingFileName).value_or("<missing>"); }
    // Chooses a File menu item from the menu bar.
    static void Choose(SimForm& f, int item) {
        // A failed ASSERT in this helper, as in Press and Start, records the failure and returns
        // from the helper alone; the calling test goes on.
        ASSERT_TRUE(ItemWithIndex(f.menu("mnuFile"), item).click());
    }
    // Queues the pop-up's answer: the mnuFileItem to choose, or -1 to dismiss the menu.
    void QueuePopup(SimForm& f, int item) {
        // -1 is passed through unchanged because it is no index but the sign for dismissing. The
        // answer must be queued before the right press, which shows the menu and handles the
        // choice before it returns.
        sim.queuePopupChoice(item < 0 ? -1 : PlaceOf(f.menu("mnuFile"), item));
    }
    // The buttons by index: 0 is "OK", 1 is "更新" (writes and stays open), 2 is "閉じる".
    static void Press(SimForm& f, int button) { ASSERT_TRUE(f.button("cmdForm", button).click()); }
};

// Each TargetFile line belongs to the SourceFile line before it, so this reads as "a.mdb: x.mdb;
// y.mdb | b.mdb: z.mdb". The two sources have different numbers of targets, which shows at once
// when a list ends up under the wrong source.
constexpr const char* kTwoSources =
    "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=a.mdb\r\nTargetFile=x.mdb\r\n"
    "TargetFile=y.mdb\r\nSourceFile=b.mdb\r\nTargetFile=z.mdb\r\n";

// --- The elements ---

TEST_F(SettingsDialogTest, HasEveryElementInItsPlace) {
    Start(kTwoSources);
    EXPECT_TRUE(Open([&](SimForm& f) {
        EXPECT_EQ(f.caption(), "設定画面");
        EXPECT_EQ(f.style(), FormStyle::kFixedDialog);
        EXPECT_EQ(f.clientWidth(), 6675);
        EXPECT_EQ(f.clientHeight(), 5565);
        EXPECT_EQ(f.font(), (Font{"ＭＳ ゴシック", 9, false, 128}));
        EXPECT_TRUE(f.hasIcon());
        // The dialog is placed relative to the main window, 200 twips to the right and 200 down,
        // so the expected values are taken from the main window's position at that moment.
        EXPECT_EQ(f.left(), frmMain().left() + 200);
        EXPECT_EQ(f.top(), frmMain().top() + 200);

        struct LabelRow {
            const char* name;
            const char* caption;
            Rect rect;
        };
        const LabelRow labels[] = {
            {"Label5", "スタートアップ時間", {120, 120, 1815, 255}},
            {"lblStartUpTime", "秒", {2760, 120, 375, 255}},
            {"Label1", "同期の実行間隔", {120, 480, 1815, 375}},
            {"Label2", "分", {2760, 480, 375, 375}},
            {"Label3", "ソースDB一覧", {120, 840, 2535, 255}},
            {"Label4", "ターゲットDB一覧", {120, 2280, 2055, 255}},
        };
        for (const LabelRow& row : labels) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(f.label(row.name).caption(), row.caption);
            EXPECT_EQ(f.label(row.name).rect(), row.rect);
        }

        struct ButtonRow {
            int index;
            const char* name;
            const char* caption;
            Rect rect;
            int tab;
        };
        // The tab numbers don't follow the button indexes: "閉じる" has 2 and "更新" has 3, so the
        // focus goes from "OK" to "閉じる" first.
        const ButtonRow buttons[] = {
            {0, "cmdSrcSort", "↑", {6120, 1080, 375, 615}, 8},
            {1, "cmdSrcSort", "↓", {6120, 1680, 375, 615}, 9},
            {0, "cmdTgtSort", "↑", {6120, 2640, 375, 975}, 10},
            {1, "cmdTgtSort", "↓", {6120, 3720, 375, 975}, 11},
            {0, "cmdForm", "OK", {480, 4800, 1575, 615}, 1},
            {1, "cmdForm", "更新", {2400, 4800, 1455, 615}, 3},
            {2, "cmdForm", "閉じる", {4200, 4800, 1575, 615}, 2},
        };
        for (const ButtonRow& row : buttons) {
            SCOPED_TRACE(std::string(row.name) + std::to_string(row.index));
            SimButton& button = f.button(row.name, row.index);
            EXPECT_EQ(button.caption(), row.caption);
            EXPECT_EQ(button.rect(), row.rect);
            EXPECT_EQ(button.tabIndex(), row.tab);
        }

        EXPECT_EQ(f.textBox("txtStartUpTime").rect(), (Rect{1800, 120, 855, 270}));
        EXPECT_EQ(f.textBox("txtStartUpTime").tabIndex(), 15);
        EXPECT_EQ(f.textBox("txtIntervalTime").rect(), (Rect{1800, 480, 855, 270}));
        EXPECT_EQ(f.textBox("txtIntervalTime").tabIndex(), 5);
        EXPECT_EQ(f.listBox("lstSourceFiles").rect(), (Rect{120, 1080, 5895, 1140}));
        EXPECT_EQ(f.listBox("lstSourceFiles").tabIndex(), 7);
        EXPECT_EQ(f.listBox("lstTargetFiles", 0).rect(), (Rect{120, 2640, 5895, 2040}));
        EXPECT_EQ(f.listBox("lstTargetFiles", 0).tabIndex(), 6);
        // Further target lists take element 0's place and size.
        EXPECT_EQ(f.listBox("lstTargetFiles", 1).rect(), (Rect{120, 2640, 5895, 2040}));
        EXPECT_EQ(f.listBox("lstSort").rect(), (Rect{1680, 3120, 1935, 1320}));
        EXPECT_EQ(f.listBox("lstSort").tabIndex(), 12);
        EXPECT_FALSE(f.listBox("lstSort").isVisible());

        // The focus starts on "OK" and moves in the order of the tab indexes.
        EXPECT_EQ(f.focus(), &f.button("cmdForm", 0));
        // Elements of control arrays get their index appended; single controls have a negative
        // index and keep the bare name. lstSort has tab index 12 but is hidden, and so is target
        // list 1 while the first source is selected, so neither appears in the order.
        std::vector<std::string> order;
        for (Control* control : f.focusOrder()) {
            order.push_back(control->name() +
                            (control->index() >= 0 ? std::to_string(control->index()) : ""));
        }
        EXPECT_EQ(order, (std::vector<std::string>{
                             "cmdForm0", "cmdForm2", "cmdForm1", "txtIntervalTime",
                             "lstTargetFiles0", "lstSourceFiles", "cmdSrcSort0", "cmdSrcSort1",
                             "cmdTgtSort0", "cmdTgtSort1", "txtStartUpTime"}));

        SimMenu& menu = f.menu("mnuFile");
        EXPECT_EQ(menu.caption(), "ﾌｧｲﾙ");
        std::vector<std::string> items;
        for (SimMenuItem* item : menu.items()) {
            EXPECT_EQ(item->name(), "mnuFileItem");
            items.push_back(std::to_string(item->index()) + " " + item->caption() +
                            (item->isSeparator() ? " (separator)" : ""));
        }
        EXPECT_EQ(items,
                  (std::vector<std::string>{"0 ｿｰｽDBの追加", "1 ｿｰｽDBの削除", "9 - (separator)",
                                            "10 ﾀｰｹﾞｯﾄDBの追加", "11 ﾀｰｹﾞｯﾄDBの削除",
                                            "90 - (separator)", "99 終了"}));
        // In the menu bar the whole menu is on view. The pop-ups narrow it for a moment, and later
        // tests compare against this same list to see that it was put back.
        EXPECT_EQ(VisibleIndexes(menu), kAllItems);
        f.userClose();
    }));
}

// --- The opening ---

TEST_F(SettingsDialogTest, TheGateOnlyOpensAtTheNextClick) {
    // One script serves both clicks: the first click shows no dialog, so the script stays queued
    // until the second one does.
    Start(kTwoSources);
    int shown = 0;
    sim.queueModalScript("frmSetting", [&](SimForm& f) {
        ++shown;
        f.userClose();
    });
    // As a tick in progress leaves it; the timers are held so that no tick ends meanwhile.
    window().tmrInterval().setEnabled(false);
    window().Timer1().setEnabled(false);
    window().SettingOK = false;
    ASSERT_TRUE(frmMain().menu("mnuSetting").click());
    EXPECT_EQ(shown, 0);
    // The refused click does just one thing, setting SettingOK. It leaves the running schedule
    // alone and shows no message.
    EXPECT_TRUE(window().SettingOK);
    EXPECT_EQ(Schedule(), "停止");
    EXPECT_TRUE(sim.messageBoxes().empty());

    ASSERT_TRUE(frmMain().menu("mnuSetting").click());
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(sim.findForm("frmSetting"), nullptr);
    // The script closed the dialog by its close box, which does not restart the schedule that the
    // opening stopped.
    EXPECT_EQ(Schedule(), "開始");
}

TEST_F(SettingsDialogTest, OpeningFillsTheDialogFromTheFileAndSelectsTheFirstSourceAndTarget) {
    Start(kTwoSources);
    // Seven seconds lie between the main window's reading and the dialog's. Without them
    // LastSyncTime could come out the same from both, and the check for a greater value would
    // prove nothing.
    sim.advanceBy(7);
    const int loadedAt = values.LastSyncTime;
    EXPECT_TRUE(Open([&](SimForm& f) {
        EXPECT_EQ(DescribeDialog(f), "a.mdb*: x.mdb*; y.mdb | b.mdb: z.mdb");
        EXPECT_EQ(ShownInDialog(f), 0);
        EXPECT_EQ(f.textBox("txtIntervalTime").text(), "5");
        EXPECT_EQ(f.textBox("txtStartUpTime").text(), "0");
        // The reading restarted the main window's countdown.
        EXPECT_EQ(values.LastSyncTime, RoundHalfEven(sim.clockSeconds()));
        EXPECT_GT(values.LastSyncTime, loadedAt);
        f.userClose();
    }));
}

// Two cases leave the target list without a selection: a first source that has no targets, though
// a later one does, and a file with no sources. In the second, target list 0 still exists and
// stays in view, hence 0 and not -1.
TEST_F(SettingsDialogTest, OpeningSelectsNothingWhenTheFirstSourceHasNoTargets) {
    struct Case {
        const char* settings;
        const char* dialog;
        int shown;
    } const cases[] = {
        {"IntervalTime=5\r\nSourceFile=a.mdb\r\nSourceFile=b.mdb\r\nTargetFile=z.mdb\r\n",
         "a.mdb*: | b.mdb: z.mdb", 0},
        {"IntervalTime=5\r\nStartUpTime=0\r\n", "", 0},
    };
    // The main window starts once on settings without sources. The file is then rewritten for each
    // case, which works because each opening reads it anew.
    Start("IntervalTime=5\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteSettingFile(c.settings);
        EXPECT_TRUE(Open([&](SimForm& f) {
            EXPECT_EQ(DescribeDialog(f), c.dialog);
            EXPECT_EQ(ShownInDialog(f), c.shown);
            EXPECT_EQ(f.listBox("lstTargetFiles", 0).selectedIndex(), -1);
            f.userClose();
        }));
    }
}

// The numbers pass through rounding of halves to even: 2.5 shows as 2, 7.5 as 8 and 0.5 as 0. An
// empty value shows as 0, and negative numbers stay as they are. 35791394 minutes make 2147483640
// seconds, which still fits into a signed 32-bit integer.
TEST_F(SettingsDialogTest, FieldsShowTheNumbersJustRead) {
    struct Case {
        const char* interval;
        const char* startUp;
        const char* intervalShown;
        const char* startUpShown;
    } const cases[] = {
        {"5", "0", "5", "0"},
        {"90", "40", "90", "40"},
        {"2.5", "7.5", "2", "8"},
        {"-1", "-3", "-1", "-3"},
        {"", "", "0", "0"},
        {"0.5", "6", "0", "6"},
        {"35791394", "99", "35791394", "99"},
    };
    // 1 and 3 differ from the numbers expected below, so a dialog showing what the main window had
    // read earlier would fail in each case.
    Start("IntervalTime=1\r\nStartUpTime=3\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        // Written after the main window read its settings: the dialog shows the file's values.
        WriteSettingFile(std::string("IntervalTime=") + c.interval +
                         "\r\nStartUpTime=" + c.startUp + "\r\n");
        EXPECT_TRUE(Open([&](SimForm& f) {
            EXPECT_EQ(f.textBox("txtIntervalTime").text(), c.intervalShown);
            EXPECT_EQ(f.textBox("txtStartUpTime").text(), c.startUpShown);
            f.userClose();
        }));
    }
}

// Without a file the opening reports it once and still shows the dialog. The lists come up empty
// and are not taken from the main window, while the two numbers keep what was last read, 7 and 4.
TEST_F(SettingsDialogTest, AMissingFileOpensEmptyWithTheValuesAsTheyStood) {
    Start("IntervalTime=7\r\nStartUpTime=4\r\nSourceFile=a.mdb\r\n");
    std::filesystem::remove(WorkPath(kSettingFileName));
    // Remembered before the clock moves on by three seconds, so a countdown restarted by the
    // failed reading would show as a changed value.
    const int lastSync = values.LastSyncTime;
    sim.advanceBy(3);
    EXPECT_TRUE(Open([&](SimForm& f) {
        EXPECT_EQ(DescribeDialog(f), "");
        EXPECT_EQ(ShownInDialog(f), 0);
        EXPECT_EQ(f.textBox("txtIntervalTime").text(), "7");
        EXPECT_EQ(f.textBox("txtStartUpTime").text(), "4");
        f.userClose();
    }));
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text, "Quorvel.ini（設定ファイル）が見つかりませんでした");
    EXPECT_EQ(values.LastSyncTime, lastSync);
}

TEST_F(SettingsDialogTest, TheStoppedScheduleStaysStoppedWhileTheDialogIsOpen) {
    Start("IntervalTime=5\r\nStartUpTime=0\r\n");
    EXPECT_TRUE(Open([&](SimForm& f) {
        EXPECT_EQ(Schedule(), "開始");
        // CmdExeFlag holds whether the opening found the schedule running and stopped it. "閉じる"
        // and "OK" depend on it when they decide whether to start the schedule again.
        EXPECT_TRUE(window().CmdExeFlag);
        // The timers keep ticking, but no run starts, though the interval has long passed.
        const long ticks = frmMain().timer("tmrInterval").tickCount();
        // 400 seconds exceed the interval of 5 minutes, 300 seconds, so a running schedule would
        // have come due. The missing log file is the evidence that no run took place.
        sim.advanceBy(400);
        EXPECT_GT(frmMain().timer("tmrInterval").tickCount(), ticks);
        EXPECT_FALSE(ReadWorkFile(kLogFileName).has_value());
        EXPECT_EQ(Schedule(), "開始");
        f.userClose();
    }));
}

// --- The ways of closing ---

enum class Way { kOK, kClose, kQuit, kCloseBox };

// One way of closing with its two effects: whether the edits reach the settings file and the main
// window, and whether the schedule comes back.
struct ClosingCase {
    const char* name;
    Way way;
    bool writes;
    bool restarts;  // when the opening stopped the schedule
};

// "OK" is the one way that writes. "閉じる" drops the edits but restarts the schedule, while "終了" and
// the close box do neither.
const ClosingCase kClosingCases[] = {
    {"OK", Way::kOK, true, true},
    {"閉じる", Way::kClose, false, true},
    {"終了", Way::kQuit, false, false},
    {"close box", Way::kCloseBox, false, false},
};

// Goes through the control the user would use for each way, so the enabled state and the click
// handling of the button, menu item or close box are part of the test.
void CloseBy(SimForm& f, Way way) {
    switch (way) {
        case Way::kOK:
            ASSERT_TRUE(f.button("cmdForm", 0).click());
            break;
        case Way::kClose:
            ASSERT_TRUE(f.button("cmdForm", 2).click());
            break;
        case Way::kQuit:
            ASSERT_TRUE(ItemWithIndex(f.menu("mnuFile"), 99).click());
            break;
        case Way::kCloseBox:
            ASSERT_TRUE(f.userClose());
            break;
    }
}

// Runs the four ways twice, with the schedule running and stopped before the opening. The rounds
// share one main window, so each begins by restoring the file and the schedule's state.
TEST_F(SettingsDialogTest, EachWayOfClosingWritesAndRestartsAsItShould) {
    Start(kTwoSources);
    for (bool running : {true, false}) {
        for (const ClosingCase& c : kClosingCases) {
            SCOPED_TRACE(std::string(c.name) + (running ? ", schedule running" : ", stopped"));
            WriteSettingFile(kTwoSources);
            // CmdExe toggles the schedule, so it is called just when the state is the wrong one.
            // After a round closed by "終了" the caption is "開始"; if the next round needs a running
            // schedule, this call starts it.
            if (Schedule() == (running ? "開始" : "停止")) window().CmdExe();
            sim.advanceBy(1.0);  // a tick opens the gate
            ASSERT_EQ(Schedule(), running ? "停止" : "開始");
            // Taken anew in each round, because an earlier "OK" may have left new.mdb in the main
            // window's lists although the file has been rewritten since. A way that writes nothing
            // must leave exactly this text.
            const std::string mainBefore = DescribeSyncList(window().syncList());

            EXPECT_TRUE(Open([&](SimForm& f) {
                EXPECT_EQ(Schedule(), "開始");
                EXPECT_EQ(window().CmdExeFlag, running);
                // An edit is left pending in every round. It is what makes writing and not writing
                // distinguishable in the file and in the main window.
                sim.queueFileChooserAnswer("new.mdb");
                Choose(f, 0);
                CloseBy(f, c.way);
                EXPECT_FALSE(f.isOpen());
            }));

            EXPECT_EQ(SettingsBytes().find("new.mdb") != std::string::npos, c.writes);
            EXPECT_EQ(DescribeSyncList(window().syncList()),
                      c.writes ? "new.mdb*: | a.mdb: x.mdb; y.mdb | b.mdb: z.mdb" : mainBefore);
            // The schedule runs again if it ran before the opening and the way of closing restarts
            // it. If it was stopped by the user beforehand, even "OK" and "閉じる" leave it stopped.
            EXPECT_EQ(Schedule(), running && c.restarts ? "停止" : "開始");
            EXPECT_EQ(window().CmdExeFlag, running);
        }
    }
    EXPECT_TRUE(sim.messageBoxes().empty());
}

TEST_F(SettingsDialogTest, QuitShowsNoChooserAndPutsTheCurrentDirectoryBack) {
    Start(kTwoSources);
    // The current directory is moved away first, so finding it back at workDir afterwards shows
    // that the command put it there. The opening by itself leaves it where it is, as the test of
    // the cancelled chooser shows.
    ASSERT_TRUE(sim.fileSystem().setCurrentDirectory("/").ok());
    EXPECT_TRUE(Open([&](SimForm& f) { Choose(f, 99); }));
    EXPECT_TRUE(sim.fileChooserRequests().empty());
    EXPECT_EQ(sim.fileSystem().currentDirectory(), workDir);
    EXPECT_EQ(Schedule(), "開始");
    EXPECT_EQ(SettingsBytes(), kTwoSources);
}

// --- Update ---

TEST_F(SettingsDialogTest, UpdateWritesAndReloadsTheMainWindow) {
    Start(kTwoSources + std::string("SourceFile=c.mdb\r\nTargetFile=w.mdb\r\n"));
    // The main window's selection is put on c.mdb, which the update is about to remove. The reload
    // must therefore replace both the selection and the target list in view, ending on a.mdb and
    // list 0.
    ASSERT_TRUE(frmMain().listBox("lstSourceFiles").userSelect(2));
    EXPECT_TRUE(Open([&](SimForm& f) {
        // Remove b.mdb and c.mdb, add a target to a.mdb.
        ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(2));
        // The sources are removed from the end, so the index of the one to remove next does not
        // shift: 2 first, then 1.
        Choose(f, 1);
        ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(1));
        Choose(f, 1);
        ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(0));
        sim.queueFileChooserAnswer("t.mdb");
        Choose(f, 10);
        ASSERT_TRUE(f.textBox("txtIntervalTime").userType("10"));
        const std::string dialogBefore = DescribeDialog(f);
        // t.mdb went in before x.mdb, the target selected by the opening, and the selection stayed
        // with x.mdb as it moved down one place.
        ASSERT_EQ(dialogBefore, "a.mdb*: t.mdb; x.mdb*; y.mdb");

        // Moves the clock away from the opening's reading, so that LastSyncTime equal to the clock
        // below can come from the reload alone.
        sim.advanceBy(20);
        // A start-up run still pending (no tick comes before the press).
        window().StartUpFlag = true;
        Press(f, 1);

        EXPECT_TRUE(f.isOpen());
        EXPECT_EQ(DescribeDialog(f), dialogBefore);
        EXPECT_EQ(SettingsBytes(),
                  "IntervalTime=10\r\nStartUpTime=0\r\nSourceFile=a.mdb\r\nTargetFile=t.mdb\r\n"
                  "TargetFile=x.mdb\r\nTargetFile=y.mdb\r\n");
        // The reload selects the first source but no target, so x.mdb has its mark in the dialog
        // and none here.
        EXPECT_EQ(DescribeSyncList(window().syncList()), "a.mdb*: t.mdb; x.mdb; y.mdb");
        EXPECT_EQ(SyncListProblem(window().syncList()), "");
        EXPECT_TRUE(window().lstTargetFiles()[0].isVisible());
        EXPECT_FALSE(window().StartUpFlag);
        // The typed 10 is in minutes: 10 * 60 = 600 seconds.
        EXPECT_EQ(values.IntervalSeconds, 600);
        EXPECT_EQ(values.LastSyncTime, RoundHalfEven(sim.clockSeconds()));
        Press(f, 2);
    }));
    EXPECT_EQ(Schedule(), "停止");
}

TEST_F(SettingsDialogTest, UpdateWithAnEmptySyncListEmptiesTheMainWindow) {
    Start(kTwoSources);
    EXPECT_TRUE(Open([&](SimForm& f) {
        // The opening selected a.mdb, so it can be removed at once. The removal leaves no source
        // selected, and a second one without a selection would do nothing; b.mdb, now at index 0,
        // has to be selected first.
        Choose(f, 1);  // removes a.mdb, leaves none selected
        ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(0));
        Choose(f, 1);
        Press(f, 0);
    }));
    EXPECT_EQ(SettingsBytes(), "IntervalTime=5\r\nStartUpTime=0\r\n");
    EXPECT_EQ(DescribeSyncList(window().syncList()), "");
    EXPECT_EQ(SyncListProblem(window().syncList()), "");
}

TEST_F(SettingsDialogTest, UpdateWithAnEmptySyncListShowsTheEmptyFirstTargetList) {
    // A run leaves the last source selected, and its target list alone in view.
    Start("IntervalTime=5\r\nSourceFile=a.mdb\r\nSourceFile=b.mdb\r\nSourceFile=c.mdb\r\n");
    // Brings the main window into the state that matters here: source 2 selected and target list 0
    // hidden.
    ASSERT_TRUE(frmMain().button("cmdForcedExecute").click());
    ASSERT_EQ(window().lstSourceFiles().selectedIndex(), 2);
    ASSERT_FALSE(window().lstTargetFiles()[0].isVisible());

    WriteSettingFile("IntervalTime=5\r\nStartUpTime=0\r\n");
    EXPECT_TRUE(Open([&](SimForm& f) { Press(f, 0); }));
    EXPECT_EQ(DescribeSyncList(window().syncList()), "");
    EXPECT_EQ(window().lstTargetFiles().size(), 1);
    // With the lists of b.mdb and c.mdb gone, list 0 is the one left. It was hidden until now, so
    // the reload has to show it, or the main window would be left with no target list in view.
    EXPECT_TRUE(window().lstTargetFiles()[0].isVisible());
    EXPECT_EQ(window().lstTargetFiles()[0].count(), 0);
}

TEST_F(SettingsDialogTest, UpdateThenCloseLeavesTheSameStateAsOK) {
    Start(kTwoSources);
    // What the two routes are compared by. The countdown is kept as its distance from the clock,
    // not as a time, because the scenarios run one after the other at different clock readings.
    struct State {
        std::string file, mainList, schedule;
        bool startUpFlag;
        int countdownFromClock;
        bool operator==(const State&) const = default;
    };
    auto scenario = [&](bool viaOK) {
        // Both scenarios start from the same file; otherwise the second would open on what the
        // first had written.
        WriteSettingFile(kTwoSources);
        sim.advanceBy(1.0);
        EXPECT_TRUE(Open([&](SimForm& f) {
            window().StartUpFlag = true;  // no tick comes before the presses
            // Traced on the source list: "a | b" becomes "b | a" when b.mdb is moved up. It stays
            // selected, so s.mdb goes in before it: "s | b | a". Each source takes its targets
            // along.
            ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(1));
            ASSERT_TRUE(f.button("cmdSrcSort", 0).click());
            sim.queueFileChooserAnswer("s.mdb");
            Choose(f, 0);
            if (viaOK) {
                Press(f, 0);
            } else {
                Press(f, 1);
                Press(f, 2);
            }
        }));
        return State{SettingsBytes(), DescribeSyncList(window().syncList()), Schedule(),
                     window().StartUpFlag,
                     static_cast<int>(RoundHalfEven(sim.clockSeconds())) - values.LastSyncTime};
    };
    const State viaOK = scenario(true);
    const State viaUpdateAndClose = scenario(false);
    EXPECT_TRUE(viaOK == viaUpdateAndClose);
    EXPECT_EQ(viaOK.file,
              "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=s.mdb\r\nSourceFile=b.mdb\r\n"
              "TargetFile=z.mdb\r\nSourceFile=a.mdb\r\nTargetFile=x.mdb\r\nTargetFile=y.mdb\r\n");
    EXPECT_EQ(viaOK.mainList, "s.mdb*: | b.mdb: z.mdb | a.mdb: x.mdb; y.mdb");
    EXPECT_EQ(viaOK.schedule, "停止");
    EXPECT_FALSE(viaOK.startUpFlag);
    // 0 means that the reload set LastSyncTime to the rounded clock, through either route.
    EXPECT_EQ(viaOK.countdownFromClock, 0);
}

TEST_F(SettingsDialogTest, AFailedWriteKeepsTheDialogOpenAndTheMainWindowAsItWas) {
    Start(kTwoSources);
    // Put in place after Start, so the settings file is written and read normally before. The
    // simulated platform takes over ownership of the file system.
    auto faulty = std::make_unique<FaultyFileSystem>();
    faulty->failReplace(kSettingFileName);
    sim.setFileSystem(std::move(faulty));

    EXPECT_TRUE(Open([&](SimForm& f) {
        sim.queueFileChooserAnswer("new.mdb");
        Choose(f, 0);
        sim.advanceBy(30);
        // The loop can press both buttons on the same dialog, because after a failure even "OK"
        // leaves it open with its edits.
        for (int button : {0, 1}) {
            SCOPED_TRACE(button);
            // A reload would set the countdown's reference point to the clock.
            const int lastSync = 5;
            values.LastSyncTime = lastSync;
            window().StartUpFlag = true;  // no tick comes before the press
            Press(f, button);
            EXPECT_TRUE(f.isOpen());
            EXPECT_EQ(DescribeDialog(f), "new.mdb*: | a.mdb: x.mdb; y.mdb | b.mdb: z.mdb");
            EXPECT_EQ(DescribeSyncList(window().syncList()), "a.mdb: x.mdb; y.mdb | b.mdb: z.mdb");
            EXPECT_TRUE(window().StartUpFlag);
            EXPECT_EQ(values.LastSyncTime, lastSync);
            EXPECT_EQ(Schedule(), "開始");
        }
        f.userClose();
    }));
    EXPECT_EQ(SettingsBytes(), kTwoSources);
    // One message for each press. The failed presses did not touch the schedule, and the close box
    // leaves it stopped.
    ASSERT_EQ(sim.messageBoxes().size(), 2u);
    for (const auto& box : sim.messageBoxes()) {
        EXPECT_EQ(box.text,
                  "Quorvel.ini（設定ファイル）を保存できませんでした\r\n"
                  "書き込む権限がありません");
    }
    EXPECT_EQ(Schedule(), "開始");
}

// The second line of the save failure's message: Japanese for the common causes, the system's
// own text for the others.
TEST_F(SettingsDialogTest, TheSaveFailureGivesItsReasonInJapanese) {
    // Different error numbers may share a text, as EACCES and EPERM do, or ENOSPC and EDQUOT. EIO
    // stands for the rest: its expected text is built with strerror, so it follows the wording of
    // the system the test runs on.
    struct Case {
        int error;
        std::string reason;
    };
    const std::string path = WorkPath(kSettingFileName);
    const Case cases[] = {
        {EACCES, "書き込む権限がありません"},
        {EPERM, "書き込む権限がありません"},
        {EROFS, "読み取り専用のファイルシステムです"},
        {ENOSPC, "ディスクの空き容量が足りません"},
        {EDQUOT, "ディスクの空き容量が足りません"},
        {EISDIR, "同じ名前のフォルダーがあります"},
        {ENOENT, "保存先のフォルダーがありません"},
        {EIO, "cannot write " + path + ": " + std::strerror(EIO)},
    };
    Start(kTwoSources);
    for (const Case& c : cases) {
        auto faulty = std::make_unique<FaultyFileSystem>();
        faulty->failReplace(kSettingFileName, c.error);
        sim.setFileSystem(std::move(faulty));
        EXPECT_TRUE(Open([&](SimForm& f) {
            Press(f, 0);
            EXPECT_TRUE(f.isOpen());
            f.userClose();
        }));
        ASSERT_FALSE(sim.messageBoxes().empty());
        // The messages of all cases pile up in the same list, so the last one belongs to the press
        // just made.
        EXPECT_EQ(sim.messageBoxes().back().text,
                  "Quorvel.ini（設定ファイル）を保存できませんでした\r\n" + c.reason)
            << std::strerror(c.error);
    }
}

// The same through the real file system, for a folder in the place of the file.
TEST_F(SettingsDialogTest, AFolderInThePlaceOfTheFileSaysSo) {
    Start(kTwoSources);
    EXPECT_TRUE(Open([&](SimForm& f) {
        // The file is swapped for a folder while the dialog is open. Its opening thus reads a
        // regular file, and the failure comes from the saving alone.
        ASSERT_EQ(std::remove(WorkPath(kSettingFileName).c_str()), 0);
        ASSERT_TRUE(std::filesystem::create_directory(WorkPath(kSettingFileName)));
        Press(f, 0);
        ASSERT_FALSE(sim.messageBoxes().empty());
        EXPECT_EQ(sim.messageBoxes().back().text,
                  "Quorvel.ini（設定ファイル）を保存できませんでした\r\n"
                  "同じ名前のフォルダーがあります");
        f.userClose();
    }));
}

// --- The File menu and the chooser ---

TEST_F(SettingsDialogTest, TheChooserAsksWithItsTitleFolderAndFilter) {
    Start(kTwoSources);
    ASSERT_TRUE(sim.fileSystem().setCurrentDirectory("/").ok());
    EXPECT_TRUE(Open([&](SimForm& f) {
        sim.queueFileChooserAnswer("/data/s.mdb");
        Choose(f, 0);
        EXPECT_EQ(sim.fileSystem().currentDirectory(), workDir);
        sim.queueFileChooserAnswer("/data/t.mdb");
        Choose(f, 10);
        // The new source is selected after the adding, so t.mdb goes to it and not to a.mdb. A
        // target added to an empty list is not selected, hence no mark after /data/t.mdb.
        EXPECT_EQ(DescribeDialog(f),
                  "/data/s.mdb*: /data/t.mdb | a.mdb: x.mdb; y.mdb | b.mdb: z.mdb");
        f.userClose();
    }));
    ASSERT_EQ(sim.fileChooserRequests().size(), 2u);
    EXPECT_EQ(sim.fileChooserRequests()[0].title, "ソースDBを追加する");
    EXPECT_EQ(sim.fileChooserRequests()[1].title, "ターゲットDBを追加する");
    for (const auto& request : sim.fileChooserRequests()) {
        // The chooser starts in the working directory although the current directory was "/" when
        // the first command was given.
        EXPECT_EQ(request.initialDir, workDir);
        EXPECT_EQ(request.filter, kFilter);
    }
}

TEST_F(SettingsDialogTest, CancellingTheChooserAddsNothing) {
    Start(kTwoSources);
    ASSERT_TRUE(sim.fileSystem().setCurrentDirectory("/").ok());
    EXPECT_TRUE(Open([&](SimForm& f) {
        const std::string before = DescribeDialog(f);
        for (int item : {0, 10}) {
            SCOPED_TRACE(item);
            // An empty answer stands for a cancelled chooser.
            sim.queueFileChooserAnswer("");
            Choose(f, item);
            EXPECT_EQ(DescribeDialog(f), before);
        }
        // The command stopped before putting the current directory back.
        EXPECT_EQ(sim.fileSystem().currentDirectory(), "/");
        f.userClose();
    }));
    EXPECT_EQ(sim.fileChooserRequests().size(), 2u);
}

// Names of replicas on other machines go from the settings file and the chooser's name field to
// the lists and back to the file exactly as they stand, and no file-system call sees them.
TEST_F(SettingsDialogTest, RemoteNamesAreTakenAsTheyStandAndTouchNoFile) {
    // Installed before Start, so the recorded calls also cover the main window's first reading of
    // the file.
    FaultyFileSystem& fs = sim.useFaultyFileSystem();
    Start(
        "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=ssh://sync@db.example:2222/srv/main.db\r\n"
        "TargetFile=ssh://backup.example/~/copy.db\r\nTargetFile=local.mdb\r\n");
    EXPECT_TRUE(Open([&](SimForm& f) {
        EXPECT_EQ(DescribeDialog(f),
                  "ssh://sync@db.example:2222/srv/main.db*: ssh://backup.example/~/copy.db*; "
                  "local.mdb");
        // What the user types into the chooser's name field, and what the list then holds: a
        // remote name as typed; a local name (one that begins with "ssh:" included, written
        // bare or as ./ssh:...) as a path in the chooser's folder.
        struct TypedCase {
            const char* typed;
            std::string listed;
        };
        // Where a slash follows "ssh:", the name is listed as typed, even with one slash alone.
        // Other names get workDir in front of them, and "./" is kept: "./ssh:here.mdb" becomes
        // workDir + "/./ssh:here.mdb".
        const TypedCase cases[] = {
            {"ssh://[fe80::1]:22/~/new.db", "ssh://[fe80::1]:22/~/new.db"},
            {"ssh://h/srv/a b,c.db", "ssh://h/srv/a b,c.db"},
            {"ssh:/one-slash.db", "ssh:/one-slash.db"},
            {"ssh:local.mdb", workDir + "/ssh:local.mdb"},
            {"./ssh:here.mdb", workDir + "/./ssh:here.mdb"},
            {"plain.mdb", workDir + "/plain.mdb"},
        };
        // With local.mdb selected, each new target goes in before it and pushes it down, so the
        // targets end up in the order they were typed, with local.mdb last.
        ASSERT_TRUE(f.listBox("lstTargetFiles", 0).userSelect(1));
        for (const TypedCase& c : cases) {
            SCOPED_TRACE(c.typed);
            sim.queueFileChooserTypedName(c.typed);
            Choose(f, 10);
            // Each one goes in before the selected target, local.mdb.
            ListBox& targets = f.listBox("lstTargetFiles", 0);
            // Guards the index used below: at 0 or with no selection there would be no item before
            // the selected one.
            ASSERT_GE(targets.selectedIndex(), 1);
            EXPECT_EQ(targets.item(targets.selectedIndex() - 1), c.listed);
        }
        sim.queueFileChooserTypedName("ssh://other/~/second.db");
        Choose(f, 0);
        Press(f, 0);  // OK: Update, then close
    }));
    // The name with a blank and a comma has its whole line in double quotes, key included. The
    // main window's reading drops them again, as the check of item 2 below shows.
    const std::string expected =
        "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=ssh://other/~/second.db\r\n"
        "SourceFile=ssh://sync@db.example:2222/srv/main.db\r\n"
        "TargetFile=ssh://backup.example/~/copy.db\r\nTargetFile=ssh://[fe80::1]:22/~/new.db\r\n"
        "\"TargetFile=ssh://h/srv/a b,c.db\"\r\nTargetFile=ssh:/one-slash.db\r\nTargetFile=" +
        workDir + "/ssh:local.mdb\r\nTargetFile=" + workDir +
        "/./ssh:here.mdb\r\nTargetFile=" + workDir + "/plain.mdb\r\nTargetFile=local.mdb\r\n";
    EXPECT_EQ(SettingsBytes(), expected);
    // The main window read the same names back.
    EXPECT_EQ(window().lstSourceFiles().item(1), "ssh://sync@db.example:2222/srv/main.db");
    EXPECT_EQ(window().lstTargetFiles()[1].item(2), "ssh://h/srv/a b,c.db");
    for (const std::string& call : fs.calls()) {
        EXPECT_EQ(call.find("ssh:"), std::string::npos) << call;
    }
}

TEST_F(SettingsDialogTest, CommandsWithoutASelectionDoNothing) {
    Start("IntervalTime=5\r\nStartUpTime=0\r\n");
    EXPECT_TRUE(Open([&](SimForm& f) {
        // Adding a target with no source selected still shows the chooser.
        sim.queueFileChooserAnswer("t.mdb");
        // The chooser is shown before the selection matters, and the chosen t.mdb is dropped
        // because there is no source to hold it.
        Choose(f, 10);
        EXPECT_EQ(sim.fileChooserRequests().size(), 1u);
        Choose(f, 1);
        Choose(f, 11);
        EXPECT_EQ(DescribeDialog(f), "");
        EXPECT_EQ(f.listBox("lstTargetFiles", 0).count(), 0);

        // With a source but no target selected, removing a target does nothing either.
        sim.queueFileChooserAnswer("s.mdb");
        // Adding to an empty source list selects the new source, so the target that follows finds
        // its list. The target itself stays unselected, which is the state the removal is tried
        // in.
        Choose(f, 0);
        sim.queueFileChooserAnswer("t.mdb");
        Choose(f, 10);
        Choose(f, 11);
        EXPECT_EQ(DescribeDialog(f), "s.mdb*: t.mdb");
        f.userClose();
    }));
    // One request from the first part and two from the second; the removals ask for no file.
    EXPECT_EQ(sim.fileChooserRequests().size(), 3u);
}

TEST_F(SettingsDialogTest, AnEmptyWorkingDirectoryStandsForTheRoot) {
    Start(kTwoSources);
    // Built directly instead of through the main window's menu, so no settings are read and its
    // lists start empty. The command's handler is called without the dialog being shown.
    SettingsDialog dialog(window(), sim, values);
    values.WorkDir = "";
    sim.queueFileChooserAnswer("/s.mdb");
    dialog.mnuFileItem_Click(0);
    ASSERT_EQ(sim.fileChooserRequests().size(), 1u);
    EXPECT_EQ(sim.fileChooserRequests()[0].initialDir, "/");
    EXPECT_EQ(sim.fileSystem().currentDirectory(), "/");
    EXPECT_EQ(DescribeSyncList(dialog.syncList()), "/s.mdb*:");
}

// --- The pop-up menus ---

TEST_F(SettingsDialogTest, PopUpsOfferTheirTwoItemsAndTheMenuBarAllSevenAfterwards) {
    Start(kTwoSources);
    EXPECT_TRUE(Open([&](SimForm& f) {
        SimMenu& menu = f.menu("mnuFile");
        // One right press: the list, the source that has to be selected so that this list is in
        // view, and the items expected in its menu. Index -1 marks a control that is not part of
        // an array.
        struct RightPress {
            const char* name;
            int index;
            int selectSource;  // shows the list first
            std::vector<int> offered;
        } const presses[] = {
            {"lstSourceFiles", -1, 0, {0, 1}},
            {"lstTargetFiles", 0, 0, {10, 11}},
            {"lstTargetFiles", 1, 1, {10, 11}},  // an element created by the reading
        };
        for (const RightPress& press : presses) {
            SCOPED_TRACE(std::string(press.name) + std::to_string(press.index));
            ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(press.selectSource));
            const std::size_t before = sim.popups().size();
            QueuePopup(f, -1);
            ASSERT_TRUE(f.listBox(press.name, press.index).userMouseDown(kRightButton));
            ASSERT_EQ(sim.popups().size(), before + 1);
            EXPECT_EQ(sim.popups().back().menu, "mnuFile");
            EXPECT_EQ(IndexesAt(menu, sim.popups().back().visibleItems), press.offered);
            // The items hidden for the pop-up are back as soon as the press has returned, though
            // the menu was dismissed without a choice.
            EXPECT_EQ(VisibleIndexes(menu), kAllItems);

            // Other buttons open nothing.
            for (int button : {kLeftButton, 4}) {
                ASSERT_TRUE(f.listBox(press.name, press.index).userMouseDown(button));
            }
            EXPECT_EQ(sim.popups().size(), before + 1);
        }

        // An element made by adding a source has its pop-up too: adding before b.mdb moves
        // b.mdb's targets into a new element 2.
        sim.queueFileChooserAnswer("n.mdb");
        // The last press left b.mdb selected, so the sources become a.mdb, n.mdb, b.mdb. Source 2
        // must then be selected to bring target list 2 into view.
        Choose(f, 0);
        ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(2));
        QueuePopup(f, -1);
        ASSERT_TRUE(f.listBox("lstTargetFiles", 2).userMouseDown(kRightButton));
        EXPECT_EQ(IndexesAt(f.menu("mnuFile"), sim.popups().back().visibleItems),
                  (std::vector<int>{10, 11}));
        f.userClose();
    }));
}

TEST_F(SettingsDialogTest, PopUpCommandsActOnTheCurrentSelections) {
    Start(kTwoSources);
    EXPECT_TRUE(Open([&](SimForm& f) {
        // Source pop-up, "ｿｰｽDBの追加": before the selected source a.mdb.
        QueuePopup(f, 0);
        sim.queueFileChooserAnswer("n.mdb");
        ASSERT_TRUE(f.listBox("lstSourceFiles").userMouseDown(kRightButton));
        // x.mdb was selected after the opening but has no mark here: the move of a.mdb's targets
        // into the next list does not carry the selection along.
        EXPECT_EQ(DescribeDialog(f), "n.mdb*: | a.mdb: x.mdb; y.mdb | b.mdb: z.mdb");

        // Target pop-up on a.mdb's list, "ﾀｰｹﾞｯﾄDBの削除" of the selected target y.mdb.
        ASSERT_TRUE(f.listBox("lstSourceFiles").userSelect(1));
        ASSERT_TRUE(f.listBox("lstTargetFiles", 1).userSelect(1));
        QueuePopup(f, 11);
        ASSERT_TRUE(f.listBox("lstTargetFiles", 1).userMouseDown(kRightButton));
        EXPECT_EQ(DescribeDialog(f), "n.mdb: | a.mdb*: x.mdb | b.mdb: z.mdb");

        // Source pop-up, "ｿｰｽDBの削除".
        QueuePopup(f, 1);
        ASSERT_TRUE(f.listBox("lstSourceFiles").userMouseDown(kRightButton));
        // Removing the selected a.mdb leaves no source selected, and b.mdb keeps z.mdb although
        // its target list moved down by one index.
        EXPECT_EQ(DescribeDialog(f), "n.mdb: | b.mdb: z.mdb");
        EXPECT_EQ(VisibleIndexes(f.menu("mnuFile")), kAllItems);
        f.userClose();
    }));
}

// --- An opening that fails part-way ---

// A platform whose clock fails once when armed: the settings reading asks for it after it has
// filled the lists, so the opening fails with the dialog's lists partly filled. The opening does
// not hide a failure it cannot expect: it leaves the handler, and the dialog is dropped on the
// way out.
class FailingClockPlatform : public SimPlatform {
public:
    // The flag is cleared before the throw, so one call fails and the next opening gets the real
    // simulated clock. A flag still set afterwards would mean that the clock was not asked for.
    double clockSeconds() override {
        if (failNext) {
            failNext = false;
            throw std::runtime_error("the clock failed");
        }
        return SimPlatform::clockSeconds();
    }
    bool failNext = false;
};

// Stands outside the fixture because it needs a platform of its own type, and so makes and removes
// its working directory itself. The process id in the name keeps test processes running at the
// same time apart.
TEST(SettingsDialogOpeningTest, AnOpeningAfterOneThatFailedStartsFromEmptyLists) {
    const std::string workDir =
        (std::filesystem::temp_directory_path() / ("quorvel-dialog-" + std::to_string(::getpid())))
            .string();
    std::filesystem::create_directories(workDir);
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(workDir);
    {
        FailingClockPlatform sim;
        RunValues values;
        { std::ofstream(workDir + "/Quorvel.ini", std::ios::binary) << kTwoSources; }
        // The stream that wrote the settings was closed at the end of its own block, so the whole
        // file is there when Load reads it.
        MainWindow window(sim, values);
        window.Load();  // timers stay disabled, so only the opening asks for the clock
        // No tick comes to open the gate, so it is set by hand.
        window.SettingOK = true;

        bool shown = false;
        // Armed after Load, so the failure falls into the opening and not into the main window's
        // first reading.
        sim.failNext = true;
        EXPECT_THROW(window.mnuSetting_Click(), std::runtime_error);
        EXPECT_FALSE(sim.failNext) << "the opening never asked for the clock";
        EXPECT_EQ(sim.findForm("frmSetting"), nullptr);
        // A schedule stopped by the failed opening stays stopped.
        EXPECT_EQ(window.cmdExecute().caption(), "開始");
        EXPECT_TRUE(window.CmdExeFlag);
        EXPECT_TRUE(sim.messageBoxes().empty());

        sim.queueModalScript("frmSetting", [&](SimForm& f) {
            shown = true;
            // Two sources and no more: had anything been left from the failed opening, a.mdb would
            // be listed twice.
            EXPECT_EQ(DescribeDialog(f), "a.mdb*: x.mdb*; y.mdb | b.mdb: z.mdb");
            // The schedule was already stopped when this opening began, so the flag changes from
            // true to false.
            EXPECT_FALSE(window.CmdExeFlag);
            f.userClose();
        });
        window.mnuSetting_Click();
        EXPECT_TRUE(shown);
        EXPECT_EQ(sim.findForm("frmSetting"), nullptr);
    }
    // The window and the platform are gone by now, and the process leaves the directory before it
    // is removed.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(workDir);
}

}  // namespace
}  // namespace quorvel
