// The source is open only for the length of the call.
#include "sync/PairSync.h"

#include <memory>

namespace quorvel {

bool SynchronizePair(DBEngine& engine, const std::string& sourcePath,
                     const std::string& targetPath) {
    if (sourcePath.empty()) return false;

    Workspace* workspace = engine.Workspaces(0);
    if (workspace == nullptr) return false;

    std::unique_ptr<Database> source;
    if (!workspace->OpenDatabase(sourcePath, &source).ok() || source == nullptr) return false;

    // The source is closed whether or not the exchange succeeded; a failed Close after a good
    // exchange still makes the pair a failure.
    const bool exchanged = source->Synchronize(targetPath, kTwoWayExchange).ok();
    const bool closed = source->Close().ok();
    return exchanged && closed;
}

}  // namespace quorvel
