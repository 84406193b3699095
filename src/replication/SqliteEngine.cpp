/*
 * The engine hands out its one workspace, the workspace checks a path and wraps it in a database
 * object, and that object turns each Synchronize into an Exchange with the target path. A database
 * carries only its path and a closed flag, with no connection held between calls.
 */
#include "replication/SqliteEngine.h"

#include "replication/Replica.h"
#include "replication/Store.h"

namespace quorvel::replication {

namespace {

class SqliteDatabase : public Database {
public:
    explicit SqliteDatabase(std::string path) : path_(std::move(path)) {}

    Status Synchronize(const std::string& targetPath, int exchangeType) override {
        if (closed_) return Status::Error("the database is closed");
        if (exchangeType != kTwoWayExchange)
            return Status::Error("exchange type " + std::to_string(exchangeType) +
                                 " is not supported; only the two-way exchange (" +
                                 std::to_string(kTwoWayExchange) + ") is");
        return Exchange(path_, targetPath, nullptr);
    }

    // Closing only sets the flag that Synchronize tests, as there is no connection here to
    // release. A second call is an error, not a no-op.
    Status Close() override {
        if (closed_) return Status::Error("the database is already closed");
        closed_ = true;
        return Status::Ok();
    }

private:
    std::string path_;
    bool closed_ = false;
};

class SqliteWorkspace : public Workspace {
public:
    Status OpenDatabase(const std::string& path, std::unique_ptr<Database>* database) override {
        // Cleared first, so that a failed open leaves the caller with null and not an earlier
        // database.
        database->reset();
        // Check now that the file is a writable replica, so errors surface at open time.
        sql::Connection db;
        Status st = OpenReplica(path, true, &db);
        if (!st) return st;
        *database = std::make_unique<SqliteDatabase>(path);
        return Status::Ok();
    }
};

class SqliteEngine : public DBEngine {
public:
    // The pointer is to a member, so it is valid only while the engine lives.
    Workspace* Workspaces(int index) override { return index == 0 ? &workspace_ : nullptr; }

private:
    SqliteWorkspace workspace_;
};

}  // namespace

std::unique_ptr<DBEngine> MakeSqliteEngine() { return std::make_unique<SqliteEngine>(); }

}  // namespace quorvel::replication
