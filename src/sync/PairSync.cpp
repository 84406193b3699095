// The pair synchronization: one two-way exchange between a source replica and a target replica,
// through the replication engine's workspace 0. The source is open only for the length of the
// call; every failure of the engine becomes false, and nothing is shown.
#include <memory>

#include "mainwindow/MainWindow.h"

namespace quorvel {

bool MainWindow::SynchronizeDBs(const std::string& strDBName, const std::string& strSyncTargetDB) {
    // An empty source path names no database: the engine is not asked.
    if (strDBName.empty()) return false;

    Workspace* workspace = platform_.replicationEngine().Workspaces(0);
    if (workspace == nullptr) return false;

    std::unique_ptr<Database> source;
    if (!workspace->OpenDatabase(strDBName, &source).ok() || source == nullptr) return false;

    // The source is closed whether or not the exchange succeeded; a failed Close after a good
    // exchange still makes the pair a failure.
    const bool exchanged = source->Synchronize(strSyncTargetDB, kTwoWayExchange).ok();
    const bool closed = source->Close().ok();
    return exchanged && closed;
}

}  // namespace quorvel
