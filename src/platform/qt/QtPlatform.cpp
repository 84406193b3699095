#include "platform/qt/QtPlatform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QTime>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/ReplicaNames.h"
#include "platform/qt/QtConvert.h"
#include "platform/qt/QtDialogFrame.h"
#include "platform/qt/QtForm.h"
#include "platform/qt/QtIcon.h"

namespace quorvel::qt {

namespace {

timespec BootTime() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now;
}

// The engine until main() hands over the real one: every call fails and says why.
class MissingEngine : public DBEngine, public Workspace {
public:
    Workspace* Workspaces(int index) override { return index == 0 ? this : nullptr; }
    Status OpenDatabase(const std::string&, std::unique_ptr<Database>* database) override {
        database->reset();
        return Status::Error("replication engine not available");
    }
};

// The window a dialog of the platform's belongs to: the active one, if any. Not a disabled one
// (a form during a run): Qt would disable the dialog with it, and nobody could close it.
QWidget* DialogOwner() {
    QWidget* active = QApplication::activeWindow();
    return active && active->isEnabled() ? active : nullptr;
}

// Repaints a window at most once a frame. A run yields after every exchange and changes what the
// window shows each time; painting the whole window every time would cost more than the exchanges
// themselves. An update asked for within a frame of the last repaint is held back until that
// frame is over, and then made; no update is lost. A disabled window (the main window during a
// run) answers no input, and shows its progress ten times a second. Controls whose widgets lag
// behind (LaggingView) catch up before a repaint is made.
class RepaintPacer : public QObject {
public:
    static constexpr std::chrono::milliseconds kFrame{20};
    static constexpr std::chrono::milliseconds kDisabledFrame{100};

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A window about to be painted shows its controls as they are (LaggingView).
        if (event->type() == QEvent::Expose) LaggingView::CatchUpAll();
        if (event->type() != QEvent::UpdateRequest || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->isWindow()) return false;
        const auto now = std::chrono::steady_clock::now();
        auto [at, added] = lastRepaint_.try_emplace(widget, now - kDisabledFrame);
        if (added) {
            connect(widget, &QObject::destroyed, this,
                    [this, widget] { lastRepaint_.erase(widget); });
        }
        const auto due = at->second + (widget->isEnabled() ? kFrame : kDisabledFrame);
        if (now >= due) {
            at->second = now;
            LaggingView::CatchUpAll();
            return false;
        }
        // Held back: the same request comes again when the frame is over.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        QPointer<QWidget> target = widget;
        QTimer::singleShot(wait, widget, [target] {
            if (target) QCoreApplication::postEvent(target, new QEvent(QEvent::UpdateRequest));
        });
        return true;
    }

private:
    std::map<QObject*, std::chrono::steady_clock::time_point> lastRepaint_;
};

}  // namespace

QtPlatform::QtPlatform(std::unique_ptr<DBEngine> engine)
    : startTimeOfDay_(QTime::currentTime().msecsSinceStartOfDay() / 1000.0),
      startBoot_(BootTime()),
      fileSystem_(MakePosixFileSystem()),
      engine_(std::move(engine)),
      missingEngine_(std::make_unique<MissingEngine>()) {
    // The process ends through endProcess() alone, never because its last window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    repaintPacer_ = std::make_unique<RepaintPacer>();
    QCoreApplication::instance()->installEventFilter(repaintPacer_.get());
    QApplication::setWindowIcon(ToolIcon());
    // Japanese for every text, the toolkit's own included; and fonts that can show it.
    if (qtTranslations_.load(QStringLiteral("qtbase_ja"),
                             QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&qtTranslations_);
    }
    QFont font = QApplication::font();
    QStringList families = font.families();
    if (families.isEmpty()) families << font.family();
    families << FontFamiliesFor({});
    families.removeDuplicates();
    font.setFamilies(families);
    QApplication::setFont(font);
}

