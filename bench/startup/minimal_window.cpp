// The yardstick for Quorvel's start-up: the least a Qt Widgets program does to show a main window
// with one label. It quits when the window has been painted for the first time, so that timing
// the whole command gives start-up to first paint; with --stay it keeps the window open instead,
// for measurements taken while the window is up (mapped state, memory, idle CPU).
//
// On the first paint it writes to standard output how long that took from the start of main()
// and, when the caller put its launch time into BENCH_LAUNCH_REALTIME (seconds since the epoch,
// with a fraction, as bash's $EPOCHREALTIME gives it), from the launch as well.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPaintEvent>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const auto kMainEntered = std::chrono::steady_clock::now();

double SecondsSinceEpoch() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

// A label that reports the window's first paint, since the label is painted with it.
class FirstPaintLabel : public QLabel {
public:
    FirstPaintLabel(const QString& text, bool stay) : QLabel(text), stay_(stay) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (reported_) return;
        reported_ = true;
        Report();
        // Quit once the paint has reached the window system, not from inside the paint.
        if (!stay_) QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }

private:
    static void Report() {
        const double sinceMain =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - kMainEntered).count();
        std::printf("first_paint_since_main_ms=%.1f", sinceMain * 1000.0);
        if (const char* launch = std::getenv("BENCH_LAUNCH_REALTIME"); launch && *launch) {
            std::printf(" first_paint_since_launch_ms=%.1f",
                        (SecondsSinceEpoch() - std::atof(launch)) * 1000.0);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    bool stay_;
    bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Minimal Window"));
    window.setCentralWidget(new FirstPaintLabel(QStringLiteral("Hello"), stay));
    // The size of Quorvel's main window, so that both paint as much.
    window.resize(496, 419);
    window.show();

    // A window that is never painted (no display that exposes it) must not hang the benchmark.
    if (!stay) {
        QTimer::singleShot(30000, &app, [] {
            std::fprintf(stderr, "minimal_window: no paint within 30 s\n");
            QCoreApplication::exit(2);
        });
    }
    return app.exec();
}
