// The list box's rules (platform/Forms.h) as one table of cases, run on each twin: the simulated
// list box (sim_controls_test) and the Qt one (qt/qt_controls_test).
//
// Each case starts from a fresh list a, b, c with selectedBefore selected (-1 for none), applies
// act, and checks the items, the selection and how many Clicks act raised. The twin says how to
// make the list, how the user selects a row or presses the right button on it, and may check
// what it shows besides.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Forms.h"

namespace quorvel {

struct ListBoxTwin {
    // A list box on a form of its own, which the twin keeps until the next call.
    std::function<ListBox&()> makeList;
    // The user clicks the row with the left button, or presses the right button on it.
    std::function<void(ListBox&, int row)> userSelect;
    std::function<void(ListBox&, int row)> userRightPress;
    // Runs before act, and after it with the expected selection and Clicks; may be empty.
    std::function<void(ListBox&)> beforeAct;
    std::function<void(ListBox&, int selected, int clicks)> afterAct;
};

struct ListBoxCase {
    const char* name;
    int selectedBefore;
    std::function<void(ListBox&, const ListBoxTwin&)> act;
    std::vector<std::string> items;
    int selected;
    int clicks;
};

inline std::vector<ListBoxCase> ListBoxCases() {
    using L = ListBox&;
    using T = const ListBoxTwin&;
    return {
        {"add keeps the selection", 1, [](L l, T) { l.addItem("d"); }, {"a", "b", "c", "d"}, 1, 0},
        {"insert before the selected moves it down",
         1,
         [](L l, T) { l.insertItem(0, "x"); },
         {"x", "a", "b", "c"},
         2,
         0},
        {"insert at the selected moves it down",
         1,
         [](L l, T) { l.insertItem(1, "x"); },
         {"a", "x", "b", "c"},
         2,
         0},
        {"insert after the selected",
         1,
         [](L l, T) { l.insertItem(3, "x"); },
         {"a", "b", "c", "x"},
         1,
         0},
        {"insert without a selection",
         -1,
         [](L l, T) { l.insertItem(0, "x"); },
         {"x", "a", "b", "c"},
         -1,
         0},
        {"remove the selected leaves none", 1, [](L l, T) { l.removeItem(1); }, {"a", "c"}, -1, 0},
        {"remove the selected last item", 2, [](L l, T) { l.removeItem(2); }, {"a", "b"}, -1, 0},
        {"remove before the selected", 2, [](L l, T) { l.removeItem(0); }, {"b", "c"}, 1, 0},
        {"remove after the selected", 0, [](L l, T) { l.removeItem(2); }, {"a", "b"}, 0, 0},
        {"clear leaves none", 2, [](L l, T) { l.clear(); }, {}, -1, 0},
        {"replace the selected", 1, [](L l, T) { l.setItem(1, "B"); }, {"a", "B", "c"}, 1, 0},
        {"program selects", -1, [](L l, T) { l.setSelectedIndex(1); }, {"a", "b", "c"}, 1, 1},
        {"program selects another",
         0,
         [](L l, T) { l.setSelectedIndex(2); },
         {"a", "b", "c"},
         2,
         1},
        {"program selects none", 0, [](L l, T) { l.setSelectedIndex(-1); }, {"a", "b", "c"}, -1, 1},
        {"program selects the selected",
         1,
         [](L l, T) { l.setSelectedIndex(1); },
         {"a", "b", "c"},
         1,
         0},
        {"indexes outside the list change nothing",
         1,
         [](L l, T) {
             l.setSelectedIndex(3);
             l.setSelectedIndex(-2);
             l.removeItem(3);
             l.removeItem(-1);
             l.insertItem(5, "x");
             l.insertItem(-1, "x");
             l.setItem(-1, "x");
             l.setItem(3, "x");
             EXPECT_EQ(l.item(3), "");
             EXPECT_EQ(l.item(-1), "");
         },
         {"a", "b", "c"},
         1,
         0},
        {"select after clear and refill",
         1,
         [](L l, T) {
             l.clear();
             l.addItem("p");
             l.addItem("q");
             l.setSelectedIndex(0);
         },
         {"p", "q"},
         0,
         1},
        {"user selects another",
         0,
         [](L l, T twin) { twin.userSelect(l, 1); },
         {"a", "b", "c"},
         1,
         1},
        {"user selects the selected",
         1,
         [](L l, T twin) { twin.userSelect(l, 1); },
         {"a", "b", "c"},
         1,
         0},
        {"right press does not select",
         0,
         [](L l, T twin) { twin.userRightPress(l, 2); },
         {"a", "b", "c"},
         0,
         0},
    };
}

inline void CheckListBoxContract(const ListBoxTwin& twin) {
    for (const ListBoxCase& c : ListBoxCases()) {
        SCOPED_TRACE(c.name);
        ListBox& list = twin.makeList();
        int clicks = 0;
        list.setClickHandler([&] { ++clicks; });
        for (const char* text : {"a", "b", "c"}) list.addItem(text);
        list.setSelectedIndex(c.selectedBefore);
        clicks = 0;
        if (twin.beforeAct) twin.beforeAct(list);

        c.act(list, twin);

        std::vector<std::string> items;
        for (int i = 0; i < list.count(); ++i) items.push_back(list.item(i));
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(list.selectedIndex(), c.selected);
        EXPECT_EQ(clicks, c.clicks);
        if (twin.afterAct) twin.afterAct(list, c.selected, c.clicks);
    }
}

}  // namespace quorvel
