// The run's lines, the status area's limit and the order of yields; see SyncRun.h.
#include "sync/SyncRun.h"

#include <cstdint>
#include <string>

#include "platform/Utf16.h"
#include "settings/Settings.h"
#include "sync/PairSync.h"
#include "sync/RunLog.h"

namespace quorvel {

namespace {

constexpr const char* kStartLinePrefix = "同期開始時間：";
constexpr const char* kSourceLineSuffix = " の同期の開始";
constexpr const char* kSuccessSuffix = "の同期は正常に実行されました。";
constexpr const char* kErrorSuffix = "の同期にエラーがありました。";
constexpr const char* kLogFailureLine = "LogFile.txt（ログファイル）に書き込めませんでした";

// Before a source line, a status area longer than this (in UTF-16 code units) is emptied.
constexpr std::int64_t kStatusAreaLimit = 15 * 1024;

int CaretPosition(std::int64_t units) {
    return units > INT32_MAX ? INT32_MAX : static_cast<int>(units);
}

// Takes the window's input away for the life of the scope and gives it back on every way out.
class NoInputScope {
public:
    explicit NoInputScope(RunWindow& window) : window_(window) { window_.setInputEnabled(false); }
    ~NoInputScope() { window_.setInputEnabled(true); }
    NoInputScope(const NoInputScope&) = delete;
    NoInputScope& operator=(const NoInputScope&) = delete;

private:
    RunWindow& window_;
};

}  // namespace

SyncRun::SyncRun(RunWindow& window, Platform& platform, RunValues& values)
    : window_(window), platform_(platform), values_(values) {}

void SyncRun::AddStatusLine(TextBox& statusArea, const std::string& line) {
    const std::string text = statusArea.text() + line;
    statusArea.setText(text);
    statusArea.setCaretPosition(CaretPosition(Utf16Length(text)));
}

bool SyncRun::Run() {
    const std::string crLf = kCrLf;

    // No input reaches the window until the run is over, whichever way it ends.
    NoInputScope noInput(window_);

    // A run without a settings file changes nothing but the flag the banner reads. One that
    // cannot be read (a folder in its place, no permission) counts as missing, as at loading.
    if (!SettingFileReadable(values_, platform_)) {
        values_.SettingFileFound = false;
        return false;
    }
    // The file is there (again): the banner must not go on saying it is missing.
    values_.SettingFileFound = true;

    // The banner stays hidden for the run.
    window_.banner().setVisible(false);

    // A log that can't be kept on safely takes no line of this run; the user
    // hears of it once, in the status area, and the pairs are synchronized all the same.
    TextBox& status = window_.statusArea();
    const auto addStatusLine = [&status](const std::string& line) { AddStatusLine(status, line); };
    RunLog log(platform_.fileSystem(), values_.LogFilePath,
               [&addStatusLine, &crLf] { addStatusLine(kLogFailureLine + crLf); });
    log.Open();

    const std::string startLine =
        kStartLinePrefix + platform_.currentDateText() + " " + platform_.currentTimeText() + crLf;
    addStatusLine(startLine);
    log.Write(startLine);

    ListBox& sources = window_.syncList().lstSourceFiles;
    TargetListArray& targetLists = window_.syncList().lstTargetFiles;
    bool allSucceeded = true;
    const int sourceCount = sources.count();
    for (int i = 0; i < sourceCount && i < sources.count(); ++i) {
        const std::string sourcePath = sources.item(i);
        const std::string sourceLine = sourcePath + kSourceLineSuffix + crLf;
        log.Write(sourceLine);
        if (Utf16Length(status.text()) > kStatusAreaLimit) {
            status.setText("");
            status.setCaretPosition(0);
        }
        addStatusLine(sourceLine);

        // Raises the source list's Click, and with it the coupling.
        sources.setSelectedIndex(i);
        // The visibility is set here in any case: the selection may not have changed.
        for (int j = 0; j < sourceCount; ++j) {
            platform_.yield();
            if (targetLists.exists(j)) targetLists[j].setVisible(j == i);
        }

        // Two passes over the targets; only the second one's outcome is recorded.
        for (int pass = 1; pass <= 2; ++pass) {
            if (!targetLists.exists(i)) break;
            const int targetCount = targetLists[i].count();
            for (int k = 0; k < targetCount; ++k) {
                if (!targetLists.exists(i)) break;
                ListBox& targets = targetLists[i];
                if (k >= targets.count()) break;
                targets.setSelectedIndex(k);
                const std::string targetPath = targets.item(k);
                const bool succeeded =
                    SynchronizePair(platform_.replicationEngine(), sourcePath, targetPath);
                platform_.yield();
                if (pass == 2) {
                    if (!succeeded) allSucceeded = false;
                    const std::string resultLine =
                        targetPath + (succeeded ? kSuccessSuffix : kErrorSuffix) + crLf;
                    log.Write(resultLine);
                    addStatusLine(resultLine);
                }
            }
        }
    }

    // The closing empty line ends the block; the window takes input again at the scope's end.
    addStatusLine(crLf);
    log.Write(crLf);
    log.Close();
    return allSucceeded;
}

}  // namespace quorvel
