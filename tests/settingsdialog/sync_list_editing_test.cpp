// The sync list editing operations on the settings dialog's lists: adding, removing and moving
// sources and targets, the coupling, and discarding a target list.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SyncListNotation.h"
#include "settingsdialog/SettingsDialog.h"
#include "support/MainWindowFixture.h"

namespace quorvel {
namespace {

using testing_notation::DescribeSyncList;
using testing_notation::FillSyncList;
using testing_notation::ShownTargetList;
using testing_notation::SyncListProblem;

using Operation = std::function<void(SettingsDialog&)>;

// The operations as the dialog's commands call them: the add and remove operations with the
// selections read at the moment of the call, the moves through the dialog's buttons.
void AddSource(SettingsDialog& d) {
    // The index is -1 without a selection, and the new source then goes to the end; otherwise it
    // takes the selected place and pushes the rest down.
    AddSourceFile(d.syncList(), d.lstSourceFiles().selectedIndex(), "n");
}
void RemoveSource(SettingsDialog& d) {
    RemoveSourceFile(d.syncList(), d.lstSourceFiles().selectedIndex());
}
void AddTarget(SettingsDialog& d) { AddTargetFile(d.syncList(), "n"); }
// Without a selected source there is no target list to ask, so -1 is passed on instead of using -1
// as an index into the array.
void RemoveTarget(SettingsDialog& d) {
    const int source = d.lstSourceFiles().selectedIndex();
    RemoveTargetFile(d.syncList(), source < 0 ? -1 : d.lstTargetFiles()[source].selectedIndex());
}
// Clicks one button of a control array; for both arrays index 0 is up and 1 is down. A failed
// ASSERT_TRUE leaves only this helper, so the calling test goes on to its own checks.
void Press(SettingsDialog& d, const char* button, int index) {
    ASSERT_TRUE(static_cast<SimForm&>(d.form()).button(button, index).click());
}
void SourceUp(SettingsDialog& d) { Press(d, "cmdSrcSort", 0); }
void SourceDown(SettingsDialog& d) { Press(d, "cmdSrcSort", 1); }
void TargetUp(SettingsDialog& d) { Press(d, "cmdTgtSort", 0); }
void TargetDown(SettingsDialog& d) { Press(d, "cmdTgtSort", 1); }
// Selects as a user would, which also brings the source's target list into view. It returns an
// operation so that it can be a step of Then().
Operation SelectSource(int index) {
    return [index](SettingsDialog& d) {
        ASSERT_TRUE(static_cast<SimListBox&>(d.lstSourceFiles()).userSelect(index));
    };
}
// Runs the steps in order on one dialog, each finding the selection the previous one left. The
// steps are copied into the result because it outlives the call.
Operation Then(std::vector<Operation> steps) {
    return [steps](SettingsDialog& d) {
        for (const Operation& step : steps) step(d);
    };
}

// In before and after a star marks the selected entry, of the sources or of a target list: "a: x |
// b*: y; w*" has source b selected and w selected in its list. "n" is the name the add operations
// use.
struct EditCase {
    const char* name;
    const char* before;
    Operation operation;
    const char* after;
    int shown;  // the visible target list afterwards; -1 for none
};

// The stars in the results are part of what is tested. An added or moved source ends up selected,
// while removing one leaves no selection, so a second removal does nothing. Target lists that
// change their place lose their own star, as z does in "source down with a longer list", but a
// moved target keeps it. shown follows the element, not the source: removing b from a, b, c leaves
// element 1 in view, now holding c's targets, and removing the last source takes the visible
// element away, hence -1.
const EditCase kEditCases[] = {
    // Adding a source.
    {"add to an empty list", "", AddSource, "n*:", 0},
    {"add without a selection appends", "a: x | b: y", AddSource, "a: x | b: y | n*:", 2},
    {"add with the first selected", "a*: x; y | b: z", AddSource, "n*: | a: x; y | b: z", 0},
    {"add with a middle one selected", "a: x | b*: y | c: z", AddSource, "a: x | n*: | b: y | c: z",
     1},
    {"add with the last selected", "a: x | b*: y; w*", AddSource, "a: x | n*: | b: y; w", 1},
    {"add twice at the same place", "a*: x", Then({AddSource, AddSource}), "n*: | n: | a: x", 0},

    // Removing a source.
    {"remove without a selection", "a: x | b: y", RemoveSource, "a: x | b: y", 0},
    {"remove the only source", "a*: x; y", RemoveSource, "", 0},
    {"remove the first", "a*: x | b: y", RemoveSource, "b: y", 0},
    {"remove a middle one", "a: x | b*: y | c: z; w", RemoveSource, "a: x | c: z; w", 1},
    {"remove the last", "a: x | b*: y", RemoveSource, "a: x", -1},
    {"remove a middle one, then add without selecting", "a: x | b*: y | c: z",
     Then({RemoveSource, AddSource}), "a: x | c: z | n*:", 2},
    {"after a removal the other operations wait for a selection", "a: x | b*: y | c: z",
     Then({RemoveSource, RemoveSource, AddTarget, RemoveTarget}), "a: x | c: z", 1},
    {"remove, select again, remove", "a: x | b*: y | c: z",
     Then({RemoveSource, SelectSource(0), RemoveSource}), "c: z", 0},

    // Adding a target.
    {"add a target without a source selected", "a: x", AddTarget, "a: x", 0},
    {"add a target without a target selected", "a*: x; y", AddTarget, "a*: x; y; n", 0},
    {"add a target before the selected one", "a*: x; y*", AddTarget, "a*: x; n; y*", 0},
    {"add a target to an empty list", "a: x | b*:", AddTarget, "a: x | b*: n", 1},

    // Removing a target.
    {"remove a target without a source selected", "a: x*",
     [](SettingsDialog& d) { RemoveTargetFile(d.syncList(), 0); }, "a: x*", 0},
    {"remove a target without a target selected", "a*: x; y", RemoveTarget, "a*: x; y", 0},
    {"remove the selected target", "a*: x; y*; z", RemoveTarget, "a*: x; z", 0},
    {"a second removal waits for a selection", "a*: x*; y", Then({RemoveTarget, RemoveTarget}),
     "a*: y", 0},
    {"remove a target of the second source", "a: x | b*: y; z*", RemoveTarget, "a: x | b*: y", 1},

    // Moving a source.
    {"source up without a selection", "a: x | b: y", SourceUp, "a: x | b: y", 0},
    {"source down without a selection", "a: x | b: y", SourceDown, "a: x | b: y", 0},
    {"source up on the first", "a*: x | b: y", SourceUp, "a*: x | b: y", 0},
    {"source down on the last", "a: x | b*: y", SourceDown, "a: x | b*: y", 1},
    {"one source, up", "a*: x", SourceUp, "a*: x", 0},
    {"one source, down", "a*: x", SourceDown, "a*: x", 0},
    {"source down with a longer list", "a*: x; y; z* | b: w", SourceDown, "b: w | a*: x; y; z", 1},
    {"source up past an empty list", "a: x | b: | c*: y; z", SourceUp, "a: x | c*: y; z | b:", 1},
    {"source down and up again", "a*: x | b: y; w", Then({SourceDown, SourceUp}), "a*: x | b: y; w",
     0},

    // Moving a target.
    {"target up without a source selected", "a: x; y*", TargetUp, "a: x; y*", 0},
    {"target up without a target selected", "a*: x; y", TargetUp, "a*: x; y", 0},
    {"target up on the first", "a*: x*; y", TargetUp, "a*: x*; y", 0},
    {"target down on the last", "a*: x; y*", TargetDown, "a*: x; y*", 0},
    {"one target, up", "a*: x*", TargetUp, "a*: x*", 0},
    {"one target, down", "a*: x*", TargetDown, "a*: x*", 0},
    {"target up", "a*: x; y*; z", TargetUp, "a*: y*; x; z", 0},
    {"target down", "a*: x; y*; z", TargetDown, "a*: x; z; y*", 0},
    {"target down in the second source", "a: x | b*: y*; z", TargetDown, "a: x | b*: z; y*", 1},
};

class SyncListEditingTest : public MainWindowFixture {
protected:
    void SetUp() override {
        WriteSettingFile("IntervalTime=5\r\nStartUpTime=0\r\n");
        LoadMainWindow();
    }
    // Every case gets a dialog of its own, so no selection or target list carries over from the
    // case before.
    std::unique_ptr<SettingsDialog> NewDialog() {
        return std::make_unique<SettingsDialog>(window(), sim, values);
    }
};

TEST_F(SyncListEditingTest, EveryOperationKeepsOneTargetListPerSource) {
    for (const EditCase& c : kEditCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SettingsDialog> dialog = NewDialog();
        FillSyncList(dialog->syncList(), c.before);
        // Checks the starting state first, so that a problem found after the operation is the
        // operation's doing.
        ASSERT_EQ(SyncListProblem(dialog->syncList()), "");

        c.operation(*dialog);

        // One comparison covers the order of the sources, the targets of each and both kinds of
        // selection.
        EXPECT_EQ(DescribeSyncList(dialog->syncList()), c.after);
        EXPECT_EQ(SyncListProblem(dialog->syncList()), "");
        EXPECT_EQ(ShownTargetList(dialog->lstTargetFiles()), c.shown);
        // Whatever an operation puts into lstSort has to be gone when it ends, and the list must
        // not be left showing.
        EXPECT_EQ(dialog->lstSort().count(), 0);
        EXPECT_FALSE(dialog->lstSort().isVisible());
    }
}

TEST_F(SyncListEditingTest, CouplingFollowsTheSelectedSource) {
    std::unique_ptr<SettingsDialog> dialog = NewDialog();
    FillSyncList(dialog->syncList(), "a: x | b: y | c: z");
    // The cast to the simulated list box gives access to userSelect().
    auto& sources = static_cast<SimListBox&>(dialog->lstSourceFiles());
    // Before any selection element 0 is the one in view.
    EXPECT_EQ(ShownTargetList(dialog->lstTargetFiles()), 0);
    // Each index differs from the one in view before it, 0 at the start, so every pass has to
    // change the visible list. The order ends on 1, the list that is emptied next.
    for (int index : {2, 0, 1}) {
        ASSERT_TRUE(sources.userSelect(index));
        EXPECT_EQ(ShownTargetList(dialog->lstTargetFiles()), index);
    }
    // Emptying a list does not run the coupling.
    dialog->lstTargetFiles()[1].clear();
    EXPECT_EQ(ShownTargetList(dialog->lstTargetFiles()), 1);
}

TEST_F(SyncListEditingTest, UnloadTargetListDestroysOnlyAnExistingFurtherList) {
    std::unique_ptr<SettingsDialog> dialog = NewDialog();
    FillSyncList(dialog->syncList(), "a: x | b: y | c: z");
    TargetListArray& lists = dialog->lstTargetFiles();

    // Element 0 has to survive a request to unload it, with its content, and the indexes 7 and -1,
    // which name no element, are ignored.
    UnloadTargetList(dialog->syncList(), 0);
    UnloadTargetList(dialog->syncList(), 7);
    UnloadTargetList(dialog->syncList(), -1);
    EXPECT_TRUE(lists.exists(0));
    EXPECT_EQ(lists[0].item(0), "x");
    EXPECT_EQ(lists.size(), 3);

    // Destroying a middle element leaves a gap: element 2 keeps its index and does not move down
    // to 1. The control has to be gone from the form as well as from the array.
    UnloadTargetList(dialog->syncList(), 1);
    EXPECT_FALSE(lists.exists(1));
    EXPECT_TRUE(lists.exists(2));
    EXPECT_FALSE(static_cast<SimForm&>(dialog->form()).hasControl("lstTargetFiles", 1));
}

TEST_F(SyncListEditingTest, MovedSourceKeepsItsTargetsThroughAWalkDownTheList) {
    std::unique_ptr<SettingsDialog> dialog = NewDialog();
    // The lists hold 3, 0, 1 and 2 targets, so every step swaps two lists of different length, one
    // of them empty. An exchange that went by the length of only one list would lose or leave
    // behind entries.
    FillSyncList(dialog->syncList(), "a*: a1; a2; a3 | b: | c: c1 | d: d1; d2");
    // Source a goes from place 0 to 1, 2 and 3. Each step relies on the move before it having kept
    // a selected.
    for (int step = 0; step < 3; ++step) SourceDown(*dialog);
    EXPECT_EQ(DescribeSyncList(dialog->syncList()), "b: | c: c1 | d: d1; d2 | a*: a1; a2; a3");
    EXPECT_EQ(ShownTargetList(dialog->lstTargetFiles()), 3);
    SourceDown(*dialog);  // at the end: nothing
    EXPECT_EQ(DescribeSyncList(dialog->syncList()), "b: | c: c1 | d: d1; d2 | a*: a1; a2; a3");
    EXPECT_EQ(dialog->lstSort().count(), 0);
}

}  // namespace
}  // namespace quorvel
