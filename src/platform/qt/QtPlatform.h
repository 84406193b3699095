// QtPlatform: the platform on Qt 6 Widgets, for the desktop program.
//
// Made once by main() after the QApplication, and kept until the end. It owns the file system,
// the replication engine that main() hands it, and the Japanese translations of Qt's own texts;
// the forms it creates belong to the callers. Twips convert to pixels at the primary screen's
// logical DPI. On a platform without a screen ("offscreen", "minimal") message boxes go to
// stderr instead and return at once, as if OK were pressed.
#pragma once

#include <QTranslator>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/Platform.h"

namespace quorvel::qt {

class QtPlatform : public Platform {
public:
    // engine is what replicationEngine() hands out; without one, every call of the engine fails.
    explicit QtPlatform(std::unique_ptr<DBEngine> engine = nullptr);
    ~QtPlatform() override;
    QtPlatform(const QtPlatform&) = delete;
    QtPlatform& operator=(const QtPlatform&) = delete;

    double clockSeconds() override;
    std::string currentDateText() override;
    std::string currentTimeText() override;
    void yield() override;
    void yieldUntil(double clockDeadline) override;
    std::string commandLine() override;
    std::string programDirectory() override;
    std::string applicationTitle() override;
    std::string pathSeparator() override { return "/"; }
    FileSystem& fileSystem() override { return *fileSystem_; }
    DBEngine& replicationEngine() override;
    int screenWidthTwips() override;
    int screenHeightTwips() override;
    void messageBox(const std::string& text,
                    const std::optional<std::string>& caption = std::nullopt) override;
    std::string chooseFileToOpen(const std::string& title, const std::string& initialDir,
                                 const std::string& filter) override;
    std::unique_ptr<Form> createForm(const std::string& name, FormStyle style) override;
    [[noreturn]] void endProcess(int status) override;

    // The command line: the arguments after the program's name, joined by blanks, their bytes
    // as given. QApplication is given none of them, so that Qt acts on none.
    void setCommandLine(int argc, const char* const* argv);

    // Replaces the engine that replicationEngine() hands out. main() sets it before the main
    // window loads, once the engine can be given this platform's yield to call while it waits.
    void setReplicationEngine(std::unique_ptr<DBEngine> engine) { engine_ = std::move(engine); }

    // Whether the Qt platform has no screen to show windows on.
    static bool WithoutScreen();

private:
    double startTimeOfDay_;  // seconds since local midnight when the platform was made
    timespec startBoot_;     // CLOCK_BOOTTIME then
    std::unique_ptr<FileSystem> fileSystem_;
    std::unique_ptr<DBEngine> engine_;
    std::unique_ptr<DBEngine> missingEngine_;
    std::string commandLine_;
    QTranslator qtTranslations_;
    std::unique_ptr<QObject> repaintPacer_;
    // When a yield last handled events; yields closer together than kYieldSpacing return at once.
    static constexpr std::chrono::microseconds kYieldSpacing{1000};
    std::chrono::steady_clock::time_point lastEventsHandled_{};
};

}  // namespace quorvel::qt
