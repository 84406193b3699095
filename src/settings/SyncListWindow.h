// The sync list as a window holds it: the source list and the control array of target lists,
// where target list i holds the targets of source i.
//
// TargetListArray keeps the array's elements. Element 0 is made with the window and is never
// destroyed; further elements are created empty and hidden, with the place and size of element
// 0, and destroyed through destroy(). The Form owns the list boxes; the array only points at
// them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Forms.h"

namespace quorvel {

class TargetListArray {
public:
    // element0 belongs to form; the array's elements are named like it.
    TargetListArray(Form& form, ListBox& element0, int tabIndex);

    // One more than the highest element that exists.
    int size() const;
    bool exists(int index) const;
    // Throws std::out_of_range for an element that does not exist.
    ListBox& operator[](int index) const;
    // Creates element index (empty, hidden, with element 0's place and size) and returns it.
    // An element that already exists is returned as it is.
    ListBox& create(int index);
    // Destroys element index; returns false, doing nothing, for element 0 or a missing element.
    bool destroy(int index);
    // Called for every element created later, so that the window can attach its handlers.
    void setCreatedHandler(std::function<void(ListBox&)> handler) { created_ = std::move(handler); }

private:
    Form& form_;
    int tabIndex_;
    // By index; nullptr where no element exists. The last one always exists (element 0 at least).
    std::vector<ListBox*> elements_;
    std::function<void(ListBox&)> created_;
};

// What the settings reading and writing and the editing operations use of a window.
struct SyncListWindow {
    ListBox& lstSourceFiles;
    TargetListArray& lstTargetFiles;
};

// The coupling: for each source position i, target list i is shown when i is the selected
// source (read anew for each i) and hidden otherwise. No target list is shown without a
// selection.
void ApplyCoupling(SyncListWindow window);

}  // namespace quorvel
