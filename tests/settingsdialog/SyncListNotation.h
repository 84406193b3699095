// A short written form of a window's sync list, for tests: sources separated by " | ", each the
// source's path, then ": " and its targets separated by "; ". A "*" after a path marks the
// selected source or target. "" is an empty sync list.
//
//     "a*: x; y* | b: | c: z"   source a selected with targets x and y (y selected), source b
//                               without targets, source c with target z.
//
// FillSyncList builds a window's lists from the form; DescribeSyncList gives the form back.
// SyncListProblem checks the rule of one target list per source and an empty element 0 when
// there are no sources.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "settings/SyncListWindow.h"

namespace quorvel::testing_notation {

inline std::vector<std::string> SplitOn(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + separator.size();
    }
}

// Removes a trailing "*" and tells whether there was one.
inline bool TakeMark(std::string& path) {
    if (path.empty() || path.back() != '*') return false;
    path.pop_back();
    return true;
}

// Fills an empty window (target list 0 alone) from the written form, then selects as marked.
// Selecting the source raises its Click, so the window's coupling runs as it would for the user.
inline void FillSyncList(SyncListWindow window, const std::string& notation) {
    if (notation.empty()) return;
    int selectedSource = -1;
    std::vector<int> selectedTargets;
    const std::vector<std::string> sources = SplitOn(notation, " | ");
    for (int i = 0; i < static_cast<int>(sources.size()); ++i) {
        std::vector<std::string> sourceAndTargets = SplitOn(sources[i], ": ");
        std::string source = sourceAndTargets[0];
        if (!source.empty() && source.back() == ':') source.pop_back();  // "b:" without targets
        if (TakeMark(source)) selectedSource = i;
        window.lstSourceFiles.addItem(source);
        ListBox& targets = window.lstTargetFiles.create(i);
        int selectedTarget = -1;
        if (sourceAndTargets.size() > 1 && !sourceAndTargets[1].empty()) {
            const std::vector<std::string> paths = SplitOn(sourceAndTargets[1], "; ");
            for (int t = 0; t < static_cast<int>(paths.size()); ++t) {
                std::string path = paths[t];
                if (TakeMark(path)) selectedTarget = t;
                targets.addItem(path);
            }
        }
        selectedTargets.push_back(selectedTarget);
    }
    if (selectedSource >= 0) window.lstSourceFiles.setSelectedIndex(selectedSource);
    for (int i = 0; i < static_cast<int>(selectedTargets.size()); ++i) {
        if (selectedTargets[i] >= 0) window.lstTargetFiles[i].setSelectedIndex(selectedTargets[i]);
    }
}

inline std::string DescribeList(const ListBox& list) {
    std::string text;
    for (int t = 0; t < list.count(); ++t) {
        if (t > 0) text += "; ";
        text += list.item(t);
        if (t == list.selectedIndex()) text += "*";
    }
    return text;
}

// The written form of a sync list given its source list and a look-up of its target lists
// (nullptr for a missing one, shown as "?").
inline std::string DescribeLists(const ListBox& sources,
                                 const std::function<const ListBox*(int)>& targetList) {
    std::string text;
    for (int i = 0; i < sources.count(); ++i) {
        if (i > 0) text += " | ";
        text += sources.item(i);
        if (i == sources.selectedIndex()) text += "*";
        text += ":";
        const ListBox* targets = targetList(i);
        if (targets == nullptr) {
            text += " ?";
            continue;
        }
        const std::string items = DescribeList(*targets);
        if (!items.empty()) text += " " + items;
    }
    return text;
}

inline std::string DescribeSyncList(SyncListWindow window) {
    return DescribeLists(window.lstSourceFiles, [&window](int i) -> const ListBox* {
        return window.lstTargetFiles.exists(i) ? &window.lstTargetFiles[i] : nullptr;
    });
}

// Empty when the window has exactly one target list per source (element 0 alone, and empty,
// when there are no sources); otherwise what is wrong.
inline std::string SyncListProblem(SyncListWindow window) {
    const int sources = window.lstSourceFiles.count();
    const int lists = sources == 0 ? 1 : sources;
    for (int i = 0; i < lists; ++i) {
        if (!window.lstTargetFiles.exists(i))
            return "target list " + std::to_string(i) + " missing";
    }
    if (window.lstTargetFiles.size() != lists) {
        return std::to_string(window.lstTargetFiles.size()) + " target lists for " +
               std::to_string(sources) + " sources";
    }
    if (sources == 0 && window.lstTargetFiles[0].count() != 0) return "target list 0 not empty";
    return "";
}

// The index of the one visible target list, -1 when none is visible, -2 when several are.
inline int ShownTargetList(const TargetListArray& lists) {
    int shown = -1;
    for (int i = 0; i < lists.size(); ++i) {
        if (!lists.exists(i) || !lists[i].isVisible()) continue;
        if (shown != -1) return -2;
        shown = i;
    }
    return shown;
}

}  // namespace quorvel::testing_notation
