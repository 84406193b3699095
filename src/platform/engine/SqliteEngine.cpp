#include "platform/engine/SqliteEngine.h"

#include <utility>

#include "replication/Replica.h"

namespace quorvel::replication {

namespace {

class SqliteDatabase : public Database {
public:
    SqliteDatabase(std::string path, std::function<void()> waiting)
        : path_(std::move(path)), waiting_(std::move(waiting)) {}

    Status Synchronize(const std::string& targetPath, int exchangeType) override {
        if (closed_) return Status::Error("the database is closed");
        if (exchangeType != kTwoWayExchange)
            return Status::Error("exchange type " + std::to_string(exchangeType) +
                                 " is not supported; only the two-way exchange (" +
                                 std::to_string(kTwoWayExchange) + ") is");
        ExchangeOptions options;
        options.waiting = waiting_;
        return Exchange(path_, targetPath, nullptr, options);
    }

    Status Close() override {
        if (closed_) return Status::Error("the database is already closed");
        closed_ = true;
        return Status::Ok();
    }

private:
    std::string path_;
    // A copy: a database may outlive the engine that opened it.
    std::function<void()> waiting_;
    bool closed_ = false;
};

class SqliteWorkspace : public Workspace {
public:
    explicit SqliteWorkspace(std::function<void()> waiting) : waiting_(std::move(waiting)) {}

    Status OpenDatabase(const std::string& path, std::unique_ptr<Database>* database) override {
        database->reset();
        // A file is checked now, so errors surface at open time; for an ssh:// name only the
        // form is checked, and the exchange connects and reports what it finds.
        Status st = CheckReplica(path);
        if (!st) return st;
        *database = std::make_unique<SqliteDatabase>(path, waiting_);
        return Status::Ok();
    }

private:
    std::function<void()> waiting_;
};

class SqliteEngine : public DBEngine {
public:
    explicit SqliteEngine(std::function<void()> waiting) : workspace_(std::move(waiting)) {}

    Workspace* Workspaces(int index) override { return index == 0 ? &workspace_ : nullptr; }

private:
    SqliteWorkspace workspace_;
};

}  // namespace

std::unique_ptr<DBEngine> MakeSqliteEngine(std::function<void()> waiting) {
    return std::make_unique<SqliteEngine>(std::move(waiting));
}

}  // namespace quorvel::replication
