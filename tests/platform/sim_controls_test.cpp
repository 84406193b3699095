// The simulated forms and controls: the list-box rules, user input that a form does not take,
// sizes and the focus order.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "ListBoxContract.h"
#include "platform/Utf16.h"
#include "platform/sim/SimPlatform.h"

namespace quorvel {
namespace {

// Drives simulated forms and controls the way a user would and checks what their handlers, state
// and return values show. The fixture gives each test a new platform with one sizable form. Tests
// add controls through form and then act on them through sim, which is the same object seen as its
// simulated type. User actions return whether they were taken, so a refused action can be told
// from one that merely had no visible effect. Handlers record what reached them in locals of the
// test, captured by reference.
class SimControlsTest : public ::testing::Test {
protected:
    SimPlatform platform;
    std::unique_ptr<Form> form = platform.createForm("frmMain", FormStyle::kSizable);
    // Refers to the object that form owns. Members are initialized in the order of their
    // declaration, so platform and form must stay above this line. The cast is unchecked and
    // relies on createForm giving a SimForm.
    SimForm& sim = static_cast<SimForm&>(*form);
};

TEST_F(SimControlsTest, ListBoxFollowsTheListBoxRules) {
    // Keeps the form of the current list alive after makeList returns. Each call replaces that
    // form, so a list from an earlier call must not be used afterwards.
    std::unique_ptr<Form> caseForm;
    int clicksBefore = 0;
    ListBoxTwin twin;
    twin.makeList = [&]() -> ListBox& {
        caseForm = platform.createForm("frmCase", FormStyle::kSizable);
        return *caseForm->addListBox("lstCase", -1, {}, 0);
    };
    twin.userSelect = [](ListBox& l, int row) {
        EXPECT_TRUE(static_cast<SimListBox&>(l).userSelect(row));
    };
    // The row goes unused because userMouseDown takes the button alone.
    twin.userRightPress = [](ListBox& l, int) {
        EXPECT_TRUE(static_cast<SimListBox&>(l).userMouseDown(kRightButton));
    };
    // The simulation's own count of Clicks agrees with the handler's.
    twin.beforeAct = [&](ListBox& l) { clicksBefore = static_cast<SimListBox&>(l).clickCount(); };
    // The list's count is cumulative, so it is compared as a difference from the value beforeAct
    // stored: 3 before and 4 after must match one Click seen by the handler.
    twin.afterAct = [&](ListBox& l, int, int clicks) {
        auto& simList = static_cast<SimListBox&>(l);
        EXPECT_EQ(simList.clickCount() - clicksBefore, clicks);
        EXPECT_EQ(simList.count(), static_cast<int>(simList.items().size()));
    };
    CheckListBoxContract(twin);
}

TEST_F(SimControlsTest, ListBoxClickSeesTheNewSelectionAndMouseDownGetsTheButton) {
    ListBox* list = form->addListBox("lstSourceFiles", -1, {}, 0);
    list->addItem("a");
    list->addItem("b");
    std::vector<int> seen;
    std::vector<int> buttons;
    // Reads the selection from inside the handler, which proves that the list stores the new row
    // before it raises Click.
    list->setClickHandler([&] { seen.push_back(list->selectedIndex()); });
    list->setMouseDownHandler([&](int button) { buttons.push_back(button); });

    // Selecting from code raises Click too, which gives the 1 in seen; the user's selection then
    // adds the 0.
    list->setSelectedIndex(1);
    sim.listBox("lstSourceFiles").userSelect(0);
    sim.listBox("lstSourceFiles").userMouseDown(kRightButton);

    EXPECT_EQ(seen, (std::vector<int>{1, 0}));
    EXPECT_EQ(buttons, std::vector<int>{kRightButton});
}

TEST_F(SimControlsTest, UserActionsOnADisabledFormOrControlDoNothing) {
    int handled = 0;
    Button* button = form->addButton("cmdExecute", -1, {}, "開始", 0);
    button->setClickHandler([&] { ++handled; });
    ListBox* list = form->addListBox("lstSourceFiles", -1, {}, 1);
    list->addItem("a");
    list->setClickHandler([&] { ++handled; });
    list->setMouseDownHandler([&](int) { ++handled; });
    TextBox* text = form->addTextBox("txtStatus", -1, {}, true, 2);
    Menu* menu = form->addMenu("mnuFile", "ファイル");
    menu->addItem("mnuFileItem", 0, "終了")->setClickHandler([&] { ++handled; });
    // The separator gets a handler as well, so that a click reaching it would show in handled.
    menu->addItem("mnuFileItem", 1, "-")->setClickHandler([&] { ++handled; });
    form->setCloseRequestHandler([&] { ++handled; });

    // A braced list is evaluated from left to right, so the close request comes after the control
    // actions.
    auto tryAll = [&] {
        return std::vector<bool>{sim.button("cmdExecute").click(),
                                 sim.listBox("lstSourceFiles").userSelect(0),
                                 sim.listBox("lstSourceFiles").userMouseDown(kLeftButton),
                                 sim.textBox("txtStatus").userType("typed"),
                                 sim.menuItem("mnuFileItem", 0).click(),
                                 sim.userClose()};
    };

    // Disables the form alone: the controls keep their own enabled state, and their actions must
    // still be refused.
    form->setEnabled(false);
    EXPECT_EQ(tryAll(), std::vector<bool>(6, false));
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(list->selectedIndex(), -1);
    EXPECT_EQ(text->text(), "");

    form->setEnabled(true);
    // With the form enabled again, each control is blocked by itself, the list by being hidden
    // instead of disabled.
    button->setEnabled(false);
    list->setVisible(false);
    text->setEnabled(false);
    EXPECT_FALSE(sim.button("cmdExecute").click());
    EXPECT_FALSE(sim.listBox("lstSourceFiles").userSelect(0));
    EXPECT_FALSE(sim.textBox("txtStatus").userType("typed"));
    EXPECT_FALSE(sim.menuItem("mnuFileItem", 1).click());  // a separator
    EXPECT_EQ(handled, 0);

    button->setEnabled(true);
    list->setVisible(true);
    text->setEnabled(true);
    EXPECT_EQ(tryAll(), std::vector<bool>(6, true));
    // Six actions give five calls, since typing has no handler here and shows in the text instead.
    EXPECT_EQ(handled, 5);  // button, select, mouse down, menu item, close request
    EXPECT_EQ(text->text(), "typed");
}

// userClose also returns true when a handler takes the request, so isOpen is what tells that the
// form really closed.
TEST_F(SimControlsTest, CloseBoxWithoutAHandlerClosesTheForm) {
    form->show();
    EXPECT_TRUE(form->isOpen());
    EXPECT_TRUE(sim.userClose());
    EXPECT_FALSE(form->isOpen());
}

TEST_F(SimControlsTest, OuterSizeAddsTheFrame) {
    auto dialog = platform.createForm("frmSetting", FormStyle::kFixedDialog);
    for (Form* f : {form.get(), dialog.get()}) {
        f->setClientSize(6000, 4000);
        EXPECT_EQ(f->outerWidth(), 6000 + SimForm::kFrameWidth);
        EXPECT_EQ(f->outerHeight(), 4000 + SimForm::kFrameHeight);
    }
    form->move(100, 200);
    EXPECT_EQ(form->left(), 100);
    EXPECT_EQ(form->top(), 200);
}

TEST_F(SimControlsTest, FocusOrderSortsVisibleFocusableControlsByTabIndex) {
    form->addLabel("lblA", -1, {}, "label");
    Control* b2 = form->addButton("cmdB", -1, {}, "b", 2);
    Control* t0 = form->addTextBox("txtT", -1, {}, false, 0);
    Control* l2 = form->addListBox("lstL", -1, {}, 2);
    form->addButton("cmdNoTab", -1, {}, "n", -1);
    Control* hidden = form->addButton("cmdHidden", -1, {}, "h", 1);
    hidden->setVisible(false);

    // b2 and l2 share tab index 2 and keep the order in which they were added. The label, the
    // button with index -1 and the hidden button are left out, though controls() still counts
    // them.
    EXPECT_EQ(sim.focusOrder(), (std::vector<Control*>{t0, b2, l2}));
    EXPECT_EQ(sim.controls().size(), 6u);
}

TEST_F(SimControlsTest, ControlArraysAreFoundByIndexAndDestroyed) {
    ListBox* first = form->addListBox("lstTargetFiles", 0, {}, 0);
    ListBox* second = form->addListBox("lstTargetFiles", 1, {}, 0);
    EXPECT_EQ(&sim.listBox("lstTargetFiles", 1), second);
    EXPECT_THROW(form->addListBox("lstTargetFiles", 1, {}, 0), SimMisuse);
    // Focuses the control about to be destroyed, so that the check below shows the form dropping
    // its focus with it.
    form->setFocus(second);

    form->destroyControl(second);

    EXPECT_FALSE(sim.hasControl("lstTargetFiles", 1));
    EXPECT_TRUE(sim.hasControl("lstTargetFiles", 0));
    EXPECT_EQ(sim.focus(), nullptr);
    EXPECT_THROW(sim.listBox("lstTargetFiles", 1), SimMisuse);
    EXPECT_THROW(sim.button("lstTargetFiles", 0), SimMisuse);  // wrong kind
    EXPECT_THROW(form->destroyControl(second), SimMisuse);
    EXPECT_EQ(&sim.listBox("lstTargetFiles", 0), first);
}

TEST_F(SimControlsTest, TextBoxCaretCountsUtf16UnitsAndStaysInTheText) {
    TextBox* text = form->addTextBox("txtStatus", -1, {}, true, 0);
    text->setText("同期\r\n😀");  // 2 + 2 + 2 code units
    EXPECT_EQ(text->caretPosition(), 0);
    struct Case {
        int asked;
        int kept;
    };
    // Position 3 lies between the carriage return and the line feed and is kept. 99 is cut to the
    // length of 6, and -1 is raised to 0.
    for (Case c : {Case{3, 3}, Case{6, 6}, Case{99, 6}, Case{-1, 0}}) {
        text->setCaretPosition(c.asked);
        EXPECT_EQ(text->caretPosition(), c.kept) << c.asked;
    }
    EXPECT_EQ(text->text(), "同期\r\n😀");
}

// The one count of UTF-16 units that the run, the simulated text box and the tests share: each
// byte of a malformed sequence stands for one replacement character.
TEST_F(SimControlsTest, Utf16LengthCountsMalformedBytesOneEach) {
    struct Case {
        const char* text;
        std::int64_t units;
    };
    // The well-formed cases count units, not bytes: the two kanji take six bytes but two units,
    // and the emoji takes four bytes and a surrogate pair.
    for (Case c : {Case{"", 0}, Case{"ab", 2}, Case{"同期", 2}, Case{"😀", 2},
                   Case{"caf\xe9", 4},              // a lead byte without its continuation
                   Case{"\xe3\x81", 2},             // a three-byte sequence cut short
                   Case{"\x80\xbf", 2},             // continuation bytes alone
                   Case{"\xc0\xaf", 2},             // an overlong form
                   Case{"\xf5\x80\x80\x80", 4}}) {  // beyond the code space
        EXPECT_EQ(Utf16Length(c.text), c.units) << c.text;
    }
    TextBox* text = form->addTextBox("txtStatus", -1, {}, true, 0);
    text->setText("/t/caf\xe9.mdb");
    text->setCaretPosition(99);
    // Six units before the malformed byte, one for it and four for the extension make 11, so the
    // caret limit agrees with Utf16Length.
    EXPECT_EQ(text->caretPosition(), 11);
}

}  // namespace
}  // namespace quorvel
