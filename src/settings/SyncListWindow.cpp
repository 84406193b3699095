#include "settings/SyncListWindow.h"

#include <stdexcept>

namespace quorvel {

TargetListArray::TargetListArray(Form& form, ListBox& element0, int tabIndex)
    : form_(form), tabIndex_(tabIndex) {
    elements_[0] = &element0;
}

int TargetListArray::size() const { return elements_.rbegin()->first + 1; }

bool TargetListArray::exists(int index) const { return elements_.count(index) != 0; }

ListBox& TargetListArray::operator[](int index) const {
    auto it = elements_.find(index);
    if (it == elements_.end()) {
        throw std::out_of_range("no target list " + std::to_string(index));
    }
    return *it->second;
}

ListBox& TargetListArray::create(int index) {
    if (auto it = elements_.find(index); it != elements_.end()) return *it->second;
    ListBox& element0 = *elements_.at(0);
    ListBox* list = form_.addListBox(element0.name(), index, element0.rect(), tabIndex_);
    list->setVisible(false);
    elements_[index] = list;
    if (created_) created_(*list);
    return *list;
}

bool TargetListArray::destroy(int index) {
    if (index == 0) return false;
    auto it = elements_.find(index);
    if (it == elements_.end()) return false;
    ListBox* list = it->second;
    elements_.erase(it);
    form_.destroyControl(list);
    return true;
}

void ApplyCoupling(SyncListWindow window) {
    const int count = window.lstSourceFiles.count();
    for (int i = 0; i < count; ++i) {
        if (!window.lstTargetFiles.exists(i)) continue;
        const bool selected = i == window.lstSourceFiles.selectedIndex();
        window.lstTargetFiles[i].setVisible(selected);
    }
}

}  // namespace quorvel
