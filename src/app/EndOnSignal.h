// SIGTERM (systemd stopping the unit) and SIGINT end the process at once, as closing the main
// window does: no question, nothing saved, the run log as the last write left it. An exchange in
// progress is never cut off mid-write: it is interrupted, rolls both files back and closes them,
// and the process ends as soon as it returns, so no hot journal is left behind.
//
// The process ends by the signal itself (its default action, raised again), so that a parent
// sees how it ended: a shell reports 143 or 130, and systemd a clean stop.
#pragma once

#include <memory>

#include "platform/ReplicationEngine.h"

namespace quorvel::app {

// Catches the two signals from now on; a signal that comes before WatchForEndSignals() ends
// the process at the first event-loop pass after it.
void CatchEndSignals();

// Ends the process when a caught signal is pending and no engine call is in progress; else
// does nothing. Called from the event loop and after every engine call of EndingEngine().
void WatchForEndSignals();  // needs the QCoreApplication

// The engine, with every call watched: a signal caught during a call ends the process when the
// call returns.
std::unique_ptr<DBEngine> EndingEngine(std::unique_ptr<DBEngine> engine);

}  // namespace quorvel::app
