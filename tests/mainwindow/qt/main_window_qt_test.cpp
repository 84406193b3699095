// The real main window on the Qt platform, offscreen, in a folder with a Quorvel.ini and replicas:
// the widgets as the user sees them (captions, places, menus, the window caption, the first
// source's targets), the source list's click, the schedule button with the countdown and the
// banner, and a forced run with its lines in the status area and the run log.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mainwindow/MainWindow.h"
#include "platform/engine/SqliteEngine.h"
#include "platform/qt/QtConvert.h"
#include "platform/qt/QtPlatform.h"
#include "replication/Replica.h"
#include "settings/RunValues.h"

// The QApplication comes from QtTestApplication.cpp, made once on the offscreen platform.
namespace quorvel::qt {
namespace {

constexpr int kWaitMs = 8000;

QString Q(const std::string& text) { return QString::fromStdString(text); }

QStringList ItemsOf(const QListWidget* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
    return items;
}

// The countdown seconds of a caption like " 0分  59秒"; -1 for any other text.
int CountdownSeconds(const QString& caption) {
    static const QRegularExpression pattern(QStringLiteral("^ (\\d+)分  ?(\\d+)秒$"));
    const QRegularExpressionMatch match = pattern.match(caption);
    return match.hasMatch() ? match.captured(1).toInt() * 60 + match.captured(2).toInt() : -1;
}

class MainWindowQtTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        previousDirectory_ = std::filesystem::current_path();
        std::filesystem::current_path(folder_.path().toStdString());
        // The folder as the program reads it.
        workDir = std::filesystem::current_path().string();

        for (const char* source : {"Sales.MDB", "Notes.MDB"}) {
            replication::InitReport report;
            ASSERT_TRUE(replication::Init(Path(source), &report)) << source;
        }
        std::string id;
        for (const char* clone : {"Branch1.MDB", "Branch2.MDB"}) {
            ASSERT_TRUE(replication::Clone(Path("Sales.MDB"), Path(clone), &id)) << clone;
        }
        ASSERT_TRUE(replication::Clone(Path("Notes.MDB"), Path("NotesBackup.MDB"), &id));
        std::ofstream(Path("Quorvel.ini"), std::ios::binary)
            << "IntervalTime=1\r\nStartUpTime=0\r\n"
            << "SourceFile=" << Path("Sales.MDB") << "\r\n"
            << "TargetFile=" << Path("Branch1.MDB") << "\r\n"
            << "TargetFile=" << Path("Branch2.MDB") << "\r\n"
            << "SourceFile=" << Path("Notes.MDB") << "\r\n"
            << "TargetFile=" << Path("NotesBackup.MDB") << "\r\n";

        mainWindow = std::make_unique<MainWindow>(platform, values);
        mainWindow->Load();
        mainWindow->Start();

        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "frmMain" && !widget->isHidden()) {
                ASSERT_EQ(window, nullptr) << "two main windows";
                window = widget;
            }
        }
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    void TearDown() override {
        mainWindow.reset();
        std::error_code ignored;
        std::filesystem::current_path(previousDirectory_, ignored);
    }

    std::string Path(const std::string& name) const { return workDir + "/" + name; }

    template <class Widget>
    Widget* Find(const char* objectName) const {
        Widget* widget = window->findChild<Widget*>(QString::fromLatin1(objectName));
        EXPECT_NE(widget, nullptr) << objectName;
        return widget;
    }

    QPushButton* cmdExecute() const { return Find<QPushButton>("cmdExecute"); }
    QLabel* lblTime() const { return Find<QLabel>("lblTime"); }
    QLabel* lblMessage() const { return Find<QLabel>("lblMessage"); }

    QtPlatform platform{replication::MakeSqliteEngine()};
    RunValues values;
    std::unique_ptr<MainWindow> mainWindow;
    QWidget* window = nullptr;
    std::string workDir;

private:
    QTemporaryDir folder_;
    std::filesystem::path previousDirectory_;
};

