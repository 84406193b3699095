// Platform: everything the tool's logic needs of its surroundings, behind one interface.
//
// The logic (settings, sync, mainwindow, settingsdialog) is written against this interface alone.
// QtPlatform (platform/qt) is the real implementation; SimPlatform (platform/sim) is its twin for
// tests, with a virtual clock, timers that fire as virtual time passes, and scripted answers for
// message boxes, file choosers, modal forms and pop-up menus. The Platform outlives every form
// it creates. All calls are made on the user-interface thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Forms.h"
#include "platform/ReplicationEngine.h"

namespace quorvel {

class Platform {
public:
    virtual ~Platform() = default;

    // The clock: seconds since midnight of the day the program started, with fractions. It goes
    // on past 86,400 at midnight and never jumps when the wall clock is changed.
    virtual double clockSeconds() = 0;
    // The current date as the system writes a short date, and the time of day with seconds.
    virtual std::string currentDateText() = 0;
    virtual std::string currentTimeText() = 0;

    // Handles the events that are pending (timer ticks that are due, clicks, repaints), each to
    // its end, then returns at once: it never waits for events. A platform may leave events for
    // a following yield when the last one came less than a millisecond before. A loop that waits
    // for the clock calls yieldUntil instead, which sleeps.
    virtual void yield() = 0;
    // A yield inside a loop that waits for the clock to reach a deadline: handles what is
    // pending, then sleeps until the next event or the deadline, whichever comes first.
    virtual void yieldUntil(double /*clockDeadline*/) { yield(); }

    // The text that follows the program's name on its command line.
    virtual std::string commandLine() = 0;
    // The folder that holds the program's file.
    virtual std::string programDirectory() = 0;
    // The application title, e.g. "Quorvel 1.0.0".
    virtual std::string applicationTitle() = 0;
    // The path separator ("/" on Linux, "\" on Windows).
    virtual std::string pathSeparator() = 0;

    virtual FileSystem& fileSystem() = 0;
    virtual DBEngine& replicationEngine() = 0;

    // The screen's size in twips.
    virtual int screenWidthTwips() = 0;
    virtual int screenHeightTwips() = 0;

    // A message box with an OK button only and no icon. Without a caption it bears the
    // application title; an empty caption is shown empty. Returns when it is closed.
    virtual void messageBox(const std::string& text,
                            const std::optional<std::string>& caption = std::nullopt) = 0;

    // The file chooser in open-file mode. filter is "Description|pattern" as the tool writes it.
    // Returns the chosen path, or an empty text when the user cancelled. A typed name need not
    // exist; one that names a remote replica (ssh://..., ReplicaNames.h) comes back exactly as
    // typed, without a test of the local file system.
    virtual std::string chooseFileToOpen(const std::string& title, const std::string& initialDir,
                                         const std::string& filter) = 0;

    // A new, hidden form. The platform keeps it alive until the returned pointer is dropped.
    virtual std::unique_ptr<Form> createForm(const std::string& name, FormStyle style) = 0;

    // Ends the process at once with the given exit status; handles no further event.
    [[noreturn]] virtual void endProcess(int status) = 0;
};

}  // namespace quorvel
