// The pair synchronization: one two-way exchange between a source replica and a target replica.
#pragma once

#include <string>

#include "platform/ReplicationEngine.h"

namespace quorvel {

// Exchanges source with target through the engine's workspace 0. True only when opening the
// source, the exchange and closing all succeeded; every failure of the engine is false. Both
// paths go to the engine as they are, local paths and ssh:// names alike; an empty source path
// names no database and asks the engine nothing. Never shows anything. Yields only inside an
// exchange with a remote replica, while the engine waits on the network (ReplicationEngine.h).
bool SynchronizePair(DBEngine& engine, const std::string& sourcePath,
                     const std::string& targetPath);

}  // namespace quorvel
