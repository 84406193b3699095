// MainWindow: the main window frmMain and everything that it owns — the load step, the coupling
// of the source list with the target lists, the About box, the scheduler tick and the banner,
// the one-shot runs, the synchronization run and the pair synchronization.
//
// The class is toolkit-neutral: it builds its form through the Platform and reacts to the events
// that the platform forwards. The run (sync/SyncRun.h) reaches it as a RunWindow, the settings
// dialog (settingsdialog/SettingsDialog.h) as a SettingsDialogHost. Its members are defined in:
//   mainwindow/MainWindow.cpp     construction of the form, Load, Start, coupling, About, ending,
//                                 the forced run and the thin members over sync/
//   mainwindow/Scheduler.cpp      the scheduler tick, CmdExe with cmdExecute, the banner tick
//   mainwindow/OneShot.cpp        the command-line and start-up checks, cmdCommandLine
//   mainwindow/SettingsMenu.cpp   the Settings menu and what the dialog asks of the window
// The window lives as long as the process; the Platform and RunValues outlive it.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "settings/RunValues.h"
#include "settings/SyncListWindow.h"
#include "settingsdialog/SettingsDialog.h"
#include "sync/SyncRun.h"

namespace quorvel {

class MainWindow : public RunWindow, public SettingsDialogHost {
public:
    MainWindow(Platform& platform, RunValues& values);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Creates the form with its controls (timers disabled) and runs the load step. Shows nothing.
    void Load();
    // Shows the window and enables both timers. Called once, after Load(), so that no tick runs
    // inside the load step's message box.
    void Start();

    // --- State flags; the settings dialog changes them only through SettingsDialogHost ---
    bool CmdExeFlag = false;   // the schedule was running when the settings dialog opened
    bool SettingOK = false;    // no scheduler tick is in progress: the dialog may open
    bool StartUpFlag = false;  // a start-up run is pending

    // Switches the schedule between running ("停止") and stopped ("開始").
    void CmdExe();
    // Handles a command-line text (upper-cases the caller's text). When it holds "/S" with a
    // usable number (or is "/S" alone), performs a one-shot run and ends the process.
    void cmdCommandLine(std::string& strLine);
    // Synchronizes one pair through the replication engine (SynchronizePair, sync/PairSync.h).
    bool SynchronizeDBs(const std::string& strDBName, const std::string& strSyncTargetDB);

    // --- The form and its controls, valid after Load() ---
    Form& form() { return *form_; }
    ListBox& lstSourceFiles() { return *lstSourceFiles_; }
    TargetListArray& lstTargetFiles() { return *lstTargetFiles_; }
    SyncListWindow syncList() override {
        return SyncListWindow{*lstSourceFiles_, *lstTargetFiles_};
    }
    Label& lblTime() { return *lblTime_; }
    Label& lblMessage() { return *lblMessage_; }
    TextBox& txtState() { return *txtState_; }
    Button& cmdExecute() { return *cmdExecute_; }
    Button& cmdForcedExecute() { return *cmdForcedExecute_; }
    Timer& tmrInterval() { return *tmrInterval_; }
    Timer& Timer1() { return *Timer1_; }
    Platform& platform() { return platform_; }
    RunValues& values() { return values_; }

    // The exit status of a one-shot run: 0 when the last run found the settings file and every
    // pair's second synchronization succeeded, 1 otherwise.
    int lastRunExitStatus() const { return lastRunOk_ ? 0 : 1; }

    // --- Event handlers, attached to the controls by Load() ---
    void Form_Unload();
    void lstSourceFiles_Click();
    void mnuFileItem_Click(int Index);
    void mnuHelpItem_Click(int Index);
    void mnuSetting_Click();
    void cmdExecute_Click();
    void cmdForcedExecute_Click();
    void tmrInterval_Timer();
    void Timer1_Timer();

    // The captions of cmdExecute that tell the state of the schedule.
    static constexpr const char* kRunningCaption = "停止";
    static constexpr const char* kStoppedCaption = "開始";
    bool ScheduleRunning() const;

    // RunWindow
    TextBox& statusArea() override { return *txtState_; }
    Label& banner() override { return *lblMessage_; }
    void setInputEnabled(bool enabled) override { form_->setEnabled(enabled); }

    // SettingsDialogHost
    void StopScheduleForSettings() override;
    void ResumeScheduleAfterSettings() override;
    void CancelStartUpRun() override { StartUpFlag = false; }
    void ReloadSyncList() override;

private:
    void CreateControls();
    void Form_Load();
    // Centres the outer window on the screen, the remainder dropped toward zero.
    void CentreOnScreen();
    // The checks at the head of the scheduler tick (mainwindow/OneShot.cpp): each ends the
    // process after a one-shot run or changes nothing.
    void CommandLineStep();
    void StartUpStep();
    // One synchronization run (SyncRun) over this window; sets the last run's outcome.
    void SynchronizeAll();

    Platform& platform_;
    RunValues& values_;
    std::unique_ptr<Form> form_;
    ListBox* lstSourceFiles_ = nullptr;
    std::unique_ptr<TargetListArray> lstTargetFiles_;
    Label* lblTime_ = nullptr;
    Label* lblMessage_ = nullptr;
    TextBox* txtState_ = nullptr;
    Button* cmdExecute_ = nullptr;
    Button* cmdForcedExecute_ = nullptr;
    Timer* tmrInterval_ = nullptr;
    Timer* Timer1_ = nullptr;
    Menu* mnuFile_ = nullptr;
    Menu* mnuSetting_ = nullptr;
    Menu* mnuHelp_ = nullptr;

    // Set by each run that reaches its end.
    bool lastRunOk_ = false;
    // The open settings dialog, while mnuSetting_Click shows it.
    std::unique_ptr<SettingsDialog> settingsDialog_;
};

}  // namespace quorvel
