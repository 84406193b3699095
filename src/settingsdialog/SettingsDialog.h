// SettingsDialog: the modal settings dialog frmSetting, with its own copy of the sync list, the
// interval and start-up fields, the three buttons, the File menu with the file chooser, the two
// pop-up menus and the move buttons.
//
// The main window's Settings menu creates one for each opening and drops it when Open() returns,
// so every opening starts from empty lists. The dialog owns its Form, and the Form its controls;
// it reaches the main window only through SettingsDialogHost.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "settings/RunValues.h"
#include "settings/SyncListWindow.h"

namespace quorvel {

// What the dialog asks of the window that opens it.
class SettingsDialogHost {
public:
    virtual ~SettingsDialogHost() = default;
    // Stops a running schedule for the time the dialog is open, remembering that it ran.
    virtual void StopScheduleForSettings() = 0;
    // Starts the schedule again when StopScheduleForSettings stopped it.
    virtual void ResumeScheduleAfterSettings() = 0;
    // The settings were saved: a pending start-up run is not made.
    virtual void CancelStartUpRun() = 0;
    // Empties the window's sync list and reads it anew from the settings file.
    virtual void ReloadSyncList() = 0;
};

class SettingsDialog {
public:
    SettingsDialog(SettingsDialogHost& host, Platform& platform, RunValues& values);
    ~SettingsDialog();
    SettingsDialog(const SettingsDialog&) = delete;
    SettingsDialog& operator=(const SettingsDialog&) = delete;

    Form& form() { return *form_; }
    ListBox& lstSourceFiles() { return *lstSourceFiles_; }
    TargetListArray& lstTargetFiles() { return *lstTargetFiles_; }
    ListBox& lstSort() { return *lstSort_; }
    TextBox& txtIntervalTime() { return *txtIntervalTime_; }
    TextBox& txtStartUpTime() { return *txtStartUpTime_; }
    SyncListWindow syncList() { return SyncListWindow{*lstSourceFiles_, *lstTargetFiles_}; }
    // Stops the host's schedule, fills the dialog from the settings file (the interval and
    // start-up fields from the values it leaves, which are the old ones when the file is
    // missing), places the dialog at (left, top) and shows it modally. Returns when it closed.
    void Open(int left, int top);

    // Writes the settings file from the dialog. Returns false (after its message box) when the
    // file could not be written; the old file is then left as it was and a pending start-up run
    // stays pending.
    bool WriteSettingFile();
    // "更新": writes the settings file and reloads the main window's sync list from it. Returns
    // false, changing nothing else, when the file could not be written.
    bool Update();
    // "閉じる": restarts the schedule when the opening stopped it, then closes the dialog.
    void Close();

    // Event handlers.
    void cmdForm_Click(int Index);
    void mnuFileItem_Click(int Index);
    void lstSourceFiles_Click();
    void lstSourceFiles_MouseDown(int Button);
    void lstTargetFiles_MouseDown(int Index, int Button);
    void cmdSrcSort_Click(int Index);
    void cmdTgtSort_Click(int Index);

private:
    void CreateControls();
    // Shows the File menu as a pop-up with the given items hidden, and shows them again after.
    void PopupFileMenu(std::initializer_list<int> hiddenItems);
    void RestoreWorkingDirectory();

    SettingsDialogHost& host_;
    Platform& platform_;
    RunValues& values_;
    std::unique_ptr<Form> form_;
    ListBox* lstSourceFiles_ = nullptr;
    std::unique_ptr<TargetListArray> lstTargetFiles_;
    ListBox* lstSort_ = nullptr;
    TextBox* txtIntervalTime_ = nullptr;
    TextBox* txtStartUpTime_ = nullptr;
    Button* cmdOK_ = nullptr;
    Menu* mnuFile_ = nullptr;
    std::map<int, MenuItem*> mnuFileItem_;
};

// The sync list editing operations, on any window's sync list. lstSort is the scratch list
// through which two target lists exchange their items.
void AddSourceFile(SyncListWindow window, int position, const std::string& path);
void RemoveSourceFile(SyncListWindow window, int position);
void AddTargetFile(SyncListWindow window, const std::string& path);
void RemoveTargetFile(SyncListWindow window, int position);
// Index 0 moves the selected source (or target) one place up, 1 one place down.
void MoveSource(SyncListWindow window, ListBox& lstSort, int Index);
void MoveTarget(SyncListWindow window, int Index);
// Destroys target list index of the window; nothing happens for element 0 or a missing one.
void UnloadTargetList(SyncListWindow window, int index);

}  // namespace quorvel
