#include "app/Engine.h"

#ifdef QUORVEL_HAVE_REPLICATION
#include "replication/SqliteEngine.h"
#endif

namespace quorvel {

namespace {

class UnavailableEngine : public DBEngine, public Workspace {
public:
    Workspace* Workspaces(int index) override { return index == 0 ? this : nullptr; }
    Status OpenDatabase(const std::string&, std::unique_ptr<Database>* database) override {
        database->reset();
        return Status::Error("replication engine not available");
    }
};

}  // namespace

// The one place where the program picks its engine.
std::unique_ptr<DBEngine> CreateReplicationEngine() {
#ifdef QUORVEL_HAVE_REPLICATION
    return replication::MakeSqliteEngine();
#else
    return std::make_unique<UnavailableEngine>();
#endif
}

}  // namespace quorvel
