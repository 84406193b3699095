// The opening of the settings dialog from the main window's Settings menu.
#include <charconv>
#include <exception>
#include <string>

#include "mainwindow/MainWindow.h"
#include "settings/Settings.h"
#include "settingsdialog/SettingsDialog.h"

namespace quorvel {

namespace {

// A real number as the dialog's fields show it: no blank before it, no fraction when it is whole,
// and at most 15 significant digits otherwise. Independent of the locale's decimal point.
std::string NumberText(double value) {
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return std::string(buffer, result.ptr);
}

// The dialog is dropped however the opening ends.
struct DropDialogOnExit {
    std::unique_ptr<SettingsDialog>& dialog;
    ~DropDialogOnExit() { dialog.reset(); }
};

}  // namespace

void MainWindow::mnuSetting_Click() {
    platform_.yield();

    // The gate: while a scheduler tick is in progress the first click only opens the gate.
    if (!SettingOK) {
        SettingOK = true;
        return;
    }

    DropDialogOnExit dropDialog{settingsDialog_};
    try {
        if (ScheduleRunning()) {
            CmdExeFlag = true;
            CmdExe();
        } else {
            CmdExeFlag = false;
        }

        settingsDialog_ = std::make_unique<SettingsDialog>(*this, platform_, values_);
        SettingsDialog& dialog = *settingsDialog_;
        dialog.form().move(form().left() + 200, form().top() + 200);

        ReadSettingFile(dialog.syncList(), values_, platform_);
        // Both fields come from the reading just made (when the file was missing, from the
        // values as they stood before the opening).
        dialog.txtStartUpTime().setText(std::to_string(values_.StartUpSeconds));
        dialog.txtIntervalTime().setText(NumberText(values_.IntervalSeconds / 60.0));

        if (dialog.lstSourceFiles().count() > 0) dialog.lstSourceFiles().setSelectedIndex(0);
        ListBox& firstTargets = dialog.lstTargetFiles()[0];
        if (firstTargets.count() > 0) firstTargets.setSelectedIndex(0);
        dialog.focusFirst();
    } catch (const std::exception&) {
        // A failed opening shows nothing; a schedule it stopped stays stopped.
        return;
    }

    settingsDialog_->form().showModal();
}

}  // namespace quorvel
