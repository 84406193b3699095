// The SQLite replication engine behind the platform's DBEngine interface.
//
// MakeSqliteEngine() returns an engine that owns its single workspace; databases opened through
// it are owned by the caller's unique_ptr. Each Synchronize is one Exchange() from Replica.h.
#pragma once

#include <memory>

#include "platform/ReplicationEngine.h"

namespace quorvel::replication {

std::unique_ptr<DBEngine> MakeSqliteEngine();

}  // namespace quorvel::replication
