// MainWindowFixture: the shared GoogleTest fixture for tests that drive the main window on the
// simulated platform.
//
// Each test gets a fresh, empty working folder of its own (under the system's temporary folder,
// removed with everything in it when the test ends), a SimPlatform (`sim`) and the program-wide
// RunValues (`values`). The fixture owns all three and the MainWindow it starts; the window is
// destroyed first, then the platform.
//
// Typical use:
//     class MyTest : public MainWindowFixture {};
//     TEST_F(MyTest, Something) {
//         WriteSettingFile("IntervalTime=5\r\nStartUpTime=0\r\nSourceFile=a.mdb\r\n");
//         MainWindow& window = StartMainWindow();   // Load() in the folder, then Start()
//         sim.advanceBy(301);
//         EXPECT_EQ(frmMain().listBox("lstSourceFiles").count(), 1);
//     }
//
// Loading sets the simulated platform's current directory to the working folder (the process's
// own, since the sim's file system is the real one; the fixture puts the previous one back when
// the test ends). A test that replaces the file system (sim.setFileSystem) before loading sees
// that file system asked to change directory instead.
//
// Ending the process on the simulated platform throws SimProcessEnded out of the handler when
// no advanceBy() is running; ExitStatusOf() catches it for a test that calls a handler directly.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mainwindow/MainWindow.h"
#include "platform/sim/SimPlatform.h"
#include "settings/RunValues.h"

namespace quorvel {

class MainWindowFixture : public ::testing::Test {
protected:
    MainWindowFixture();
    ~MainWindowFixture() override;

    // The full path of name inside the working folder.
    std::string WorkPath(const std::string& name) const;
    // Writes bytes, exactly as given, to Quorvel.ini in the working folder.
    void WriteSettingFile(const std::string& bytes);
    // Writes bytes, exactly as given, to a file of the working folder.
    void WriteWorkFile(const std::string& name, const std::string& bytes);
    // The bytes of a file of the working folder; nullopt when it does not exist.
    std::optional<std::string> ReadWorkFile(const std::string& name) const;

    // Constructs the main window and runs its load step (Load()) with the current directory set
    // to currentDirectory (the working folder unless given), without starting it: the form is
    // hidden and both timers are disabled. Fails the test when the directory cannot be set.
    MainWindow& LoadMainWindow();
    MainWindow& LoadMainWindow(const std::string& currentDirectory);
    // LoadMainWindow(), then Start(): the form is shown and both timers run.
    MainWindow& StartMainWindow();
    MainWindow& StartMainWindow(const std::string& currentDirectory);

    // The window that LoadMainWindow() made (which must have been called).
    MainWindow& window() { return *window_; }
    // Its form as the simulated platform made it, for looking up controls by name.
    SimForm& frmMain() { return sim.form("frmMain"); }

    // Runs action; gives the exit status when it ended the process (directly or inside an
    // advanceBy() of its own), nullopt when the process goes on.
    std::optional<int> ExitStatusOf(const std::function<void()>& action);

    std::string workDir;  // the working folder, without a trailing separator
    SimPlatform sim;
    RunValues values;

private:
    std::string previousDirectory_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace quorvel