TEST_F(MainWindowQtTest, ShowsEveryControlWithItsCaptionAtItsPlaceUnderTheMenus) {
    EXPECT_EQ(window->windowTitle(), Q("Quorvel 1.0.0 - " + workDir));

    // The menu bar on top, the client area of 7440 x 6285 twips right under it.
    auto* menuBar = Find<QMenuBar>("");
    ASSERT_NE(menuBar, nullptr);
    QStringList titles;
    for (const QAction* action : menuBar->actions()) titles << action->text();
    EXPECT_EQ(titles, QStringList({"ﾌｧｲﾙ", "設定", "ﾍﾙﾌﾟ"}));
    ASSERT_EQ(menuBar->actions().size(), 3);
    ASSERT_NE(menuBar->actions()[0]->menu(), nullptr);
    EXPECT_EQ(menuBar->actions()[0]->menu()->actions().value(0)->text(), "終了");
    ASSERT_NE(menuBar->actions()[2]->menu(), nullptr);
    EXPECT_EQ(menuBar->actions()[2]->menu()->actions().value(0)->text(), "ﾊﾞｰｼﾞｮﾝ情報");
    EXPECT_TRUE(menuBar->isVisible());
    auto* client = Find<QWidget>("client");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->geometry().top(), menuBar->geometry().bottom() + 1);
    EXPECT_EQ(client->size(), QSize(TwipsToPixelsX(7440), TwipsToPixelsY(6285)));

    struct Expected {
        const char* objectName;
        const char* caption;  // nullptr where the control has none
        Rect twips;
    };
    const std::vector<Expected> controls{
        {"Label1", "次の同期開始まで", {120, 0, 1575, 255}},
        {"lblTime", nullptr, {1800, 0, 1215, 375}},
        {"cmdForcedExecute", "強制実行", {4800, 0, 1095, 375}},
        {"cmdExecute", "停止", {6000, 0, 1215, 375}},
        {"Label3", "同期の実行状況", {120, 360, 1695, 255}},
        {"txtState", nullptr, {120, 720, 7215, 2895}},
        {"Label2", "ソースDB一覧", {120, 3720, 3375, 255}},
        {"lstSourceFiles", nullptr, {120, 4080, 3375, 2040}},
        {"Label4", "ターゲットDB一覧", {3600, 3720, 3735, 255}},
        {"lstTargetFiles(0)", nullptr, {3600, 4080, 3735, 2040}},
    };
    for (const Expected& e : controls) {
        SCOPED_TRACE(e.objectName);
        QWidget* widget = Find<QWidget>(e.objectName);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget(), client);
        EXPECT_TRUE(widget->isVisible());
        const QRect pixels(TwipsToPixelsX(e.twips.left), TwipsToPixelsY(e.twips.top),
                           TwipsToPixelsX(e.twips.width), TwipsToPixelsY(e.twips.height));
        EXPECT_EQ(widget->geometry(), pixels);
        if (e.caption == nullptr) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            EXPECT_EQ(label->text(), e.caption);
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            EXPECT_EQ(button->text(), e.caption);
        } else {
            ADD_FAILURE() << "neither a label nor a button";
        }
    }
    // The places in the window's terms: the countdown beside its label, the buttons at the
    // right, the status area below them, the two lists side by side at the bottom.
    const auto at = [this](const char* name) {
        QWidget* widget = Find<QWidget>(name);
        return widget ? QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()) : QRect();
    };
    EXPECT_GT(at("lblTime").left(), at("Label1").right());
    EXPECT_GT(at("cmdExecute").left(), at("cmdForcedExecute").right());
    EXPECT_GT(at("txtState").top(), at("cmdExecute").bottom());
    EXPECT_GT(at("lstSourceFiles").top(), at("txtState").bottom());
    EXPECT_GT(at("lstTargetFiles(0)").left(), at("lstSourceFiles").right());
    EXPECT_EQ(at("lstTargetFiles(0)").top(), at("lstSourceFiles").top());
    EXPECT_GT(at("Label1").top(), menuBar->geometry().bottom());

    // Both sources listed; the first source's targets in view, the second one's behind them.
    auto* sources = Find<QListWidget>("lstSourceFiles");
    auto* firstTargets = Find<QListWidget>("lstTargetFiles(0)");
    auto* secondTargets = Find<QListWidget>("lstTargetFiles(1)");
    ASSERT_TRUE(sources && firstTargets && secondTargets);
    EXPECT_EQ(ItemsOf(sources), QStringList({Q(Path("Sales.MDB")), Q(Path("Notes.MDB"))}));
    EXPECT_EQ(ItemsOf(firstTargets), QStringList({Q(Path("Branch1.MDB")), Q(Path("Branch2.MDB"))}));
    EXPECT_EQ(ItemsOf(secondTargets), QStringList({Q(Path("NotesBackup.MDB"))}));
    EXPECT_TRUE(firstTargets->isVisible());
    EXPECT_FALSE(secondTargets->isVisible());
    EXPECT_EQ(secondTargets->geometry(), firstTargets->geometry());
}

TEST_F(MainWindowQtTest, ClickingASourceBringsItsTargetsIntoView) {
    auto* sources = Find<QListWidget>("lstSourceFiles");
    auto* firstTargets = Find<QListWidget>("lstTargetFiles(0)");
    auto* secondTargets = Find<QListWidget>("lstTargetFiles(1)");
    ASSERT_TRUE(sources && firstTargets && secondTargets);
    ASSERT_EQ(sources->count(), 2);

    const auto click = [sources](int row) {
        QTest::mouseClick(sources->viewport(), Qt::LeftButton, {},
                          sources->visualItemRect(sources->item(row)).center());
    };
    click(1);
    EXPECT_EQ(sources->currentRow(), 1);
    EXPECT_TRUE(secondTargets->isVisible());
    EXPECT_FALSE(firstTargets->isVisible());
    click(0);
    EXPECT_TRUE(firstTargets->isVisible());
    EXPECT_FALSE(secondTargets->isVisible());
}

