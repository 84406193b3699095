// The Qt platform's services: twips and pixels, the file chooser's filter and its case-blind
// matching, message boxes without a screen, the clock, yielding, and the tool's icon.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QtTestApplication.h"
#include "platform/qt/QtConvert.h"
#include "platform/qt/QtDialogFrame.h"
#include "platform/qt/QtIcon.h"
#include "platform/qt/QtPlatform.h"

namespace quorvel::qt {
namespace {

TEST(QtConvertTest, TwipsAndPixelsRoundToTheNearest) {
    struct Case {
        int twips;
        double dpi;
        int pixels;
    };
    const std::vector<Case> cases = {
        {1440, 96, 96}, {15, 96, 1},      {7440, 96, 496}, {7, 96, 0}, {8, 96, 1},
        {-15, 96, -1},  {1440, 144, 144}, {375, 120, 31},  {0, 96, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.twips);
        EXPECT_EQ(TwipsToPixels(c.twips, c.dpi), c.pixels);
    }
    EXPECT_EQ(PixelsToTwips(496, 96), 7440);
    EXPECT_EQ(PixelsToTwips(1, 120), 12);
    EXPECT_EQ(PixelsToTwips(-2, 96), -30);
}

TEST(QtConvertTest, FiltersTakeQtsForm) {
    struct Case {
        std::string filter;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"MDBﾌｧｲﾙのみ表示します。(*.MDB)| *.MDB", {"MDBﾌｧｲﾙのみ表示します。(*.MDB)"}},
        {"Databases|*.mdb;*.accdb", {"Databases (*.mdb *.accdb)"}},
        {"Text (*.txt)|*.txt|All|*.*", {"Text (*.txt)", "All (*.*)"}},
        {"|*.mdb", {"(*.mdb)"}},
        {"Anything", {"Anything (*)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(ToQtNameFilters(c.filter), c.expected);
    }
}

TEST(QtConvertTest, WindowTitlesShowAsWritten) {
    EXPECT_EQ(WindowTitle(""), " ");
    EXPECT_EQ(WindowTitle("Quorvel 1.0.0 - /data"), "Quorvel 1.0.0 - /data");
    EXPECT_EQ(WindowTitle("a[*]b"), "a[*][*]b");
}

class QtPlatformTest : public ::testing::Test {
protected:
    QtPlatform platform;
};

TEST_F(QtPlatformTest, MessageBoxWithoutAScreenGoesToStderrAndReturns) {
    ASSERT_TRUE(QtPlatform::WithoutScreen());
    ::testing::internal::CaptureStderr();
    platform.messageBox("Quorvel.ini（設定ファイル）が見つかりませんでした");
    platform.messageBox("Quorvel 1.0.0\r\nCopyright (C) 2026 The Quorvel Authors", "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Quorvel 1.0.0] Quorvel.ini（設定ファイル）が見つかりませんでした\n"
              "[] Quorvel 1.0.0\nCopyright (C) 2026 The Quorvel Authors\n");
}

TEST_F(QtPlatformTest, TitleAndProgramFacts) {
    EXPECT_EQ(platform.applicationTitle(), std::string("Quorvel ") + QUORVEL_VERSION);
    EXPECT_EQ(platform.pathSeparator(), "/");
    EXPECT_EQ(platform.commandLine(), "");  // the tests run without arguments
    EXPECT_EQ(platform.programDirectory(), QCoreApplication::applicationDirPath().toStdString());
    EXPECT_GT(platform.screenWidthTwips(), 0);
    EXPECT_GT(platform.screenHeightTwips(), 0);
    EXPECT_EQ(platform.replicationEngine().Workspaces(1), nullptr);
    ASSERT_NE(platform.replicationEngine().Workspaces(0), nullptr);
    std::unique_ptr<Database> database;
    EXPECT_FALSE(platform.replicationEngine().Workspaces(0)->OpenDatabase("/x.mdb", &database));
}

TEST_F(QtPlatformTest, ClockIsTheTimeOfDayAndNeverGoesBack) {
    const double first = platform.clockSeconds();
    const double wall = QTime::currentTime().msecsSinceStartOfDay() / 1000.0;
    // Near midnight the two may stand on either side of it.
    const double apart = std::fmod(std::fabs(first - wall), 86400.0);
    EXPECT_LT(std::min(apart, 86400.0 - apart), 2.0);
    double last = first;
    for (int i = 0; i < 100; ++i) {
        const double now = platform.clockSeconds();
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_EQ(platform.currentTimeText().size(), 8u);  // HH:mm:ss
    EXPECT_FALSE(platform.currentDateText().empty());
}

TEST_F(QtPlatformTest, YieldRunsWhatIsPending) {
    // Yields a millisecond apart or more each handle what is pending.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        bool ran = false;
        QTimer::singleShot(0, [&] { ran = true; });
        platform.yield();
        EXPECT_TRUE(ran) << "round " << round;
    }
}

// The event loop announces each time it is about to wait for events: counts those waits.
class WaitCounter {
public:
    WaitCounter() {
        connection_ =
            QObject::connect(QAbstractEventDispatcher::instance(),
                             &QAbstractEventDispatcher::aboutToBlock, [this] { ++waits; });
    }
    ~WaitCounter() { QObject::disconnect(connection_); }
    int waits = 0;

private:
    QMetaObject::Connection connection_;
};

TEST_F(QtPlatformTest, YieldNeverWaitsForEvents) {
    // A run yields thousands of times between its exchanges; none of them may wait.
    WaitCounter counter;
    int ran = 0;
    for (int i = 0; i < 200; ++i) {
        QTimer::singleShot(0, [&] { ++ran; });
        platform.yield();
        platform.yield();
    }
    // What the quick yields left is handled by one that comes after a pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    platform.yield();
    EXPECT_EQ(ran, 200);
    EXPECT_EQ(counter.waits, 0);
}

TEST_F(QtPlatformTest, YieldUntilSleepsUntilTheDeadline) {
    // A wait for the clock sleeps between events, so that it takes no processor time: a few
    // rounds for a tenth of a second, not thousands.
    WaitCounter counter;
    const double deadline = platform.clockSeconds() + 0.1;
    int rounds = 0;
    while (platform.clockSeconds() < deadline) {
        platform.yieldUntil(deadline);
        ++rounds;
    }
    EXPECT_GE(counter.waits, 1);
    EXPECT_LE(rounds, 20);
}

// A window that counts its repaints.
class PaintCounter : public QWidget {
public:
    PaintCounter() { resize(200, 100); }
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

TEST_F(QtPlatformTest, RepaintsArePacedAndNoneIsLost) {
    PaintCounter window;
    window.show();
    ASSERT_TRUE(YieldUntil(platform, [&] { return window.paints > 0; }));
    // Updates asked for one after the other, each followed by a yield, as a run does: they are
    // gathered into few repaints, and the last one is painted all the same.
    const int before = window.paints;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 50; ++i) {
        window.update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        platform.yield();
    }
    const int during = window.paints - before;
    // At most one repaint a frame of 20 milliseconds, however slow the loop was.
    EXPECT_LE(during, clock.elapsed() / 20 + 2);
    EXPECT_LT(during, 50);
    const int afterLoop = window.paints;
    window.update();
    EXPECT_TRUE(YieldUntil(platform, [&] { return window.paints > afterLoop; }));
}

TEST(QtConvertTest, ShortDateFollowsTheLocaleAndTheCLocaleWritesYearMonthDay) {
    const QDate date(2026, 1, 5);
    EXPECT_EQ(ShortDateText(date, QLocale::c()).toStdString(), "2026/01/05");
    EXPECT_EQ(ShortDateText(date, QLocale(QLocale::Japanese, QLocale::Japan)).toStdString(),
              "2026/01/05");
    EXPECT_EQ(ShortDateText(date, QLocale(QLocale::German, QLocale::Germany)).toStdString(),
              "05.01.26");
}

// A style that puts icons on a dialog's buttons, as desktop themes do.
class ButtonIconsStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 1;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

TEST_F(QtPlatformTest, MessageBoxesHaveADialogFrameAndAPlainOK) {
    const QString styleName = QApplication::style()->name();
    QApplication::setStyle(new ButtonIconsStyle(QStyleFactory::create(styleName)));
    std::unique_ptr<QMessageBox> box(
        NewPlainMessageBox(nullptr, QStringLiteral("本文"), QStringLiteral("題")));
    QApplication::setStyle(QStyleFactory::create(styleName));
    const Qt::WindowFlags flags = box->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    const QList<QAbstractButton*> buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_TRUE(buttons.front()->icon().isNull());
    EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);

    // Minimized while it is open, it comes back at once.
    box->show();
    box->showMinimized();
    EXPECT_TRUE(YieldUntil(platform, [&] { return !box->isMinimized(); }));
    EXPECT_TRUE(box->isVisible());
}

TEST_F(QtPlatformTest, IconHasBothSizes) {
    const QIcon icon = ToolIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
}

// The file chooser, driven from inside its modal showing.
class FileChooserTest : public QtPlatformTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        for (const char* name : {"a.mdb", "B.MDB", "c.Mdb", "d.txt"}) {
            QFile file(folder.filePath(QString::fromUtf8(name)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    // Runs the chooser; script gets the dialog once it is shown. A chooser that the script
    // leaves open is cancelled after a while, so that the test cannot hang.
    std::string choose(const std::function<void(QFileDialog&)>& script) {
        QElapsedTimer waited;
        waited.start();
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (dialog && dialog->isVisible() && poll.isActive()) {
                poll.stop();
                script(*dialog);
                if (dialog->isVisible()) {
                    ADD_FAILURE() << "the script left the chooser open";
                    dialog->reject();
                }
            } else if (waited.elapsed() > 10000) {
                poll.stop();
                ADD_FAILURE() << "no file chooser shown";
            }
        });
        poll.start();
        return platform.chooseFileToOpen("ソースDBを追加する", folder.path().toStdString(),
                                         "MDBﾌｧｲﾙのみ表示します。(*.MDB)| *.MDB");
    }
    static std::set<QString> ListedFiles(QFileDialog& dialog) {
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

    QTemporaryDir folder;
};

TEST_F(FileChooserTest, ShowsTheFilterWithoutRegardToCaseAndReturnsTheChoice) {
    std::set<QString> listed;
    const std::string chosen = choose([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "ソースDBを追加する");
        EXPECT_EQ(dialog.nameFilters(), QStringList{"MDBﾌｧｲﾙのみ表示します。(*.MDB)"});
        EXPECT_EQ(QDir(dialog.directory()).canonicalPath(), QDir(folder.path()).canonicalPath());
        // Qt's own texts speak Japanese.
        QStringList buttons;
        for (auto* button : dialog.findChildren<QPushButton*>()) buttons << button->text();
        EXPECT_TRUE(buttons.contains("キャンセル")) << buttons.join(u',').toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return ListedFiles(dialog).size() >= 3; }, 5000));
        listed = ListedFiles(dialog);
        // Choose B.MDB as the user does, by its name in the name field. (selectFile leaves
        // the field alone while it has the focus, which it may or may not have here.)
        auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(nameField, nullptr);
        nameField->setText(QStringLiteral("B.MDB"));
        static_cast<QDialog&>(dialog).accept();  // QFileDialog::accept, as OK does
    });
    EXPECT_EQ(listed, (std::set<QString>{"a.mdb", "B.MDB", "c.Mdb"}));
    EXPECT_EQ(QFileInfo(QString::fromStdString(chosen)).canonicalFilePath(),
              QFileInfo(folder.filePath("B.MDB")).canonicalFilePath());
}

