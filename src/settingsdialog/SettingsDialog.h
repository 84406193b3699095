// SettingsDialog: the modal settings dialog frmSetting, with its own copy of the sync list, the
// interval and start-up fields, the three buttons, the File menu with the file chooser, the two
// pop-up menus and the move buttons.
//
// MainWindow::mnuSetting_Click (settingsdialog/OpenSettings.cpp) creates one for each opening and
// drops it when the modal showing returns, so every opening starts from empty lists. The dialog
// owns its Form, and the Form its controls; the dialog reaches the main window only through its
// public members.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "settings/RunValues.h"
#include "settings/SyncListWindow.h"

namespace quorvel {

class MainWindow;

class SettingsDialog {
public:
    SettingsDialog(MainWindow& mainWindow, Platform& platform, RunValues& values);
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
    // Puts the keyboard focus on "OK", where the dialog opens.
    void focusFirst();

    // Writes the settings file from the dialog. Returns false (after its message box) when the
    // file could not be written; the old file is then left as it was and StartUpFlag unchanged.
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
    friend class MainWindow;
    void CreateControls();
    // Shows the File menu as a pop-up with the given items hidden, and shows them again after.
    void PopupFileMenu(std::initializer_list<int> hiddenItems);
    void RestoreWorkingDirectory();

    MainWindow& main_;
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
