// The sync list editing operations: adding, removing and moving sources and targets so that
// target list i always holds the targets of source i.
//
// The operations select through ListBox::setSelectedIndex, whose Click the window turns into the
// coupling; they never call the coupling themselves, so it runs exactly when the selected source
// changes.
#include <string>

#include "settingsdialog/SettingsDialog.h"

namespace quorvel {

namespace {

// Appends the items of from to to, in order.
void CopyItems(const ListBox& from, ListBox& to) {
    const int count = from.count();
    for (int i = 0; i < count; ++i) to.addItem(from.item(i));
}

// Empties to and fills it with the items of from.
void ReplaceItems(const ListBox& from, ListBox& to) {
    to.clear();
    CopyItems(from, to);
}

}  // namespace

void AddSourceFile(SyncListWindow window, int position, const std::string& path) {
    ListBox& sources = window.lstSourceFiles;
    TargetListArray& targets = window.lstTargetFiles;
    const int n = sources.count();

    if (position < 0 || position >= n) {
        // No source selected: the new source goes to the end, with element 0 as its list when it
        // is the first one, and a new empty list otherwise.
        sources.addItem(path);
        if (n > 0) targets.create(n);
        sources.setSelectedIndex(n);
        return;
    }

    // The new source takes the selected source's place; the lists from there on move down one
    // element with their sources.
    sources.insertItem(position, path);
    targets.create(n);
    for (int i = n; i > position; --i) ReplaceItems(targets[i - 1], targets[i]);
    sources.setSelectedIndex(position);
    targets[position].clear();
}

void RemoveSourceFile(SyncListWindow window, int position) {
    ListBox& sources = window.lstSourceFiles;
    TargetListArray& targets = window.lstTargetFiles;
    const int n = sources.count();
    if (position < 0 || position >= n) return;

    sources.removeItem(position);
    targets[position].clear();
    for (int i = position; i <= n - 2; ++i) ReplaceItems(targets[i + 1], targets[i]);
    // The last list is now surplus; element 0 stays, emptied above, when it was the only one.
    UnloadTargetList(window, n - 1);
}

void AddTargetFile(SyncListWindow window, const std::string& path) {
    const int source = window.lstSourceFiles.selectedIndex();
    if (source < 0 || !window.lstTargetFiles.exists(source)) return;
    ListBox& list = window.lstTargetFiles[source];
    const int selected = list.selectedIndex();
    if (selected < 0) {
        list.addItem(path);
    } else {
        // Inserted before the selected target, which stays selected one place further down.
        list.insertItem(selected, path);
    }
}

void RemoveTargetFile(SyncListWindow window, int position) {
    const int source = window.lstSourceFiles.selectedIndex();
    if (source < 0 || position < 0 || !window.lstTargetFiles.exists(source)) return;
    ListBox& list = window.lstTargetFiles[source];
    if (position >= list.count()) return;
    list.removeItem(position);
}

void MoveSource(SyncListWindow window, ListBox& lstSort, int Index) {
    ListBox& sources = window.lstSourceFiles;
    TargetListArray& targets = window.lstTargetFiles;
    const int p = sources.selectedIndex();
    if (p < 0 || (Index != 0 && Index != 1)) return;
    const int q = Index == 0 ? p - 1 : p + 1;
    if (q < 0 || q >= sources.count() || !targets.exists(p) || !targets.exists(q)) return;

    const std::string moved = sources.item(p);
    sources.setItem(p, sources.item(q));
    sources.setItem(q, moved);
    sources.setSelectedIndex(q);

    // The two lists swap their items through the scratch list, which ends empty.
    ListBox& listP = targets[p];
    ListBox& listQ = targets[q];
    ReplaceItems(listQ, lstSort);
    ReplaceItems(listP, listQ);
    ReplaceItems(lstSort, listP);
    lstSort.clear();
}

void MoveTarget(SyncListWindow window, int Index) {
    const int source = window.lstSourceFiles.selectedIndex();
    if (source < 0 || (Index != 0 && Index != 1) || !window.lstTargetFiles.exists(source)) return;
    ListBox& list = window.lstTargetFiles[source];
    const int t = list.selectedIndex();
    if (t < 0) return;
    const int u = Index == 0 ? t - 1 : t + 1;
    if (u < 0 || u >= list.count()) return;

    const std::string moved = list.item(t);
    list.setItem(t, list.item(u));
    list.setItem(u, moved);
    list.setSelectedIndex(u);
}

void UnloadTargetList(SyncListWindow window, int index) { window.lstTargetFiles.destroy(index); }

}  // namespace quorvel
