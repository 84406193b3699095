// The desktop program: the Qt platform, the replication engine, the run-time values and the
// main window, which runs everything from its timers until it ends the process.
#include <QApplication>
#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "DesktopFolder.h"
#include "EndOnSignal.h"
#include "mainwindow/MainWindow.h"
#include "platform/engine/SqliteEngine.h"
#include "platform/qt/QtPlatform.h"
#include "settings/RunValues.h"

namespace {

constexpr const char* kNoDisplayLine =
    "Quorvel の起動には画面（ディスプレイ）が必要です。画面なしで同期するには /S "
    "を付けて起動してください";

// Whether the command line asks for a run and the end of the process: it holds "/S" in either
// letter case, as the scheduler's command-line step reads it.
bool AsksForOneShotRun(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.find("/S") != std::string_view::npos ||
            argument.find("/s") != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool NamesAPlatformWithoutScreen(const QByteArray& platforms) {
    for (const QByteArray& name : platforms.split(';')) {
        const QByteArray plugin = name.split(':').front().trimmed();
        if (plugin == "offscreen" || plugin == "minimal") return true;
    }
    return false;
}

// The platforms Qt is to try, in order: the one asked for in QT_QPA_PLATFORM; else X, where X
// is at hand (a Wayland compositor ignores the window positions that the program sets), or
// Wayland alone. The offscreen platform comes last, for when no display can be opened. Gives
// whether the offscreen platform was added as that last resort.
bool ChoosePlatforms() {
    QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    if (platforms.isEmpty()) {
        const bool x = !qEnvironmentVariableIsEmpty("DISPLAY");
        const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
        platforms = (wayland && !x) ? "wayland" : "xcb";
    }
    if (NamesAPlatformWithoutScreen(platforms)) {
        qputenv("QT_QPA_PLATFORM", platforms);
        return false;
    }
    qputenv("QT_QPA_PLATFORM", platforms + ";offscreen");
    return true;
}

// What Qt says while it opens a display is held back: without a display the program says it in
// one line of its own, or a run goes on offscreen without the complaints about the display.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<HeldMessage> heldMessages;
void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    heldMessages.push_back({type, QByteArray(context.category ? context.category : ""), text});
}

// Qt says this at every start without XDG_RUNTIME_DIR (every cron run), and goes on with a
// runtime folder of its own making: a known, harmless line that is never let through.
bool IsRuntimeFolderNotice(const QString& text) {
    return text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"));
}
QtMessageHandler passOn = nullptr;
void PassOnAllButRuntimeFolderNotice(QtMsgType type, const QMessageLogContext& context,
                                     const QString& text) {
    if (IsRuntimeFolderNotice(text)) return;
    if (passOn != nullptr) {
        passOn(type, context, text);
    } else {
        qt_message_output(type, context, text);
    }
}

void PassHeldMessagesOn(bool dropDisplayComplaints) {
    for (const HeldMessage& message : heldMessages) {
        if (dropDisplayComplaints && message.category.startsWith("qt.qpa.")) continue;
        if (IsRuntimeFolderNotice(message.text)) continue;
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        qt_message_output(message.type, context, message.text);
    }
    heldMessages.clear();
}

}  // namespace

int main(int argc, char** argv) {
    quorvel::app::CatchEndSignals();
    const bool offscreenAsLastResort = ChoosePlatforms();
    // Qt is given the program's name alone: every argument is Quorvel's command line, and Qt
    // acts on none of them ("-style", "-reverse", "-platform" included).
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    const QtMessageHandler previousHandler = qInstallMessageHandler(HoldMessage);
    QApplication app(qtArgc, qtArgv);
    passOn = previousHandler;
    qInstallMessageHandler(PassOnAllButRuntimeFolderNotice);

    const bool noDisplay =
        offscreenAsLastResort && QGuiApplication::platformName() == QLatin1String("offscreen");
    if (noDisplay && !AsksForOneShotRun(argc, argv)) {
        std::fprintf(stderr, "%s\n", kNoDisplayLine);
        return 1;
    }
    PassHeldMessagesOn(noDisplay);
    quorvel::app::WatchForEndSignals();
    if (const auto trouble = quorvel::app::EnterDesktopFolder()) {
        std::fprintf(stderr, "%s\n", trouble->c_str());
    }

    quorvel::qt::QtPlatform platform;
    // While an exchange with a remote replica waits on the network, the windows keep painting and
    // the timers keep ticking, as in the run's own yields.
    platform.setReplicationEngine(quorvel::app::EndingEngine(
        quorvel::replication::MakeSqliteEngine([&platform] { platform.yield(); })));
    platform.setCommandLine(argc, argv);
    quorvel::RunValues values;
    quorvel::MainWindow mainWindow(platform, values);
    mainWindow.Load();
    mainWindow.Start();
    return app.exec();
}
