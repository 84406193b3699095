// The settings dialog frmSetting: its controls, its buttons, the File menu with the file chooser,
// the two pop-up menus, the move buttons and the writing of the settings file.
#include "settingsdialog/SettingsDialog.h"

#include <string>
#include <utility>

#include "settings/Settings.h"

namespace quorvel {

namespace {

constexpr int kClientWidth = 6675;
constexpr int kClientHeight = 5565;

// Indexes of mnuFileItem.
constexpr int kAddSource = 0;
constexpr int kRemoveSource = 1;
constexpr int kSeparator1 = 9;
constexpr int kAddTarget = 10;
constexpr int kRemoveTarget = 11;
constexpr int kSeparator2 = 90;
constexpr int kQuit = 99;

// Indexes of cmdForm.
constexpr int kOK = 0;
constexpr int kUpdate = 1;
constexpr int kClose = 2;

// The chooser's filters. "*.MDB" alone comes first, as it always has; on Linux a replica is an
// SQLite file, mostly named .db or .sqlite, which that filter hides, so the second shows those
// (and .MDB), and the third every file. The chooser matches without regard to letter case.
constexpr const char* kChooserFilter =
    "MDBﾌｧｲﾙのみ表示します。(*.MDB)| *.MDB"
    "|SQLiteﾌｧｲﾙを表示します。(*.db *.sqlite *.sqlite3 *.MDB)|*.db;*.sqlite;*.sqlite3;*.MDB"
    "|すべてのﾌｧｲﾙを表示します。(*)|*";

}  // namespace

// Builds every control before returning, so the accessors can dereference their pointers from then
// on, even before Open() fills anything.
SettingsDialog::SettingsDialog(SettingsDialogHost& host, Platform& platform, RunValues& values)
    : host_(host), platform_(platform), values_(values) {
    CreateControls();
}

// Members are destroyed in reverse order of declaration, so the target list array goes before
// form_, which it refers to and whose list boxes it points at.
SettingsDialog::~SettingsDialog() = default;

// Makes all controls first and attaches handlers last. The handlers capture this, so the dialog
// has to stay at one address for as long as its form can raise events.
void SettingsDialog::CreateControls() {
    form_ = platform_.createForm("frmSetting", FormStyle::kFixedDialog);
    Form& form = *form_;
    form.setCaption("設定画面");
    form.setClientSize(kClientWidth, kClientHeight);
    form.setFont(Font{"ＭＳ ゴシック", 9, false, 128});
    form.setIconFromResources();

    // Created top to bottom, as the dialog reads; the tab indexes order the focus, and labels
    // take none.
    form.addLabel("Label5", -1, Rect{120, 120, 1815, 255}, "スタートアップ時間");
    txtStartUpTime_ = form.addTextBox("txtStartUpTime", -1, Rect{1800, 120, 855, 270}, false, 15);
    form.addLabel("lblStartUpTime", -1, Rect{2760, 120, 375, 255}, "秒");
    form.addLabel("Label1", -1, Rect{120, 480, 1815, 375}, "同期の実行間隔");
    txtIntervalTime_ = form.addTextBox("txtIntervalTime", -1, Rect{1800, 480, 855, 270}, false, 5);
    form.addLabel("Label2", -1, Rect{2760, 480, 375, 375}, "分");
    form.addLabel("Label3", -1, Rect{120, 840, 2535, 255}, "ソースDB一覧");
    lstSourceFiles_ = form.addListBox("lstSourceFiles", -1, Rect{120, 1080, 5895, 1140}, 7);
    Button* srcUp = form.addButton("cmdSrcSort", 0, Rect{6120, 1080, 375, 615}, "↑", 8);
    Button* srcDown = form.addButton("cmdSrcSort", 1, Rect{6120, 1680, 375, 615}, "↓", 9);
    form.addLabel("Label4", -1, Rect{120, 2280, 2055, 255}, "ターゲットDB一覧");
    ListBox* target0 = form.addListBox("lstTargetFiles", 0, Rect{120, 2640, 5895, 2040}, 6);
    // Gets the same tab index as element 0, so lists created later take the same place in the
    // focus order.
    lstTargetFiles_ = std::make_unique<TargetListArray>(form, *target0, 6);
    Button* tgtUp = form.addButton("cmdTgtSort", 0, Rect{6120, 2640, 375, 975}, "↑", 10);
    Button* tgtDown = form.addButton("cmdTgtSort", 1, Rect{6120, 3720, 375, 975}, "↓", 11);
    lstSort_ = form.addListBox("lstSort", -1, Rect{1680, 3120, 1935, 1320}, 12);
    // Its rectangle lies inside that of the target lists, so showing it would cover part of them.
    lstSort_->setVisible(false);
    // The tab indexes 1, 3 and 2 make the focus go from OK to 閉じる and then to 更新, unlike the left
    // to right order on screen.
    cmdOK_ = form.addButton("cmdForm", kOK, Rect{480, 4800, 1575, 615}, "OK", 1);
    Button* update = form.addButton("cmdForm", kUpdate, Rect{2400, 4800, 1455, 615}, "更新", 3);
    Button* close = form.addButton("cmdForm", kClose, Rect{4200, 4800, 1575, 615}, "閉じる", 2);

    mnuFile_ = form.addMenu("mnuFile", "ﾌｧｲﾙ");
    const std::pair<int, const char*> items[] = {
        {kAddSource, "ｿｰｽDBの追加"},
        {kRemoveSource, "ｿｰｽDBの削除"},
        {kSeparator1, "-"},
        {kAddTarget, "ﾀｰｹﾞｯﾄDBの追加"},
        {kRemoveTarget, "ﾀｰｹﾞｯﾄDBの削除"},
        {kSeparator2, "-"},
        {kQuit, "終了"},
    };
    for (const auto& [index, caption] : items) {
        MenuItem* item = mnuFile_->addItem("mnuFileItem", index, caption);
        // The init-capture copies the number into the handler, which outlives the loop; C++17 does
        // not let a lambda capture a structured binding by its plain name.
        item->setClickHandler([this, index = index] { mnuFileItem_Click(index); });
        mnuFileItem_[index] = item;
    }

    srcUp->setClickHandler([this] { cmdSrcSort_Click(0); });
    srcDown->setClickHandler([this] { cmdSrcSort_Click(1); });
    tgtUp->setClickHandler([this] { cmdTgtSort_Click(0); });
    tgtDown->setClickHandler([this] { cmdTgtSort_Click(1); });
    cmdOK_->setClickHandler([this] { cmdForm_Click(kOK); });
    update->setClickHandler([this] { cmdForm_Click(kUpdate); });
    close->setClickHandler([this] { cmdForm_Click(kClose); });

    lstSourceFiles_->setClickHandler([this] { lstSourceFiles_Click(); });
    lstSourceFiles_->setMouseDownHandler([this](int button) { lstSourceFiles_MouseDown(button); });
    auto attachTargetList = [this](ListBox& list) {
        list.setMouseDownHandler(
            [this, index = list.index()](int button) { lstTargetFiles_MouseDown(index, button); });
    };
    // Element 0 exists before the created handler is set, so it is attached by hand; later
    // elements get the same handler from create().
    attachTargetList(*target0);
    lstTargetFiles_->setCreatedHandler(attachTargetList);

    // The close box closes the dialog and leaves the schedule as the opening left it.
    form.setCloseRequestHandler([this] { form_->close(); });
    form.setFocus(cmdOK_);
}

// Writes both number fields exactly as typed; turning them into numbers and limiting them is left
// to ReadSettingFile. The pending start-up run is cancelled only after the replacement succeeded.
bool SettingsDialog::WriteSettingFile() {
    const std::string path = SettingFilePath(values_, platform_);
    const std::string contents =
        FormatSettingFile(txtIntervalTime_->text(), txtStartUpTime_->text(), syncList());
    const Status written = platform_.fileSystem().replaceAtomically(path, contents);
    if (!written.ok()) {
        platform_.messageBox(std::string("Quorvel.ini（設定ファイル）を保存できませんでした") +
                             kCrLf + SaveFailureReason(written));
        return false;
    }
    host_.CancelStartUpRun();
    return true;
}

bool SettingsDialog::Update() {
    if (!WriteSettingFile()) return false;
    // The host reads the list back from the file, not from this dialog, so the write has to come
    // first.
    host_.ReloadSyncList();
    return true;
}

void SettingsDialog::Close() {
    host_.ResumeScheduleAfterSettings();
    form_->close();
}

void SettingsDialog::cmdForm_Click(int Index) {
    switch (Index) {
        case kOK:
            // A failed write keeps the dialog open so that the edits are not lost.
            if (Update()) Close();
            break;
        case kUpdate:
            // The result is not needed: the dialog stays open either way, and a failed write has
            // already shown its message.
            Update();
            break;
        case kClose:
            Close();
            break;
        default:
            break;
    }
}

void SettingsDialog::RestoreWorkingDirectory() {
    // The chooser may have moved the current directory; an empty WorkDir stands for the root.
    const std::string dir = values_.WorkDir.empty() ? platform_.pathSeparator() : values_.WorkDir;
    platform_.fileSystem().setCurrentDirectory(dir);
}

void SettingsDialog::mnuFileItem_Click(int Index) {
    if (Index == kQuit) {
        // Closes the form directly instead of through Close(), so the schedule is not resumed
        // here, and nothing is saved.
        form_->close();
        RestoreWorkingDirectory();
        return;
    }
    // Each command ends quietly where it has nothing to act on: the menu promises no message.
    std::string path;
    if (Index == kAddSource || Index == kAddTarget) {
        const std::string title =
            Index == kAddSource ? "ソースDBを追加する" : "ターゲットDBを追加する";
        const std::string initDir =
            values_.WorkDir.empty() ? platform_.pathSeparator() : values_.WorkDir;
        path = platform_.chooseFileToOpen(title, initDir, kChooserFilter);
    }
    // Read after the chooser has returned, so it is the selection at the moment of the edit; -1
    // means that no source is selected.
    const int source = lstSourceFiles_->selectedIndex();
    switch (Index) {
        case kAddSource:
            if (path.empty()) return;
            // A source of -1 is allowed here and appends. Otherwise the new one goes before the
            // selection: with A and B listed and B selected, adding C gives A, C, B, with an empty
            // target list 1 and B's targets moved to list 2.
            AddSourceFile(syncList(), source, path);
            break;
        case kRemoveSource:
            if (source < 0) return;
            RemoveSourceFile(syncList(), source);
            break;
        case kAddTarget:
            if (source < 0 || path.empty()) return;
            AddTargetFile(syncList(), path);
            break;
        case kRemoveTarget:
            // The exists() check must precede the indexing in this case, because operator[] throws
            // for a missing list.
            if (source < 0 || !lstTargetFiles_->exists(source)) return;
            // The selected index may be -1 when no target is selected; RemoveTargetFile then
            // returns without removing anything.
            RemoveTargetFile(syncList(), (*lstTargetFiles_)[source].selectedIndex());
            break;
        default:
            break;
    }
    RestoreWorkingDirectory();
}

// Selections made by code arrive here too: when Open() selects source 0, this shows target list 0
// and hides the others.
void SettingsDialog::lstSourceFiles_Click() { ApplyCoupling(syncList()); }

// The pop-up is the menu bar's own File menu, not a copy, so hiding an item also hides it in the
// bar until the guard runs.
void SettingsDialog::PopupFileMenu(std::initializer_list<int> hiddenItems) {
    // Shows every item again however the pop-up ends, so the menu bar always offers all seven.
    struct ShowAgain {
        std::map<int, MenuItem*>& items;
        ~ShowAgain() {
            for (auto& [index, item] : items) item->setVisible(true);
        }
    } showAgain{mnuFileItem_};
    // The guard already exists at this point, so the items come back even if at() throws for an
    // index that is not in the map.
    for (int index : hiddenItems) mnuFileItem_.at(index)->setVisible(false);
    mnuFile_->popup();
}

void SettingsDialog::lstSourceFiles_MouseDown(int Button) {
    if (Button != kRightButton) return;
    // Leaves only the two source commands, adding and removing, in the pop-up.
    PopupFileMenu({kSeparator1, kAddTarget, kRemoveTarget, kSeparator2, kQuit});
}

// The index can be ignored because the commands work on the target list of the selected source,
// the one the coupling shows.
void SettingsDialog::lstTargetFiles_MouseDown(int /*Index*/, int Button) {
    if (Button != kRightButton) return;
    PopupFileMenu({kAddSource, kRemoveSource, kSeparator1, kSeparator2, kQuit});
}

// Index 0 with source 2 selected swaps sources 2 and 1 together with the items of their target
// lists, and the selection follows to 1. At the top of the list nothing moves.
void SettingsDialog::cmdSrcSort_Click(int Index) { MoveSource(syncList(), *lstSort_, Index); }

// Needs no scratch list, since two entries trade places within one list; target lists of other
// sources are untouched.
void SettingsDialog::cmdTgtSort_Click(int Index) { MoveTarget(syncList(), Index); }

}  // namespace quorvel
