// The main window frmMain: its form and controls, the load step, the coupling of the source list
// with the target lists, the About box and ending the process.
#include "mainwindow/MainWindow.h"

#include <cstdint>
#include <memory>
#include <string>

#include "settings/Settings.h"
#include "sync/PairSync.h"

namespace quorvel {

namespace {

constexpr const char* kFontFamily = "ＭＳ ゴシック";
constexpr const char* kCopyrightNotice = "Copyright (C) 2026 The Quorvel Authors";
constexpr int kClientWidth = 7440;
constexpr int kClientHeight = 6285;
constexpr int kTimerIntervalMs = 1000;

// The Index of the File menu's "終了" and of the Help menu's "ﾊﾞｰｼﾞｮﾝ情報".
constexpr int kExitItemIndex = 99;
constexpr int kAboutItemIndex = 1;

// Centres a length on the screen: the difference halved, the remainder dropped toward zero.
int CentredEdge(int screenLength, int windowLength) {
    return static_cast<int>((static_cast<std::int64_t>(screenLength) - windowLength) / 2);
}

}  // namespace

MainWindow::MainWindow(Platform& platform, RunValues& values)
    : platform_(platform), values_(values) {}

MainWindow::~MainWindow() = default;

void MainWindow::Load() {
    CreateControls();
    Form_Load();
}

void MainWindow::Start() {
    form_->show();
    // Some toolkits hand the focus only to a shown window; set it again now.
    form_->setFocus(txtState_);
    // The banner's timer starts first, so that when both fall due together the banner's tick is
    // the outer one and the countdown moves every second (docs/architecture.md).
    Timer1_->setEnabled(true);
    tmrInterval_->setEnabled(true);
}

void MainWindow::CreateControls() {
    form_ = platform_.createForm("frmMain", FormStyle::kSizable);
    Form& form = *form_;
    form.setClientSize(kClientWidth, kClientHeight);
    form.setFont(Font{kFontFamily, 9, false, 128});
    form.setIconFromResources();
    form.setCloseRequestHandler([this] { Form_Unload(); });

    form.addLabel("Label1", -1, Rect{120, 0, 1575, 255}, "次の同期開始まで");
    lblTime_ = form.addLabel("lblTime", -1, Rect{1800, 0, 1215, 375}, "0分");
    cmdForcedExecute_ =
        form.addButton("cmdForcedExecute", -1, Rect{4800, 0, 1095, 375}, "強制実行", 11);
    cmdExecute_ = form.addButton("cmdExecute", -1, Rect{6000, 0, 1215, 375}, kRunningCaption, 6);
    form.addLabel("Label3", -1, Rect{120, 360, 1695, 255}, "同期の実行状況");

    lblMessage_ = form.addLabel("lblMessage", -1, Rect{1560, 360, 3855, 375}, "");
    lblMessage_->setFont(Font{kFontFamily, 12, true, 128});
    lblMessage_->setTextColor(0x0000FF);
    lblMessage_->setVisible(false);

    txtState_ = form.addTextBox("txtState", -1, Rect{120, 720, 7215, 2895}, true, 2);

    Label* label2 = form.addLabel("Label2", -1, Rect{120, 3720, 3375, 255}, "ソースDB一覧");
    label2->setAlignment(Alignment::kCenter);
    lstSourceFiles_ = form.addListBox("lstSourceFiles", -1, Rect{120, 4080, 3375, 2040}, 7);

    Label* label4 = form.addLabel("Label4", -1, Rect{3600, 3720, 3735, 255}, "ターゲットDB一覧");
    label4->setAlignment(Alignment::kCenter);
    constexpr int kTargetListTabIndex = 8;
    ListBox* targetList0 =
        form.addListBox("lstTargetFiles", 0, Rect{3600, 4080, 3735, 2040}, kTargetListTabIndex);
    lstTargetFiles_ = std::make_unique<TargetListArray>(form, *targetList0, kTargetListTabIndex);

    cmdExecute_->setClickHandler([this] { cmdExecute_Click(); });
    cmdForcedExecute_->setClickHandler([this] { cmdForcedExecute_Click(); });
    lstSourceFiles_->setClickHandler([this] { lstSourceFiles_Click(); });

    mnuFile_ = form.addMenu("mnuFile", "ﾌｧｲﾙ");
    mnuFile_->addItem("mnuFileItem", kExitItemIndex, "終了")->setClickHandler([this] {
        mnuFileItem_Click(kExitItemIndex);
    });
    mnuSetting_ = form.addMenu("mnuSetting", "設定");
    mnuSetting_->setClickHandler([this] { mnuSetting_Click(); });
    mnuHelp_ = form.addMenu("mnuHelp", "ﾍﾙﾌﾟ");
    mnuHelp_->addItem("mnuHelpItem", kAboutItemIndex, "ﾊﾞｰｼﾞｮﾝ情報")->setClickHandler([this] {
        mnuHelpItem_Click(kAboutItemIndex);
    });

    // Both timers wait for Start(), so that no tick runs inside the load step's message box.
    tmrInterval_ = form.addTimer("tmrInterval", kTimerIntervalMs);
    tmrInterval_->setEnabled(false);
    tmrInterval_->setTickHandler([this] { tmrInterval_Timer(); });
    Timer1_ = form.addTimer("Timer1", kTimerIntervalMs);
    Timer1_->setEnabled(false);
    Timer1_->setTickHandler([this] { Timer1_Timer(); });

    form.setFocus(txtState_);
}

void MainWindow::Form_Load() {
    FileSystem& fs = platform_.fileSystem();
    values_.WorkDir = fs.currentDirectory();
    SettingOK = false;
    values_.SettingFileFound = true;

    CentreOnScreen();
    // Before the first showing the window system may not know the frame (a window manager adds
    // it when it frames the window); once it tells the outer size, the window is centred anew,
    // that once: later changes are the user's.
    form_->setOuterSizeChangedHandler([this] {
        form_->setOuterSizeChangedHandler(nullptr);
        CentreOnScreen();
    });

    if (values_.WorkDir.empty()) values_.WorkDir = platform_.programDirectory();
    // Formed before the settings reading takes a trailing separator off WorkDir: at the root
    // this gives two separators in a row, which the file system takes as one.
    values_.LogFilePath = values_.WorkDir + platform_.pathSeparator() + kLogFileName;
    // Every process begins without a run log. One that cannot be deleted stays; the first run
    // then appends to it.
    if (fs.exists(values_.LogFilePath)) (void)fs.remove(values_.LogFilePath);

    ReadSettingFile(syncList(), values_, platform_);

    form_->setCaption(platform_.applicationTitle() + " - " + values_.WorkDir);
    StartUpFlag = values_.StartUpSeconds > 5;
}

void MainWindow::CentreOnScreen() {
    form_->move(CentredEdge(platform_.screenWidthTwips(), form_->outerWidth()),
                CentredEdge(platform_.screenHeightTwips(), form_->outerHeight()));
}

bool MainWindow::ScheduleRunning() const { return cmdExecute_->caption() == kRunningCaption; }

void MainWindow::Form_Unload() { platform_.endProcess(0); }

void MainWindow::lstSourceFiles_Click() { ApplyCoupling(syncList()); }

void MainWindow::mnuFileItem_Click(int /*Index*/) { platform_.endProcess(0); }

void MainWindow::mnuHelpItem_Click(int Index) {
    if (Index != kAboutItemIndex) return;
    platform_.messageBox(platform_.applicationTitle() + kCrLf + kCopyrightNotice, "");
}

void MainWindow::SynchronizeAll() {
    lastRunOk_ = false;
    lastRunOk_ = SyncRun(*this, platform_, values_).Run();
}

bool MainWindow::SynchronizeDBs(const std::string& strDBName, const std::string& strSyncTargetDB) {
    return SynchronizePair(platform_.replicationEngine(), strDBName, strSyncTargetDB);
}

void MainWindow::cmdForcedExecute_Click() {
    // No scheduler tick may start a second run inside this one; the schedule's state and
    // LastSyncTime are left as they were.
    tmrInterval_->setEnabled(false);
    SynchronizeAll();
    tmrInterval_->setEnabled(true);
}

}  // namespace quorvel
