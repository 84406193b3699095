// The simulated forms and controls: the list-box rules, user input that a form does not take,
// sizes and the focus order.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "platform/sim/SimPlatform.h"

namespace quorvel {
namespace {

class SimControlsTest : public ::testing::Test {
protected:
    SimPlatform platform;
    std::unique_ptr<Form> form = platform.createForm("frmMain", FormStyle::kSizable);
    SimForm& sim = static_cast<SimForm&>(*form);
};

// Each case starts from the list a, b, c with selectedBefore selected, applies act, and checks
// the items, the selection and how many Clicks were raised.
struct ListCase {
    const char* name;
    int selectedBefore;
    std::function<void(SimListBox&)> act;
    std::vector<std::string> items;
    int selected;
    int clicks;
};

TEST_F(SimControlsTest, ListBoxFollowsTheSelectionRules) {
    const std::vector<ListCase> cases = {
        {"add keeps the selection",
         1,
         [](SimListBox& l) { l.addItem("d"); },
         {"a", "b", "c", "d"},
         1,
         0},
        {"insert before the selected moves it down",
         1,
         [](SimListBox& l) { l.insertItem(0, "x"); },
         {"x", "a", "b", "c"},
         2,
         0},
        {"insert at the selected moves it down",
         1,
         [](SimListBox& l) { l.insertItem(1, "x"); },
         {"a", "x", "b", "c"},
         2,
         0},
        {"insert after the selected",
         1,
         [](SimListBox& l) { l.insertItem(3, "x"); },
         {"a", "b", "c", "x"},
         1,
         0},
        {"insert without a selection",
         -1,
         [](SimListBox& l) { l.insertItem(0, "x"); },
         {"x", "a", "b", "c"},
         -1,
         0},
        {"remove the selected leaves none",
         1,
         [](SimListBox& l) { l.removeItem(1); },
         {"a", "c"},
         -1,
         0},
        {"remove before the selected", 2, [](SimListBox& l) { l.removeItem(0); }, {"b", "c"}, 1, 0},
        {"remove after the selected", 0, [](SimListBox& l) { l.removeItem(2); }, {"a", "b"}, 0, 0},
        {"clear leaves none", 2, [](SimListBox& l) { l.clear(); }, {}, -1, 0},
        {"replace an item", 1, [](SimListBox& l) { l.setItem(1, "B"); }, {"a", "B", "c"}, 1, 0},
        {"program selects another",
         0,
         [](SimListBox& l) { l.setSelectedIndex(2); },
         {"a", "b", "c"},
         2,
         1},
        {"program selects none",
         0,
         [](SimListBox& l) { l.setSelectedIndex(-1); },
         {"a", "b", "c"},
         -1,
         1},
        {"program selects the selected",
         1,
         [](SimListBox& l) { l.setSelectedIndex(1); },
         {"a", "b", "c"},
         1,
         0},
        {"user selects another",
         0,
         [](SimListBox& l) { EXPECT_TRUE(l.userSelect(1)); },
         {"a", "b", "c"},
         1,
         1},
        {"user selects the selected",
         1,
         [](SimListBox& l) { EXPECT_TRUE(l.userSelect(1)); },
         {"a", "b", "c"},
         1,
         0},
        {"right press does not select",
         0,
         [](SimListBox& l) { EXPECT_TRUE(l.userMouseDown(kRightButton)); },
         {"a", "b", "c"},
         0,
         0},
    };
    int index = 0;
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        ListBox* list = form->addListBox("lstTargetFiles", index++, {}, 0);
        int clicks = 0;
        for (const char* text : {"a", "b", "c"}) list->addItem(text);
        if (c.selectedBefore >= 0) list->setSelectedIndex(c.selectedBefore);
        list->setClickHandler([&] { ++clicks; });
        auto& simList = static_cast<SimListBox&>(*list);
        int countBefore = simList.clickCount();

        c.act(simList);

        EXPECT_EQ(simList.items(), c.items);
        EXPECT_EQ(list->count(), static_cast<int>(c.items.size()));
        EXPECT_EQ(list->selectedIndex(), c.selected);
        EXPECT_EQ(clicks, c.clicks);
        EXPECT_EQ(simList.clickCount() - countBefore, c.clicks);
    }
}

TEST_F(SimControlsTest, ListBoxClickSeesTheNewSelectionAndMouseDownGetsTheButton) {
    ListBox* list = form->addListBox("lstSourceFiles", -1, {}, 0);
    list->addItem("a");
    list->addItem("b");
    std::vector<int> seen;
    std::vector<int> buttons;
    list->setClickHandler([&] { seen.push_back(list->selectedIndex()); });
    list->setMouseDownHandler([&](int button) { buttons.push_back(button); });

    list->setSelectedIndex(1);
    sim.listBox("lstSourceFiles").userSelect(0);
    sim.listBox("lstSourceFiles").userMouseDown(kRightButton);

    EXPECT_EQ(seen, (std::vector<int>{1, 0}));
    EXPECT_EQ(buttons, std::vector<int>{kRightButton});
    EXPECT_EQ(list->item(5), "");
    EXPECT_EQ(list->item(-1), "");
    EXPECT_THROW(list->setSelectedIndex(2), std::out_of_range);
    EXPECT_THROW(list->insertItem(3, "x"), std::out_of_range);
    EXPECT_THROW(list->removeItem(2), std::out_of_range);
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
    menu->addItem("mnuFileItem", 1, "-")->setClickHandler([&] { ++handled; });
    form->setCloseRequestHandler([&] { ++handled; });

    auto tryAll = [&] {
        return std::vector<bool>{sim.button("cmdExecute").click(),
                                 sim.listBox("lstSourceFiles").userSelect(0),
                                 sim.listBox("lstSourceFiles").userMouseDown(kLeftButton),
                                 sim.textBox("txtStatus").userType("typed"),
                                 sim.menuItem("mnuFileItem", 0).click(),
                                 sim.userClose()};
    };

    form->setEnabled(false);
    EXPECT_EQ(tryAll(), std::vector<bool>(6, false));
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(list->selectedIndex(), -1);
    EXPECT_EQ(text->text(), "");

    form->setEnabled(true);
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
    EXPECT_EQ(handled, 5);  // button, select, mouse down, menu item, close request
    EXPECT_EQ(text->text(), "typed");
}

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

