// The main window frmMain on the simulated platform: its elements, menus and focus order, the
// coupling of the source list with the target lists, the About box and ending the process.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mainwindow/MainWindow.h"
#include "platform/sim/SimPlatform.h"
#include "support/MainWindowFixture.h"

namespace quorvel {
namespace {

// The font expected of the form itself. A label may either name the same font or leave its own
// unset.
const Font kWindowFont{"ＭＳ ゴシック", 9, false, 128};

// The menu's item with that Index (the number of its control array element).
SimMenuItem& ItemWithIndex(SimMenu& menu, int index) {
    // The Index is not the position in the menu: the only item of mnuFile has Index 99. Hence the
    // search instead of a subscript.
    for (SimMenuItem* item : menu.items()) {
        if (item->index() == index) return *item;
    }
    // Throwing makes the calling test fail with the menu's name and the Index, and lets the
    // function return a reference that needs no null check.
    throw std::out_of_range(menu.name() + " has no item with Index " + std::to_string(index));
}

class MainWindowTest : public MainWindowFixture {
protected:
    // Starts the window on a sync list of three sources with their targets.
    MainWindow& StartWithThreeSources() {
        // Each TargetFile line belongs to the SourceFile line above it. The third source has two
        // targets, so list 2 can be told from the others by its contents as well as by its number.
        WriteSettingFile(
            "IntervalTime=5\r\nStartUpTime=0\r\n"
            "SourceFile=/s0.mdb\r\nTargetFile=/t0.mdb\r\n"
            "SourceFile=/s1.mdb\r\nTargetFile=/t1.mdb\r\n"
            "SourceFile=/s2.mdb\r\nTargetFile=/t2a.mdb\r\nTargetFile=/t2b.mdb\r\n");
        return StartMainWindow();
    }

