// The settings dialog on the Qt platform, offscreen: opened from the main window as the user
// opens it, its controls looked at as Qt made them, then driven by keys and mouse clicks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "QtTestApplication.h"
#include "mainwindow/MainWindow.h"
#include "platform/qt/QtConvert.h"
#include "platform/qt/QtPlatform.h"
#include "settings/RunValues.h"

namespace quorvel::qt {
namespace {

QWidget* TopLevel(const QString& objectName) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == objectName && widget->isVisible()) return widget;
    }
    return nullptr;
}

// Runs script once the named window is shown: the opening yields before it creates the dialog,
// so a zero-time timer would fire too early.
void WhenShown(QTimer& poll, const QString& objectName, std::function<void()> script) {
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&poll, objectName, script] {
        if (TopLevel(objectName) == nullptr) return;
        poll.stop();
        script();
    });
    poll.start();
}

// The texts of the visible, non-separator entries of the pop-up menu shown now.
QStringList OfferedByPopup() {
    QStringList offered;
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* action : menu->actions()) {
            if (action->isVisible() && !action->isSeparator()) offered << action->text();
        }
    }
    return offered;
}

class SettingsDialogQtTest : public ::testing::Test {
protected:
    SettingsDialogQtTest() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-dialog-qt-XXXXXX").string();
        workDir_ = mkdtemp(pattern.data());
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(workDir_);
        std::ofstream(workDir_ + "/Quorvel.ini", std::ios::binary)
            << "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=" << workDir_
            << "/a.mdb\r\nTargetFile=" << workDir_ << "/x.mdb\r\nTargetFile=" << workDir_
            << "/y.mdb\r\nSourceFile=" << workDir_ << "/b.mdb\r\n";
        std::ofstream(workDir_ + "/new.mdb") << "";
    }
    ~SettingsDialogQtTest() override {
        window_.reset();
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(workDir_);
    }

    std::string workDir_;
    std::filesystem::path previous_;
    QtPlatform platform_;
    RunValues values_;
    std::unique_ptr<MainWindow> window_;
};

