// SyncRun: the synchronization run, every sync pair of a window's lists twice, with the outcome of
// the second exchange in the run log and in the status area.
//
// The run reaches its window only through RunWindow. It yields to the event queue only before each
// change of a target list's visibility and after each pair synchronization, and the engine yields
// inside an exchange with a remote replica while it waits on the network; the window takes no
// input for the whole run, and the lists are read anew after every yield (docs/architecture.md).
#pragma once

#include <string>

#include "platform/Platform.h"
#include "settings/RunValues.h"
#include "settings/SyncListWindow.h"

namespace quorvel {

// What a run needs of the window it runs in.
class RunWindow {
public:
    virtual ~RunWindow() = default;
    // The source list and the target lists the run walks.
    virtual SyncListWindow syncList() = 0;
    // The status area that shows the lines of the run.
    virtual TextBox& statusArea() = 0;
    // The banner, hidden while the run goes on.
    virtual Label& banner() = 0;
    // Whether the window takes input.
    virtual void setInputEnabled(bool enabled) = 0;
};

class SyncRun {
public:
    SyncRun(RunWindow& window, Platform& platform, RunValues& values);
    SyncRun(const SyncRun&) = delete;
    SyncRun& operator=(const SyncRun&) = delete;

    // Runs once. True when the settings file was found and every pair's second synchronization
    // succeeded. Without a readable settings file the run changes nothing but
    // values.SettingFileFound.
    bool Run();

    // Adds a line to the status area and puts the caret at its end.
    static void AddStatusLine(TextBox& statusArea, const std::string& line);

private:
    RunWindow& window_;
    Platform& platform_;
    RunValues& values_;
};

}  // namespace quorvel
