// The opening of the settings dialog: the schedule stopped, the dialog filled from the settings
// file and shown modally.
#include <charconv>
#include <string>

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

}  // namespace

void SettingsDialog::Open(int left, int top) {
    host_.StopScheduleForSettings();
    form_->move(left, top);

    ReadSettingFile(syncList(), values_, platform_);
    // Both fields come from the reading just made (when the file was missing, from the values as
    // they stood before the opening).
    txtStartUpTime_->setText(std::to_string(values_.StartUpSeconds));
    txtIntervalTime_->setText(NumberText(values_.IntervalSeconds / 60.0));

    if (lstSourceFiles_->count() > 0) lstSourceFiles_->setSelectedIndex(0);
    ListBox& firstTargets = (*lstTargetFiles_)[0];
    if (firstTargets.count() > 0) firstTargets.setSelectedIndex(0);
    form_->setFocus(cmdOK_);

    form_->showModal();
}

}  // namespace quorvel