    // The target lists that are in view, by element number.
    std::vector<int> VisibleTargetLists() {
        std::vector<int> visible;
        TargetListArray& lists = window().lstTargetFiles();
        for (int i = 0; i < lists.size(); ++i) {
            // exists(i) is asked first, so that an element number without a list behind it is
            // passed over and not dereferenced.
            if (lists.exists(i) && lists[i].isVisible()) visible.push_back(i);
        }
        return visible;
    }
};

// --- The elements ---

enum class Kind { kLabel, kButton, kTextBox, kListBox };

struct ElementCase {
    const char* name;
    // -1 stands for a control outside any control array; lstTargetFiles is an array and is looked
    // up by element number.
    int index;
    Kind kind;
    Rect rect;
    std::string caption;  // labels and buttons
    int tabIndex;         // -1 for labels, which take no focus
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

class ElementTest : public MainWindowTest, public ::testing::WithParamInterface<ElementCase> {};

// Only the fields that suit the kind are compared. The caption of a text box or list box and the
// tabIndex of a label are fillers in the table, so changing them there tests nothing.
TEST_P(ElementTest, StandsAtItsPlaceWithItsCaption) {
    const ElementCase& e = GetParam();
    WriteSettingFile("");
    StartMainWindow();
    SimForm& form = frmMain();
    switch (e.kind) {
        case Kind::kLabel: {
            SimLabel& label = form.label(e.name, e.index);
            EXPECT_EQ(label.rect(), e.rect);
            EXPECT_EQ(label.caption(), e.caption);
            break;
        }
        case Kind::kButton: {
            SimButton& button = form.button(e.name, e.index);
            EXPECT_EQ(button.rect(), e.rect);
            EXPECT_EQ(button.caption(), e.caption);
            EXPECT_EQ(button.tabIndex(), e.tabIndex);
            break;
        }
        case Kind::kTextBox: {
            SimTextBox& text = form.textBox(e.name, e.index);
            EXPECT_EQ(text.rect(), e.rect);
            EXPECT_EQ(text.tabIndex(), e.tabIndex);
            break;
        }
        case Kind::kListBox: {
            SimListBox& list = form.listBox(e.name, e.index);
            EXPECT_EQ(list.rect(), e.rect);
            EXPECT_EQ(list.tabIndex(), e.tabIndex);
            break;
        }
    }
}

// These are the captions right after the start, before any scheduler tick: lblTime still reads
// "0分", and cmdExecute offers "停止" (stop) because the schedule is already running. The tab indexes
// have gaps, and only their order decides the path of the focus.
INSTANTIATE_TEST_SUITE_P(
    Elements, ElementTest,
    ::testing::Values(
        ElementCase{"Label1", -1, Kind::kLabel, {120, 0, 1575, 255}, "次の同期開始まで", -1},
        ElementCase{"lblTime", -1, Kind::kLabel, {1800, 0, 1215, 375}, "0分", -1},
        ElementCase{"cmdForcedExecute", -1, Kind::kButton, {4800, 0, 1095, 375}, "強制実行", 11},
        ElementCase{"cmdExecute", -1, Kind::kButton, {6000, 0, 1215, 375}, "停止", 6},
        ElementCase{"Label3", -1, Kind::kLabel, {120, 360, 1695, 255}, "同期の実行状況", -1},
        ElementCase{"lblMessage", -1, Kind::kLabel, {1560, 360, 3855, 375}, "", -1},
        ElementCase{"txtState", -1, Kind::kTextBox, {120, 720, 7215, 2895}, "", 2},
        ElementCase{"Label2", -1, Kind::kLabel, {120, 3720, 3375, 255}, "ソースDB一覧", -1},
        ElementCase{"lstSourceFiles", -1, Kind::kListBox, {120, 4080, 3375, 2040}, "", 7},
        ElementCase{"Label4", -1, Kind::kLabel, {3600, 3720, 3735, 255}, "ターゲットDB一覧", -1},
        ElementCase{"lstTargetFiles", 0, Kind::kListBox, {3600, 4080, 3735, 2040}, "", 8}),
    [](const ::testing::TestParamInfo<ElementCase>& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, FormFrameFontAndIcon) {
    WriteSettingFile("");
    StartMainWindow();
    SimForm& form = frmMain();
    EXPECT_EQ(form.style(), FormStyle::kSizable);
    // The centring tests in load_test.cpp calculate with this same client size, so a new size has
    // to be entered there too.
    EXPECT_EQ(form.clientWidth(), 7440);
    EXPECT_EQ(form.clientHeight(), 6285);
    EXPECT_EQ(form.font(), kWindowFont);
    EXPECT_TRUE(form.hasIcon());
}

TEST_F(MainWindowTest, LabelsLookAsDesigned) {
    WriteSettingFile("");
    StartMainWindow();
    SimForm& form = frmMain();
    SimLabel& banner = form.label("lblMessage");
    EXPECT_FALSE(banner.isVisible());
    // Asserted before the dereference below: the banner must have a font of its own, unlike the
    // labels checked at the end of this test.
    ASSERT_TRUE(banner.font().has_value());
    EXPECT_EQ(*banner.font(), (Font{"ＭＳ ゴシック", 12, true, 128}));
    EXPECT_EQ(banner.textColor(), 0x0000FFu);
    EXPECT_EQ(form.label("Label2").alignment(), Alignment::kCenter);
    EXPECT_EQ(form.label("Label4").alignment(), Alignment::kCenter);
    for (const char* name : {"Label1", "lblTime", "Label3", "lblMessage"}) {
        EXPECT_EQ(form.label(name).alignment(), Alignment::kLeft) << name;
    }
    // The other labels take the window's font.
    for (const char* name : {"Label1", "lblTime", "Label3", "Label2", "Label4"}) {
        const std::optional<Font>& font = form.label(name).font();
        EXPECT_TRUE(!font.has_value() || *font == kWindowFont) << name;
    }
}

TEST_F(MainWindowTest, StatusAreaIsAnEmptyMultiLineTextBox) {
    WriteSettingFile("");
    StartMainWindow();
    SimTextBox& state = frmMain().textBox("txtState");
    EXPECT_TRUE(state.multiLine());
    EXPECT_EQ(state.text(), "");
    EXPECT_TRUE(state.isEnabled());
}

TEST_F(MainWindowTest, FocusStartsInTheStatusAreaAndFollowsTheTabOrder) {
    // Two sources without targets still give two target lists, of which only the first is in view.
    // That supplies the hidden list that the focus order has to leave out.
    WriteSettingFile("SourceFile=/s0.mdb\r\nSourceFile=/s1.mdb\r\n");
    MainWindow& window = StartMainWindow();
    SimForm& form = frmMain();
    EXPECT_EQ(form.focus(), &window.txtState());
    // Tab indexes 2, 6, 7, 8 and 11, in that order. The pointers are compared, so the very same
    // controls must come up, not just ones with equal properties.
    const std::vector<Control*> expected = {&window.txtState(), &window.cmdExecute(),
                                            &window.lstSourceFiles(), &window.lstTargetFiles()[0],
                                            &window.cmdForcedExecute()};
    EXPECT_EQ(form.focusOrder(), expected);  // the hidden target list 1 takes no focus
}

TEST_F(MainWindowTest, MenuBar) {
    WriteSettingFile("");
    StartMainWindow();
    SimForm& form = frmMain();
    EXPECT_EQ(form.menu("mnuFile").caption(), "ﾌｧｲﾙ");
    // The size is asserted first, so that the item found by its Index below is known to be the
    // only one in the menu.
    ASSERT_EQ(form.menu("mnuFile").items().size(), 1u);
    EXPECT_EQ(ItemWithIndex(form.menu("mnuFile"), 99).name(), "mnuFileItem");
    EXPECT_EQ(ItemWithIndex(form.menu("mnuFile"), 99).caption(), "終了");
    EXPECT_EQ(form.menu("mnuSetting").caption(), "設定");
    EXPECT_TRUE(form.menu("mnuSetting").items().empty());
    EXPECT_EQ(form.menu("mnuHelp").caption(), "ﾍﾙﾌﾟ");
    ASSERT_EQ(form.menu("mnuHelp").items().size(), 1u);
    EXPECT_EQ(ItemWithIndex(form.menu("mnuHelp"), 1).name(), "mnuHelpItem");
    EXPECT_EQ(ItemWithIndex(form.menu("mnuHelp"), 1).caption(), "ﾊﾞｰｼﾞｮﾝ情報");
}

// The caption is the state itself and not a picture of it: changing the text alone, without a
// click, turns ScheduleRunning() over. Code that rewords this button for display would stop or
// start the schedule as well.
TEST_F(MainWindowTest, ScheduleStateIsTheCaptionOfTheStartStopButton) {
    WriteSettingFile("");
    MainWindow& window = StartMainWindow();
    EXPECT_TRUE(window.ScheduleRunning());
    window.cmdExecute().setCaption("開始");
    EXPECT_FALSE(window.ScheduleRunning());
    window.cmdExecute().setCaption("停止");
    EXPECT_TRUE(window.ScheduleRunning());
}

// --- The coupling ---

TEST_F(MainWindowTest, AtStartTheFirstSourcesTargetsAreInView) {
    // List 0 is in view although nothing is selected. This holds only for the start; taking the
    // selection away later hides every list, as SelectionByTheProgramCouplesToo shows.
    MainWindow& window = StartWithThreeSources();
    EXPECT_EQ(window.lstSourceFiles().selectedIndex(), -1);
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{0});
    EXPECT_EQ(frmMain().listBox("lstTargetFiles", 2).items(),
              (std::vector<std::string>{"/t2a.mdb", "/t2b.mdb"}));
}

// The order 2, 0, 1 moves both up and down the list, so a list left in view by either direction
// would show up as a second number.
TEST_F(MainWindowTest, SelectingASourceShowsItsTargetListAlone) {
    StartWithThreeSources();
    SimListBox& sources = frmMain().listBox("lstSourceFiles");
    ASSERT_TRUE(sources.userSelect(2));
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{2});
    ASSERT_TRUE(sources.userSelect(0));
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{0});
    ASSERT_TRUE(sources.userSelect(1));
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{1});
}

