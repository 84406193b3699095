/*
 * Keeps one list box per source index and shows the one that belongs to the selected source. The
 * table may have gaps, held as null pointers, so a caller checks exists() before indexing.
 * create() and destroy() change the form and the table together, while ApplyCoupling only switches
 * visibility.
 */
#include "settings/SyncListWindow.h"

#include <stdexcept>
#include <string>

namespace quorvel {

TargetListArray::TargetListArray(Form& form, ListBox& element0, int tabIndex)
    : form_(form), tabIndex_(tabIndex) {
    elements_.push_back(&element0);
}

int TargetListArray::size() const { return static_cast<int>(elements_.size()); }

bool TargetListArray::exists(int index) const {
    return index >= 0 && index < size() && elements_[static_cast<std::size_t>(index)] != nullptr;
}

ListBox& TargetListArray::operator[](int index) const {
    if (!exists(index)) throw std::out_of_range("no target list " + std::to_string(index));
    return *elements_[static_cast<std::size_t>(index)];
}

ListBox& TargetListArray::create(int index) {
    if (index < 0) throw std::out_of_range("no target list " + std::to_string(index));
    if (exists(index)) return (*this)[index];
    ListBox& element0 = *elements_.front();
    ListBox* list = form_.addListBox(element0.name(), index, element0.rect(), tabIndex_);
    list->setVisible(false);
    // Skipped indexes become null: with size 1, create(3) grows the table to 4 and leaves 1 and 2
    // missing.
    if (index >= size()) elements_.resize(static_cast<std::size_t>(index) + 1, nullptr);
    elements_[static_cast<std::size_t>(index)] = list;
    // Runs after the element is stored, so the handler can already find it through the array.
    if (created_) created_(*list);
    return *list;
}

bool TargetListArray::destroy(int index) {
    if (index == 0 || !exists(index)) return false;
    ListBox* list = elements_[static_cast<std::size_t>(index)];
    // Cleared first so the trimming below sees it. With elements 0, null and 2, destroying 2
    // leaves size 1; element 0 is never null and ends the loop.
    elements_[static_cast<std::size_t>(index)] = nullptr;
    // size() stays one more than the highest element that exists.
    while (elements_.back() == nullptr) elements_.pop_back();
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