TEST_F(SettingsDialogQtTest, OpensModallyWithItsControlsAndClosesByItsButton) {
    window_ = std::make_unique<MainWindow>(platform_, values_);
    window_->Load();
    window_->Start();
    window_->SettingOK = true;  // as a finished scheduler tick leaves it

    // Should a check stop short, the close box still ends the modal showing.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (QWidget* dialog = TopLevel("frmSetting")) dialog->close();
    });
    watchdog.start(20000);

    bool checked = false;
    QStringList sourcePopup;
    QStringList targetPopup;
    QString chooserTitle;
    QString chooserFolder;
    QStringList chooserFilters;
    QTimer poll;
    WhenShown(poll, "frmSetting", [&] {
        QWidget* dialog = TopLevel("frmSetting");
        ASSERT_NE(dialog, nullptr);
        QWidget* mainWindow = TopLevel("frmMain");
        ASSERT_NE(mainWindow, nullptr);
        EXPECT_TRUE(dialog->isModal());
        EXPECT_TRUE(dialog->windowTitle().contains(QStringLiteral("設定画面")));
        EXPECT_EQ(dialog->frameGeometry().x(),
                  mainWindow->frameGeometry().x() + TwipsToPixelsX(200));
        EXPECT_EQ(dialog->frameGeometry().y(),
                  mainWindow->frameGeometry().y() + TwipsToPixelsY(200));

        auto* sources = dialog->findChild<QListWidget*>("lstSourceFiles");
        auto* targets0 = dialog->findChild<QListWidget*>("lstTargetFiles(0)");
        auto* targets1 = dialog->findChild<QListWidget*>("lstTargetFiles(1)");
        auto* scratch = dialog->findChild<QListWidget*>("lstSort");
        auto* interval = dialog->findChild<QLineEdit*>("txtIntervalTime");
        auto* startUp = dialog->findChild<QLineEdit*>("txtStartUpTime");
        auto* ok = dialog->findChild<QPushButton*>("cmdForm(0)");
        auto* close = dialog->findChild<QPushButton*>("cmdForm(2)");
        ASSERT_TRUE(sources && targets0 && targets1 && scratch && interval && startUp && ok &&
                    close);

        EXPECT_EQ(sources->count(), 2);
        EXPECT_EQ(sources->currentRow(), 0);
        EXPECT_TRUE(targets0->isVisible());
        EXPECT_EQ(targets0->count(), 2);
        EXPECT_EQ(targets0->currentRow(), 0);
        EXPECT_FALSE(targets1->isVisible());
        EXPECT_FALSE(scratch->isVisible());
        EXPECT_EQ(interval->text(), "5");
        EXPECT_EQ(startUp->text(), "0");
        EXPECT_EQ(ok->text(), "OK");
        EXPECT_EQ(close->text(), "閉じる");
        EXPECT_FALSE(ok->isDefault());
        EXPECT_TRUE(YieldUntil(platform_, [&] { return ok->hasFocus(); }))
            << "focus on "
            << qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                      : QStringLiteral("nothing"));

        // Enter and Esc neither press "OK" nor close the dialog.
        QTest::keyClick(ok, Qt::Key_Return);
        QTest::keyClick(dialog, Qt::Key_Escape);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(window_->cmdExecute().caption(), "開始");

        // The right press on each list offers its two commands; the first is dismissed, the
        // second adds a source through the file chooser.
        QTimer::singleShot(0, [&] {
            sourcePopup = OfferedByPopup();
            if (QWidget* popup = QApplication::activePopupWidget()) {
                QTest::keyClick(popup, Qt::Key_Escape);
            }
        });
        QTest::mouseClick(targets0->viewport(), Qt::RightButton, {}, QPoint(5, 5));
        targetPopup = sourcePopup;

        QTimer::singleShot(0, [&] {
            sourcePopup = OfferedByPopup();
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            QTimer::singleShot(0, [&] {
                auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                if (!chooser) return;
                chooserTitle = chooser->windowTitle();
                chooserFolder = chooser->directory().absolutePath();
                chooserFilters = chooser->nameFilters();
                // Typed into the name field: selectFile leaves the field alone while it has
                // the focus, which it may or may not have here.
                auto* nameField = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (!nameField) return;
                nameField->setText(QString::fromStdString(workDir_ + "/new.mdb"));
                static_cast<QDialog*>(chooser)->accept();  // as the "開く" button does
            });
            for (QAction* action : menu->actions()) {
                if (action->text() == QStringLiteral("ｿｰｽDBの追加")) menu->setActiveAction(action);
            }
            QTest::keyClick(menu, Qt::Key_Return);
        });
        QTest::mouseClick(sources->viewport(), Qt::RightButton, {}, QPoint(5, 5));
        EXPECT_EQ(sources->count(), 3);
        EXPECT_EQ(sources->currentRow(), 0);
        if (sources->count() == 3) {
            EXPECT_EQ(sources->item(0)->text().toStdString(), workDir_ + "/new.mdb");
        }

        checked = true;
        QTest::mouseClick(close, Qt::LeftButton);
    });
    window_->mnuSetting_Click();

    EXPECT_TRUE(checked);
    EXPECT_EQ(TopLevel("frmSetting"), nullptr);
    EXPECT_EQ(targetPopup, (QStringList{"ﾀｰｹﾞｯﾄDBの追加", "ﾀｰｹﾞｯﾄDBの削除"}));
    EXPECT_EQ(sourcePopup, (QStringList{"ｿｰｽDBの追加", "ｿｰｽDBの削除"}));
    EXPECT_EQ(chooserTitle, "ソースDBを追加する");
    EXPECT_EQ(chooserFolder.toStdString(), std::filesystem::canonical(workDir_).string());
    EXPECT_EQ(chooserFilters,
              (QStringList{"MDBﾌｧｲﾙのみ表示します。(*.MDB)",
                           "SQLiteﾌｧｲﾙを表示します。(*.db *.sqlite *.sqlite3 *.MDB)",
                           "すべてのﾌｧｲﾙを表示します。(*)"}));
    // "閉じる" restarted the schedule that the opening stopped, and wrote nothing.
    EXPECT_EQ(window_->cmdExecute().caption(), "停止");
    std::ifstream in(workDir_ + "/Quorvel.ini", std::ios::binary);
    const std::string settings{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(settings.find("new.mdb"), std::string::npos);
}