TEST_F(MainWindowTest, SelectionByTheProgramCouplesToo) {
    // Setting the index from code must have the same effect as a user's click, including for -1,
    // where no list takes the place of the one hidden.
    MainWindow& window = StartWithThreeSources();
    window.lstSourceFiles().setSelectedIndex(2);
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{2});
    // No selection: no target list in view.
    window.lstSourceFiles().setSelectedIndex(-1);
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{});
}

TEST_F(MainWindowTest, FillingTheListsDoesNotCouple) {
    MainWindow& window = StartWithThreeSources();
    frmMain().listBox("lstSourceFiles").userSelect(1);
    window.lstSourceFiles().addItem("/s3.mdb");
    // Removing the first source moves the others up by one, yet target list 1 stays in view. Only
    // a selection switches the lists, so whoever changes the sources at run time must see to the
    // matching list separately.
    window.lstSourceFiles().removeItem(0);
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{1});
}

// A settings file without any pair is valid. Element 0 is then still there and visible but has no
// items.
TEST_F(MainWindowTest, EmptySyncListShowsAnEmptyElementZero) {
    WriteSettingFile("IntervalTime=5\r\n");
    MainWindow& window = StartMainWindow();
    EXPECT_EQ(window.lstTargetFiles().size(), 1);
    EXPECT_EQ(VisibleTargetLists(), std::vector<int>{0});
    EXPECT_EQ(window.lstTargetFiles()[0].count(), 0);
}

