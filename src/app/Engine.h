// The replication engine of the desktop program.
#pragma once

#include <memory>

#include "platform/ReplicationEngine.h"

namespace quorvel {

// The SQLite replication engine, owned by the caller.
std::unique_ptr<DBEngine> CreateReplicationEngine();

}  // namespace quorvel