// The names the chooser lists in the folder it shows, once it has read the folder.
std::set<QString> ListedFiles(QFileDialog& dialog) {
    std::set<QString> names;
    auto* view = dialog.findChild<QListView*>(QStringLiteral("listView"));
    if (!view) return names;
    QAbstractItemModel* model = view->model();
    const QModelIndex root = view->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row) {
        names.insert(model->index(row, 0, root).data().toString());
    }
    return names;
}

// Each of the chooser's filters shows its files, without regard to letter case: the first the
// .MDB files alone, the second the SQLite files (so the replicas a Linux user names .db or
// .sqlite are seen), the third every file.
TEST_F(SettingsDialogQtTest, TheFileChoosersFiltersEachShowTheirFiles) {
    for (const char* name :
         {"shop.db", "BRANCH.DB", "laptop.sqlite", "old.sqlite3", "Main.MDB", "notes.txt"}) {
        std::ofstream(workDir_ + "/" + name) << "";
    }
    window_ = std::make_unique<MainWindow>(platform_, values_);
    window_->Load();
    window_->Start();
    window_->SettingOK = true;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()))
            chooser->reject();
        if (QWidget* dialog = TopLevel("frmSetting")) dialog->close();
    });
    watchdog.start(30000);

    std::vector<std::set<QString>> listed;
    QTimer poll;
    WhenShown(poll, "frmSetting", [&] {
        QWidget* dialog = TopLevel("frmSetting");
        QAction* add = nullptr;
        for (QAction* action : dialog->findChildren<QAction*>()) {
            if (action->text() == QStringLiteral("ｿｰｽDBの追加")) add = action;
        }
        ASSERT_NE(add, nullptr);
        QTimer::singleShot(0, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(chooser, nullptr);
            for (const QString& filter : chooser->nameFilters()) {
                chooser->selectNameFilter(filter);
                // The folder is read in the background; the list settles when it is.
                std::set<QString> seen;
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] {
                        const std::set<QString> now = ListedFiles(*chooser);
                        const bool settled = !now.empty() && now == seen;
                        seen = now;
                        return settled;
                    },
                    5000))
                    << filter.toStdString();
                QTest::qWait(200);
                listed.push_back(ListedFiles(*chooser));
            }
            chooser->reject();
        });
        add->trigger();
        QTest::mouseClick(dialog->findChild<QPushButton*>("cmdForm(2)"), Qt::LeftButton);
    });
    window_->mnuSetting_Click();

    const std::set<QString> mdb{"Main.MDB", "new.mdb"};
    const std::set<QString> sqlite{"BRANCH.DB", "Main.MDB",    "laptop.sqlite",
                                   "new.mdb",   "old.sqlite3", "shop.db"};
    std::set<QString> all = sqlite;
    all.insert({"Quorvel.ini", "notes.txt"});
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], mdb);
    EXPECT_EQ(listed[1], sqlite);
    EXPECT_EQ(listed[2], all);
}

TEST_F(SettingsDialogQtTest, OKWithoutEditsKeepsEveryByteOfThePaths) {
    // Paths written elsewhere, not all of them UTF-8.
    const std::string settings =
        "IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=/s/caf\xe9.mdb\r\n"
        "TargetFile=/t/caf\xe9.mdb\r\nTargetFile=/t/\xff\xfe.mdb\r\nSourceFile=/s/日本.mdb\r\n";
    std::ofstream(workDir_ + "/Quorvel.ini", std::ios::binary) << settings;
    window_ = std::make_unique<MainWindow>(platform_, values_);
    window_->Load();
    window_->Start();
    window_->SettingOK = true;

    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (QWidget* dialog = TopLevel("frmSetting")) dialog->close();
    });
    watchdog.start(20000);
    QTimer poll;
    WhenShown(poll, "frmSetting", [&] {
        auto* ok = TopLevel("frmSetting")->findChild<QPushButton*>("cmdForm(0)");
        ASSERT_NE(ok, nullptr);
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    window_->mnuSetting_Click();

    std::ifstream in(workDir_ + "/Quorvel.ini", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), settings);
    // The main window, read again from the file, hands the same bytes to the engine.
    EXPECT_EQ(window_->lstSourceFiles().item(0), "/s/caf\xe9.mdb");
    EXPECT_EQ(window_->lstTargetFiles()[0].item(1), "/t/\xff\xfe.mdb");
}

}  // namespace
}  // namespace quorvel::qt
