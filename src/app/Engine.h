// The replication engine of the desktop program.
#pragma once

#include <memory>

#include "platform/ReplicationEngine.h"

namespace quorvel {

// The SQLite replication engine where the program was built with it; otherwise an engine whose
// every call fails with "replication engine not available".
std::unique_ptr<DBEngine> CreateReplicationEngine();

}  // namespace quorvel