QtPlatform::~QtPlatform() {
    QCoreApplication::removeTranslator(&qtTranslations_);
    // Windows of forms that are gone are deleted later; let that happen now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool QtPlatform::WithoutScreen() {
    const QString name = QGuiApplication::platformName();
    return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

double QtPlatform::clockSeconds() {
    // The time of day at the start plus the time elapsed since, on a clock that counts suspend
    // and is never set: it goes on past midnight and never jumps.
    const timespec now = BootTime();
    const double elapsed = static_cast<double>(now.tv_sec - startBoot_.tv_sec) +
                           static_cast<double>(now.tv_nsec - startBoot_.tv_nsec) / 1e9;
    return startTimeOfDay_ + elapsed;
}

std::string QtPlatform::currentDateText() {
    return ToStdString(ShortDateText(QDate::currentDate(), QLocale::system()));
}

std::string QtPlatform::currentTimeText() {
    return ToStdString(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
}

void QtPlatform::yield() {
    // What is pending, and no wait. A run yields thousands of times between two exchanges (once
    // per target list for each source); the event loop is asked at most once a millisecond,
    // which keeps those yields cheap, and nothing waits a millisecond longer for it.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastEventsHandled_ < kYieldSpacing) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    lastEventsHandled_ = std::chrono::steady_clock::now();
}

void QtPlatform::yieldUntil(double clockDeadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    lastEventsHandled_ = std::chrono::steady_clock::now();
    const double remaining = clockDeadline - clockSeconds();
    if (remaining <= 0) return;
    // Sleep until the next event or the deadline; bounded by a second all the same.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(static_cast<int>(std::ceil(std::min(remaining, 1.0) * 1000.0)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::string QtPlatform::commandLine() { return commandLine_; }

void QtPlatform::setCommandLine(int argc, const char* const* argv) {
    // The arguments' bytes as they came, joined by blanks; Qt has seen none of them.
    commandLine_.clear();
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine_ += ' ';
        commandLine_ += argv[i];
    }
}

std::string QtPlatform::programDirectory() {
    return ToStdString(QCoreApplication::applicationDirPath());
}

std::string QtPlatform::applicationTitle() { return std::string("Quorvel ") + QUORVEL_VERSION; }

DBEngine& QtPlatform::replicationEngine() { return engine_ ? *engine_ : *missingEngine_; }

int QtPlatform::screenWidthTwips() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? PixelsToTwipsX(screen->geometry().width()) : 0;
}

int QtPlatform::screenHeightTwips() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? PixelsToTwipsY(screen->geometry().height()) : 0;
}

void QtPlatform::messageBox(const std::string& text, const std::optional<std::string>& caption) {
    const std::string shownCaption = caption.value_or(applicationTitle());
    if (WithoutScreen()) {
        std::fprintf(stderr, "[%s] %s\n", shownCaption.c_str(),
                     ToStdString(ShownText(ToQString(text))).c_str());
        std::fflush(stderr);
        return;
    }
    // On the heap, watched: the box goes with its owner should the owner go first.
    QPointer<QMessageBox> box =
        NewPlainMessageBox(DialogOwner(), ShownText(ToQString(text)), WindowTitle(shownCaption));
    box->exec();
    delete box.data();
}

std::string QtPlatform::chooseFileToOpen(const std::string& title, const std::string& initialDir,
                                         const std::string& filter) {
    const QString folder = initialDir.empty() ? QStringLiteral("/") : ToQString(initialDir);
    QPointer<QFileDialog> dialog = new QFileDialog(DialogOwner(), ToQString(title), folder);
    // Qt's own dialog on every desktop, so that the patterns match without regard to case.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // The user may type the name of a file that does not exist.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setFilter(dialog->filter() & ~QDir::CaseSensitive);
    if (!filter.empty()) dialog->setNameFilters(ToQtNameFilters(filter));
    dialog->setWindowModality(Qt::ApplicationModal);
    KeepRestored(dialog);
    std::string chosen;
    if (dialog->exec() == QDialog::Accepted && dialog) {
        const QStringList files = dialog->selectedFiles();
        // Qt makes a typed name a path under the folder shown; a remote replica's name is kept
        // as the user typed it.
        const auto* nameField = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        const std::string typed = nameField ? ToStdString(nameField->text()) : std::string();
        if (!files.isEmpty()) chosen = TypedChooserResult(typed, ToStdString(files.front()));
    }
    delete dialog.data();
    return chosen;
}

std::unique_ptr<Form> QtPlatform::createForm(const std::string& name, FormStyle style) {
    return std::make_unique<QtForm>(name, style);
}

void QtPlatform::endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace quorvel::qt
