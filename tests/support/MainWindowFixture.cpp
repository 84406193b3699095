/*
 * Gives each test a folder of its own and a main window that runs in it. The constructor makes the
 * folder and remembers the process's current directory, loading moves into the folder and builds
 * the window, and the destructor undoes this in reverse. Starting is loading followed by Start(),
 * so both go through the same path.
 */
#include "support/MainWindowFixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace quorvel {

namespace {

std::string MakeTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder from " + pattern);
    }
    return pattern;
}

}  // namespace

MainWindowFixture::MainWindowFixture()
    : workDir(MakeTemporaryFolder()), previousDirectory_(std::filesystem::current_path()) {}

// The current directory is put back before the folder goes, so that the process is not left in a
// removed directory. Errors are ignored, as a destructor must not throw.
MainWindowFixture::~MainWindowFixture() {
    window_.reset();
    std::error_code ignored;
    std::filesystem::current_path(previousDirectory_, ignored);
    std::filesystem::remove_all(workDir, ignored);
}

std::string MainWindowFixture::WorkPath(const std::string& name) const {
    return workDir + "/" + name;
}

void MainWindowFixture::WriteSettingFile(const std::string& bytes) {
    WriteWorkFile(kSettingFileName, bytes);
}

void MainWindowFixture::WriteWorkFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(WorkPath(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing writes out what is still buffered, so the check after it also sees a failure of that
    // last write.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + WorkPath(name));
}

std::optional<std::string> MainWindowFixture::ReadWorkFile(const std::string& name) const {
    std::ifstream in(WorkPath(name), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

MainWindow& MainWindowFixture::LoadMainWindow() { return LoadMainWindow(workDir); }

MainWindow& MainWindowFixture::LoadMainWindow(const std::string& currentDirectory) {
    const Status changed = sim.fileSystem().setCurrentDirectory(currentDirectory);
    EXPECT_TRUE(changed.ok()) << changed.message();
    // Loading again replaces the window, and references to the earlier one become invalid.
    window_ = std::make_unique<MainWindow>(sim, values);
    window_->Load();
    return *window_;
}

MainWindow& MainWindowFixture::StartMainWindow() { return StartMainWindow(workDir); }

MainWindow& MainWindowFixture::StartMainWindow(const std::string& currentDirectory) {
    MainWindow& loaded = LoadMainWindow(currentDirectory);
    loaded.Start();
    return loaded;
}

std::optional<int> MainWindowFixture::ExitStatusOf(const std::function<void()>& action) {
    // Remembered so that a process that had already ended before the action is not reported as
    // ended by it.
    const bool endedBefore = sim.processEnded();
    try {
        action();
    } catch (const SimProcessEnded& ended) {
        return ended.status;
    }
    // An advanceBy() inside the action catches the end itself.
    if (!endedBefore && sim.processEnded()) return sim.exitStatus();
    return std::nullopt;
}

}  // namespace quorvel
