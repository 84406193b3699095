// SyncRunFixture: the main window loaded on the simulated platform from a sync list, with the
// scripted engine, and the texts a run writes, for the tests of the synchronization run.
//
// The clock stands at 10:00:00 and the date text is "2026/12/20" until a test moves them, so a
// run's start line is StartLine() unless an exchange time was scripted before it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Utf16.h"
#include "support/MainWindowFixture.h"
#include "support/ScriptedEngine.h"

namespace quorvel {

struct Source {
    std::string path;
    std::vector<std::string> targets;
};
using SyncList = std::vector<Source>;

// The settings file that holds list.
inline std::string SettingsFor(const SyncList& list) {
    std::string text = "IntervalTime=5\r\nStartUpTime=0\r\n";
    for (const Source& source : list) {
        text += "SourceFile=" + source.path + "\r\n";
        for (const std::string& target : source.targets) text += "TargetFile=" + target + "\r\n";
    }
    return text;
}

// --- The lines of a run, as the run log and the status area hold them ---

inline std::string StartLine(const std::string& time = "10:00:00") {
    return "同期開始時間：2026/12/20 " + time + "\r\n";
}
inline std::string SourceLine(const std::string& path) { return path + " の同期の開始\r\n"; }
inline std::string OkLine(const std::string& target) {
    return target + "の同期は正常に実行されました。\r\n";
}
inline std::string ErrorLine(const std::string& target) {
    return target + "の同期にエラーがありました。\r\n";
}
inline std::string LogFailureLine() {
    return "LogFile.txt（ログファイル）に書き込めませんでした\r\n";
}
// One run's block: the start line, the given lines, the closing empty line.
inline std::string Block(const std::vector<std::string>& lines,
                         const std::string& time = "10:00:00") {
    std::string block = StartLine(time);
    for (const std::string& line : lines) block += line;
    return block + "\r\n";
}

class SyncRunFixture : public MainWindowFixture {
protected:
    ScriptedEngine engine{sim};

    // Writes the settings file for list and loads the main window from it (not started: the
    // timers stay off, so only the run's own yields run anything).
    MainWindow& LoadSyncList(const SyncList& list) {
        WriteSettingFile(SettingsFor(list));
        return LoadMainWindow();
    }

    // A run as the forced-run button starts it.
    void Run() { window().cmdForcedExecute_Click(); }

    std::optional<std::string> Log() const { return ReadWorkFile(kLogFileName); }
    std::string Status() { return window().txtState().text(); }

    // The caret must stand at the end of the status area after every addition.
    void ExpectCaretAtEnd() {
        EXPECT_EQ(window().txtState().caretPosition(), Utf16Length(Status()));
    }
};

}  // namespace quorvel