TEST_F(FileChooserTest, TakesATypedNameThatDoesNotExistAndCancelGivesNothing) {
    const std::string typed = choose([&](QFileDialog& dialog) {
        // The user types the name into the chooser's name field.
        auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(nameField, nullptr);
        nameField->setText(QStringLiteral("新しい.MDB"));
        static_cast<QDialog&>(dialog).accept();
    });
    EXPECT_EQ(QFileInfo(QString::fromStdString(typed)).fileName(), "新しい.MDB");

    const std::string cancelled = choose([](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(cancelled, "");
}

// A remote replica's name typed into the name field comes back exactly as typed, whether the
// field is filled at once or key by key and accepted with Enter; Qt would make it a local path.
TEST_F(FileChooserTest, GivesATypedRemoteNameAsItStands) {
    for (const QString& name : {QStringLiteral("ssh://sync@db.example:2222/srv/quorvel/main.db"),
                                QStringLiteral("ssh://backup/~/レプリカ.db")}) {
        SCOPED_TRACE(name.toStdString());
        const std::string filled = choose([&](QFileDialog& dialog) {
            auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(nameField, nullptr);
            nameField->setText(name);
            static_cast<QDialog&>(dialog).accept();
        });
        EXPECT_EQ(filled, name.toStdString());
    }

    // Key by key (QTest types ASCII only), as the user does, then Enter.
    const QString typed = QStringLiteral("ssh://[fe80::1]:22/~/sub/a.db");
    const std::string keyed = choose([&](QFileDialog& dialog) {
        auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(nameField, nullptr);
        nameField->setFocus();
        nameField->clear();
        QTest::keyClicks(nameField, typed);
        QTest::keyClick(nameField, Qt::Key_Return);
    });
    EXPECT_EQ(keyed, typed.toStdString());
}

// A local file whose name begins with "ssh:", picked in the chooser's folder, stays local: its
// full path comes back.
TEST_F(FileChooserTest, GivesTheFullPathOfALocalFileNamedSsh) {
    QFile file(folder.filePath(QStringLiteral("ssh:local.mdb")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const std::string chosen = choose([&](QFileDialog& dialog) {
        auto* nameField = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(nameField, nullptr);
        nameField->setText(QStringLiteral("ssh:local.mdb"));
        static_cast<QDialog&>(dialog).accept();
    });
    EXPECT_EQ(QFileInfo(QString::fromStdString(chosen)).canonicalFilePath(),
              QFileInfo(file.fileName()).canonicalFilePath());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(chosen)).isAbsolute());
}

}  // namespace
}  // namespace quorvel::qt
