// The Settings menu of the main window, and what the settings dialog asks of the window.
#include <memory>

#include "mainwindow/MainWindow.h"
#include "settings/Settings.h"
#include "settingsdialog/SettingsDialog.h"

namespace quorvel {

namespace {

// The dialog is dropped however the opening ends.
struct DropDialogOnExit {
    std::unique_ptr<SettingsDialog>& dialog;
    ~DropDialogOnExit() { dialog.reset(); }
};

// The dialog opens this far right of and below the main window's corner, in twips.
constexpr int kDialogOffset = 200;

}  // namespace

void MainWindow::mnuSetting_Click() {
    platform_.yield();

    // While a scheduler tick is in progress the first click only opens the gate.
    if (!SettingOK) {
        SettingOK = true;
        return;
    }

    DropDialogOnExit dropDialog{settingsDialog_};
    settingsDialog_ = std::make_unique<SettingsDialog>(*this, platform_, values_);
    settingsDialog_->Open(form_->left() + kDialogOffset, form_->top() + kDialogOffset);
}

void MainWindow::StopScheduleForSettings() {
    CmdExeFlag = ScheduleRunning();
    if (CmdExeFlag) CmdExe();
}

void MainWindow::ResumeScheduleAfterSettings() {
    if (CmdExeFlag) CmdExe();
}

void MainWindow::ReloadSyncList() {
    SyncListWindow list = syncList();
    const int lists = list.lstTargetFiles.size();
    for (int i = 1; i < lists; ++i) UnloadTargetList(list, i);
    list.lstSourceFiles.clear();
    list.lstTargetFiles[0].clear();

    ReadSettingFile(list, values_, platform_);
    if (list.lstSourceFiles.count() > 0) {
        list.lstSourceFiles.setSelectedIndex(0);
    } else {
        // No source, no selection to show a list: the empty element 0 is the one in view, also
        // when a run had hidden it.
        list.lstTargetFiles[0].setVisible(true);
    }
}

}  // namespace quorvel
