// The pair synchronization: one two-way exchange between a source replica and a target replica.
#pragma once

#include <string>

#include "platform/ReplicationEngine.h"

namespace quorvel {

// Exchanges source with target through the engine's workspace 0. True only when opening the
// source, the exchange and closing all succeeded; every failure of the engine is false. An empty
// source path names no database and asks the engine nothing. Never shows anything, never yields.
bool SynchronizePair(DBEngine& engine, const std::string& sourcePath,
                     const std::string& targetPath);

}  // namespace quorvel