    EXPECT_EQ(sim.focusOrder(), (std::vector<Control*>{t0, b2, l2}));
    EXPECT_EQ(sim.controls().size(), 6u);
}

TEST_F(SimControlsTest, ControlArraysAreFoundByIndexAndDestroyed) {
    ListBox* first = form->addListBox("lstTargetFiles", 0, {}, 0);
    ListBox* second = form->addListBox("lstTargetFiles", 1, {}, 0);
    EXPECT_EQ(&sim.listBox("lstTargetFiles", 1), second);
    EXPECT_THROW(form->addListBox("lstTargetFiles", 1, {}, 0), std::logic_error);
    form->setFocus(second);

    form->destroyControl(second);

    EXPECT_FALSE(sim.hasControl("lstTargetFiles", 1));
    EXPECT_TRUE(sim.hasControl("lstTargetFiles", 0));
    EXPECT_EQ(sim.focus(), nullptr);
    EXPECT_THROW(sim.listBox("lstTargetFiles", 1), std::out_of_range);
    EXPECT_THROW(sim.button("lstTargetFiles", 0), std::out_of_range);  // wrong kind
    EXPECT_THROW(form->destroyControl(second), std::invalid_argument);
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
    for (Case c : {Case{3, 3}, Case{6, 6}, Case{99, 6}, Case{-1, 0}}) {
        text->setCaretPosition(c.asked);
        EXPECT_EQ(text->caretPosition(), c.kept) << c.asked;
    }
    EXPECT_EQ(text->text(), "同期\r\n😀");
}

}  // namespace
}  // namespace quorvel
