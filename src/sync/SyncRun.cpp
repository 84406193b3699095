// The synchronization run: every sync pair of the main window's lists, twice, with the outcome of
// the second exchange in the run log and in the status area; and the forced-run button.
//
// The run yields to the event queue only before each change of a target list's visibility and
// after each pair synchronization. The main window is disabled for the whole run, so no button or
// menu of it can start anything meanwhile. The lists are read anew after every yield, so that a
// list replaced meanwhile is never read past its end.
#include <cstdint>
#include <string>

#include "mainwindow/MainWindow.h"
#include "settings/Settings.h"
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

// The length of UTF-8 text in UTF-16 code units, as the text box counts it: a character beyond
// the Basic Multilingual Plane takes two units, every other character one, and each byte of a
// malformed sequence one (the replacement character a toolkit shows for it).
std::int64_t Utf16Length(const std::string& text) {
    std::int64_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        }
        bool wellFormed = length == 1 ? lead < 0x80 : i + length <= text.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            wellFormed = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (!wellFormed) {
            units += 1;
            i += 1;
            continue;
        }
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

int CaretPosition(std::int64_t units) {
    return units > INT32_MAX ? INT32_MAX : static_cast<int>(units);
}

// Disables the form for the life of the scope and enables it again on every way out.
class DisabledFormScope {
public:
    explicit DisabledFormScope(Form& form) : form_(form) { form_.setEnabled(false); }
    ~DisabledFormScope() { form_.setEnabled(true); }
    DisabledFormScope(const DisabledFormScope&) = delete;
    DisabledFormScope& operator=(const DisabledFormScope&) = delete;

private:
    Form& form_;
};

}  // namespace

void MainWindow::AddStateLine(const std::string& line) {
    const std::string text = txtState_->text() + line;
    txtState_->setText(text);
    txtState_->setCaretPosition(CaretPosition(Utf16Length(text)));
}

void MainWindow::SynchronizeAll() {
    const std::string& crLf = values_.CrLf;
    lastRunOk_ = false;

    // No input reaches the window until the run is over, whichever way it ends.
    DisabledFormScope disabled(*form_);

    // A run without a settings file changes nothing but the flag the banner reads. One that
    // cannot be read (a folder in its place, no permission) counts as missing, as at loading.
    if (!SettingFileReadable(values_, platform_)) {
        values_.SettingFileFound = false;
        return;
    }
    // The file is there (again): the banner must not go on saying it is missing.
    values_.SettingFileFound = true;

    // The banner stays hidden for the run.
    lblMessage_->setVisible(false);

    // A log that can't be kept on safely takes no line of this run; the user
    // hears of it once, in the status area, and the pairs are synchronized all the same.
    RunLog log(platform_.fileSystem(), values_.LogFilePath,
               [this, &crLf] { AddStateLine(kLogFailureLine + crLf); });
    log.Open();

    const std::string startLine =
        kStartLinePrefix + platform_.currentDateText() + " " + platform_.currentTimeText() + crLf;
    AddStateLine(startLine);
    log.Write(startLine);

    bool allSucceeded = true;
    const int sourceCount = lstSourceFiles_->count();
    for (int i = 0; i < sourceCount && i < lstSourceFiles_->count(); ++i) {
        const std::string sourcePath = lstSourceFiles_->item(i);
        const std::string sourceLine = sourcePath + kSourceLineSuffix + crLf;
        log.Write(sourceLine);
        if (Utf16Length(txtState_->text()) > kStatusAreaLimit) {
            txtState_->setText("");
            txtState_->setCaretPosition(0);
        }
        AddStateLine(sourceLine);

        // Raises the source list's Click, and with it the coupling.
        lstSourceFiles_->setSelectedIndex(i);
        // The visibility is set here in any case: the selection may not have changed.
        for (int j = 0; j < sourceCount; ++j) {
            platform_.yield();
            if (lstTargetFiles_->exists(j)) (*lstTargetFiles_)[j].setVisible(j == i);
        }

        // Two passes over the targets; only the second one's outcome is recorded.
        for (int pass = 1; pass <= 2; ++pass) {
            if (!lstTargetFiles_->exists(i)) break;
            const int targetCount = (*lstTargetFiles_)[i].count();
            for (int k = 0; k < targetCount; ++k) {
                if (!lstTargetFiles_->exists(i)) break;
                ListBox& targets = (*lstTargetFiles_)[i];
                if (k >= targets.count()) break;
                targets.setSelectedIndex(k);
                const std::string targetPath = targets.item(k);
                const bool succeeded = SynchronizeDBs(sourcePath, targetPath);
                platform_.yield();
                if (pass == 2) {
                    if (!succeeded) allSucceeded = false;
                    const std::string resultLine =
                        targetPath + (succeeded ? kSuccessSuffix : kErrorSuffix) + crLf;
                    log.Write(resultLine);
                    AddStateLine(resultLine);
                }
            }
        }
    }

    // The closing empty line ends the block; the window is enabled again at the scope's end.
    AddStateLine(crLf);
    log.Write(crLf);
    log.Close();
    lastRunOk_ = allSucceeded;
}

void MainWindow::cmdForcedExecute_Click() {
    // No scheduler tick may start a second run inside this one; the schedule's state and
    // LastSyncTime are left as they were.
    tmrInterval_->setEnabled(false);
    SynchronizeAll();
    tmrInterval_->setEnabled(true);
}

}  // namespace quorvel
