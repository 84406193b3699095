/*
 * Each call is written to the record before its result is settled, so calls scripted to fail leave
 * their trace too. Control passes from Workspaces to the single workspace, whose OpenDatabase
 * makes a new database object per successful open, and from there to Synchronize and Close. These
 * objects keep no script of their own: they share the engine's queues, rules and counters through
 * a reference.
 */
#include "support/ScriptedEngine.h"

#include "platform/ReplicaNames.h"

namespace quorvel {

class ScriptedEngine::ScriptedDatabase : public Database {
public:
    ScriptedDatabase(ScriptedEngine& engine, std::string source)
        : engine_(engine), source_(std::move(source)) {
        ++engine_.openDatabases_;
    }
    ~ScriptedDatabase() override {
        // Close has already counted a closed source down, so this covers only one dropped while
        // open.
        if (!closed_) --engine_.openDatabases_;
    }

    Status Synchronize(const std::string& targetPath, int exchangeType) override {
        engine_.calls_.push_back("Synchronize(" + targetPath + "," + std::to_string(exchangeType) +
                                 ")");
        if (closed_) engine_.misuses_.push_back("Synchronize after Close");
        // A pair not seen before starts at 0 in the map, so its first exchange gets 1 and its next
        // 2; the reverse direction is counted apart.
        Exchange exchange{source_, targetPath, exchangeType,
                          ++engine_.pairExchanges_[{source_, targetPath}]};
        engine_.exchanges_.push_back(exchange);
        // Tested before this exchange counts itself: an outer one sees 0, one begun inside its
        // waits sees 1.
        if (engine_.runningExchanges_ > 0) ++engine_.nestedExchanges_;
        ++engine_.runningExchanges_;
        // Counted down on every way out: a handler inside a wait may end the process.
        struct Running {
            int& count;
            ~Running() { --count; }
        } running{engine_.runningExchanges_};
        if (engine_.exchangeSeconds_ > 0) engine_.platform_.advanceClock(engine_.exchangeSeconds_);
        if (IsRemoteReplicaName(source_) || IsRemoteReplicaName(targetPath))
            engine_.WaitOnNetwork();
        // Settled after the waits, so an exchange begun inside them takes the front queued result
        // first.
        const bool succeeds = engine_.Decide(kSynchronize, [&] {
            return !engine_.exchangeRule_ || engine_.exchangeRule_(exchange);
        });
        if (exchangeType != kTwoWayExchange) return Status::Error("unsupported exchange type");
        return succeeds ? Status::Ok() : Status::Error("scripted exchange failure: " + targetPath);
    }

    Status Close() override {
        engine_.calls_.push_back("Close");
        if (closed_) {
            engine_.misuses_.push_back("Close after Close");
            return Status::Error("already closed");
        }
        // Set whatever the result below, so a scripted close failure still leaves the source
        // closed and counted down once.
        closed_ = true;
        --engine_.openDatabases_;
        const bool succeeds = engine_.Decide(kClose, [] { return true; });
        return succeeds ? Status::Ok() : Status::Error("scripted close failure: " + source_);
    }

private:
    ScriptedEngine& engine_;
    std::string source_;
    bool closed_ = false;
};

class ScriptedEngine::ScriptedWorkspace : public Workspace {
public:
    explicit ScriptedWorkspace(ScriptedEngine& engine) : engine_(engine) {}

    Status OpenDatabase(const std::string& path, std::unique_ptr<Database>* database) override {
        engine_.calls_.push_back("OpenDatabase(" + path + ")");
        // Cleared first, so a failed open leaves null.
        database->reset();
        const bool succeeds = engine_.Decide(
            kOpenDatabase, [&] { return !engine_.openRule_ || engine_.openRule_(path); });
        if (!succeeds) return Status::Error("scripted open failure: " + path);
        *database = std::make_unique<ScriptedDatabase>(engine_, path);
        return Status::Ok();
    }

private:
    ScriptedEngine& engine_;
};

ScriptedEngine::ScriptedEngine(SimPlatform& platform)
    : platform_(platform), workspace_(std::make_unique<ScriptedWorkspace>(*this)) {
    platform_.setEngine(this);
}

// Defined here because deleting the workspace needs its complete type.
ScriptedEngine::~ScriptedEngine() = default;

Workspace* ScriptedEngine::Workspaces(int index) {
    calls_.push_back("Workspaces(" + std::to_string(index) + ")");
    // Runs before the index is tested, so Workspaces(1) uses up a queued result as well.
    const bool succeeds = Decide(kWorkspaces, [] { return true; });
    return succeeds && index == 0 ? workspace_.get() : nullptr;
}

void ScriptedEngine::WaitOnNetwork() {
    for (int i = 0; i < remoteWaits_; ++i) {
        // The clock moves before the hook runs, so the hook sees the new time; 3 waits add 0.15 s.
        platform_.advanceClock(kWaitSeconds);
        ++waits_;
        if (waiting_) waiting_();
    }
}

bool ScriptedEngine::Decide(Operation operation, const std::function<bool()>& fallback) {
    std::deque<bool>& results = queued_[operation];
    // A rule is not consulted while a result is queued: after queuing false and true, the third
    // call is the first to reach fallback.
    if (results.empty()) return fallback();
    const bool succeeds = results.front();
    results.pop_front();
    return succeeds;
}

}  // namespace quorvel
