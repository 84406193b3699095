// The desktop program: the Qt platform, the replication engine, the run-time values and the
// main window, which runs everything from its timers until it ends the process.
#include <QApplication>
#include <cstdlib>

#include "mainwindow/MainWindow.h"
#include "platform/qt/QtPlatform.h"
#include "replication/SqliteEngine.h"
#include "settings/RunValues.h"

namespace {

// Where both Wayland and X are at hand, X: a Wayland compositor ignores the window positions
// that the program sets (the main window is centred, the settings dialog placed beside it).
void PreferX11() {
    const bool unset = std::getenv("QT_QPA_PLATFORM") == nullptr;
    if (unset && std::getenv("WAYLAND_DISPLAY") != nullptr && std::getenv("DISPLAY") != nullptr) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    PreferX11();
    QApplication app(argc, argv);
    quorvel::qt::QtPlatform platform;
    platform.setEngine(quorvel::replication::MakeSqliteEngine());
    quorvel::RunValues values;
    quorvel::MainWindow mainWindow(platform, values);
    mainWindow.Load();
    mainWindow.Start();
    return app.exec();
}