TEST_F(MainWindowQtTest, ExecuteButtonStopsAndStartsTheScheduleAndTheCountdown) {
    QPushButton* button = cmdExecute();
    QLabel* countdown = lblTime();
    QLabel* banner = lblMessage();
    ASSERT_TRUE(button && countdown && banner);

    // The banner shows for two seconds inside its timer's tick, and is hidden again when the
    // tick ends; what it shows is watched from within the event loop, as the user sees it.
    QStringList bannerTexts;
    QTimer bannerWatch;
    QObject::connect(&bannerWatch, &QTimer::timeout, [&] {
        if (banner->isVisible() && !bannerTexts.contains(banner->text())) {
            bannerTexts << banner->text();
        }
    });
    bannerWatch.start(50);

    // One minute's countdown, moving once a second, and the banner saying the schedule runs.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const int seconds = CountdownSeconds(countdown->text());
            return seconds >= 50 && seconds <= 59;
        },
        kWaitMs))
        << countdown->text().toStdString();
    EXPECT_EQ(countdown->text(), QString(" 0分  %1秒").arg(CountdownSeconds(countdown->text())));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return bannerTexts.contains("同期を自動実行中!!"); }, kWaitMs))
        << bannerTexts.join(u',').toStdString();

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(button->text(), "開始");
    EXPECT_TRUE(QTest::qWaitFor([&] { return bannerTexts.contains("同期を待機中!!"); }, kWaitMs))
        << bannerTexts.join(u',').toStdString();
    // Stopped, the countdown stands: each tick moves its reference point on by a second. The
    // banner's timer is held meanwhile, and one scheduler tick let pass first: a banner tick
    // that ran inside a scheduler tick kept the scheduler's ticks out for its two seconds, and
    // the countdown shows the seconds so missed only at the next tick.
    mainWindow->Timer1().setEnabled(false);
    QTest::qWait(1500);
    const int stoppedAt = CountdownSeconds(countdown->text());
    QTest::qWait(3000);
    EXPECT_NEAR(CountdownSeconds(countdown->text()), stoppedAt, 1)
        << countdown->text().toStdString();
    mainWindow->Timer1().setEnabled(true);

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(button->text(), "停止");
    const int restartedAt = CountdownSeconds(countdown->text());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return CountdownSeconds(countdown->text()) < restartedAt; }, kWaitMs))
        << countdown->text().toStdString();
}

TEST_F(MainWindowQtTest, ForcedRunShowsEveryPairInTheStatusAreaAndTheLog) {
    auto* forced = Find<QPushButton>("cmdForcedExecute");
    auto* state = Find<QPlainTextEdit>("txtState");
    ASSERT_TRUE(forced && state);

    QTest::mouseClick(forced, Qt::LeftButton);
    // The run disabled and enabled the window; the button that was clicked keeps the focus.
    EXPECT_EQ(window->focusWidget(), forced);

    // The run is over when the click returns: its block stands in the status area.
    const QStringList lines = state->toPlainText().split(u'\n');
    ASSERT_EQ(lines.size(), 8) << state->toPlainText().toStdString();
    EXPECT_TRUE(lines[0].startsWith("同期開始時間：")) << lines[0].toStdString();
    const QStringList expected{
        Q(Path("Sales.MDB") + " の同期の開始"),
        Q(Path("Branch1.MDB") + "の同期は正常に実行されました。"),
        Q(Path("Branch2.MDB") + "の同期は正常に実行されました。"),
        Q(Path("Notes.MDB") + " の同期の開始"),
        Q(Path("NotesBackup.MDB") + "の同期は正常に実行されました。"),
        "",
        "",
    };
    EXPECT_EQ(lines.mid(1), expected);
    // The same lines in the run log, CrLf after each.
    std::ifstream in(Path("LogFile.txt"), std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(Q(log), lines.join("\r\n"));
    // The forced run leaves the schedule running and the window usable.
    EXPECT_EQ(cmdExecute()->text(), "停止");
    EXPECT_TRUE(window->isEnabled());
}

TEST_F(MainWindowQtTest, TheOuterFrameIsCentredOnceTheWindowSystemTellsItsSize) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = window->frameGeometry();
    ASSERT_NE(frame.size(), window->geometry().size()) << "no frame around the window";
    // Within the rounding of pixels to twips and back.
    EXPECT_LE(std::abs(frame.left() - (screen.width() - frame.width()) / 2), 1) << frame.left();
    EXPECT_LE(std::abs(frame.top() - (screen.height() - frame.height()) / 2), 1) << frame.top();
}

TEST_F(MainWindowQtTest, TheFocusComesBackAfterARun) {
    // Typing into the status area, as a run that the schedule starts comes and goes.
    auto* state = Find<QPlainTextEdit>("txtState");
    ASSERT_NE(state, nullptr);
    state->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(window->focusWidget(), state);
    for (int run = 0; run < 2; ++run) {
        mainWindow->cmdForcedExecute_Click();
        EXPECT_EQ(window->focusWidget(), state) << "run " << run;
    }
    EXPECT_TRUE(window->isEnabled());
}

}  // namespace
}  // namespace quorvel::qt
