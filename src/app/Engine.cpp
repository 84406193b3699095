#include "app/Engine.h"

#include "replication/SqliteEngine.h"

namespace quorvel {

// The one place where the program picks its engine.
std::unique_ptr<DBEngine> CreateReplicationEngine() { return replication::MakeSqliteEngine(); }

}  // namespace quorvel
