/*
 * Registers a GoogleTest environment during static initialization that owns the QApplication from
 * before the first test until after the last, and gives the tests two waits that keep the
 * platform's events running.
 */
#include "QtTestApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace quorvel::qt {

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication refers to argc and argv for its whole life, so they are members declared before
    // app_.
    int argc_ = 1;
    char name_[8] = "qt_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

bool YieldUntil(Platform& platform, const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    // Sleeps between looks until an event comes, ten milliseconds at most.
    while (!done() && clock.elapsed() < limitMs) {
        platform.yieldUntil(platform.clockSeconds() + 0.01);
    }
    // Asked once more, so a condition met during the last yield still counts.
    return done();
}

void YieldFor(Platform& platform, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) platform.yieldUntil(platform.clockSeconds() + 0.01);
}

}  // namespace quorvel::qt