// --- The About box ---

TEST_F(MainWindowTest, AboutBoxShowsTitleAndNoticeUnderAnEmptyCaption) {
    WriteSettingFile("");
    StartMainWindow();
    ASSERT_TRUE(ItemWithIndex(frmMain().menu("mnuHelp"), 1).click());
    ASSERT_EQ(sim.messageBoxes().size(), 1u);
    EXPECT_EQ(sim.messageBoxes()[0].text,
              "Quorvel 1.0.0\r\nCopyright (C) 2026 The Quorvel Authors");
    // The caption is optional, so this tells an empty caption that was given from none given at
    // all. It must be shown empty and not be replaced by the application title.
    EXPECT_EQ(sim.messageBoxes()[0].caption, std::optional<std::string>(""));
    EXPECT_EQ(sim.messageBoxes()[0].shownCaption, "");
    EXPECT_FALSE(sim.processEnded());
}

TEST_F(MainWindowTest, OtherHelpIndexesDoNothing) {
    WriteSettingFile("");
    MainWindow& window = StartMainWindow();
    // The handler is called directly, because the menu has no items with these Indexes to click.
    for (int index : {0, 2, 99, -1}) window.mnuHelpItem_Click(index);
    EXPECT_TRUE(sim.messageBoxes().empty());
    EXPECT_FALSE(sim.processEnded());
}

// --- Ending the process ---

enum class EndBy { kCloseBox, kExitItem, kOtherFileIndex };

// One way of ending, tried with the schedule running or stopped.
struct EndCase {
    const char* name;
    EndBy by;
    bool scheduleStopped;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndingTest : public MainWindowTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndingTest, EndsAtOnceWithoutAQuestion) {
    const EndCase& c = GetParam();
    WriteSettingFile("SourceFile=/s.mdb\r\n");
    MainWindow& window = StartMainWindow();
    // Read after the start and just before the end, so the comparison below covers only what
    // ending does. The dereference relies on the file written two lines above.
    const std::string settingsBefore = *ReadWorkFile("Quorvel.ini");
    // Setting the caption is enough to stop the schedule, since the state is read from it.
    if (c.scheduleStopped) window.cmdExecute().setCaption(MainWindow::kStoppedCaption);
    // The action runs inside ExitStatusOf, which catches the end of the process and returns its
    // status. If the process did not end, the result would be empty and the comparison with 0
    // would fail.
    const std::optional<int> status = ExitStatusOf([&] {
        switch (c.by) {
            case EndBy::kCloseBox:
                frmMain().userClose();
                break;
            case EndBy::kExitItem:
                ItemWithIndex(frmMain().menu("mnuFile"), 99).click();
                break;
            case EndBy::kOtherFileIndex:
                // No menu item has Index 3. Calling the handler with it shows that the File
                // handler ends the process without looking for 99, whereas the Help handler
                // ignores Indexes it does not know.
                window.mnuFileItem_Click(3);
                break;
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(sim.processEnded());
    EXPECT_TRUE(sim.messageBoxes().empty());
    // Ending neither writes the settings back nor leaves a run log behind.
    EXPECT_EQ(ReadWorkFile("Quorvel.ini"), settingsBefore);
    EXPECT_EQ(ReadWorkFile("LogFile.txt"), std::nullopt);
}

// The close box and the exit item are tried in both schedule states, so neither may ask or wait
// because the schedule is running.
INSTANTIATE_TEST_SUITE_P(Ways, EndingTest,
                         ::testing::Values(EndCase{"CloseBoxRunning", EndBy::kCloseBox, false},
                                           EndCase{"CloseBoxStopped", EndBy::kCloseBox, true},
                                           EndCase{"ExitItemRunning", EndBy::kExitItem, false},
                                           EndCase{"ExitItemStopped", EndBy::kExitItem, true},
                                           EndCase{"AnyFileIndex", EndBy::kOtherFileIndex, false}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvel
