// ScriptedEngine: a replication engine for tests on the simulated platform. It touches no file;
// each call succeeds or fails as the test scripted it, and every call is recorded in order.
//
//   SimPlatform platform;
//   ScriptedEngine engine(platform);  // becomes platform.replicationEngine()
//
// How a call's result is decided, first rule that applies:
//   1. a result queued for that operation: queue(ScriptedEngine::kSynchronize, false) makes the
//      next exchange fail; queue(kWorkspaces, false) makes the next Workspaces(0) give nullptr;
//      queued results are used up one per call, in order;
//   2. for OpenDatabase, the open rule, given the source path (setOpenRule);
//      for Synchronize, the exchange rule, given the source, the target and how many exchanges
//      of that pair (this one included) the engine has seen (setExchangeRule);
//   3. success. An exchange type other than kTwoWayExchange always fails, as the real engine's.
//
// The record, calls(), holds one text per call: "Workspaces(0)", "OpenDatabase(<path>)",
// "Synchronize(<target>,<type>)" and "Close". openDatabases() counts the sources opened and
// neither closed nor destroyed; misuses() lists a Database used after its Close.
//
// setExchangeSeconds(s) makes every exchange take s seconds of virtual time: the engine moves the
// platform's clock on by s (SimPlatform::advanceClock), as a long exchange that does not yield
// would, so that timers fall due meanwhile but none runs inside the exchange.
//
// setRemoteWaits(n, waiting) makes every exchange with a remote replica (a source or target
// named ssh:..., ReplicaNames.h) wait on the network as the real engine does: n times it moves
// the clock on by 50 ms and calls waiting, the hook the desktop program hands the engine (its
// platform's yield). Local exchanges never call it. nestedExchanges() counts the exchanges that
// began while another was still running (inside its waits).
//
// Declare the engine after the SimPlatform (so that it is destroyed first) and let it outlive
// everything that synchronizes through it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ReplicationEngine.h"
#include "platform/sim/SimPlatform.h"

namespace quorvel {

class ScriptedEngine : public DBEngine {
public:
    enum Operation { kWorkspaces, kOpenDatabase, kSynchronize, kClose };

    struct Exchange {
        std::string source;
        std::string target;
        int exchangeType = 0;
        // 1 for the first exchange of this (source, target) pair, 2 for the second, ...
        int nthOfPair = 0;
    };

    explicit ScriptedEngine(SimPlatform& platform);
    ~ScriptedEngine() override;

    // --- Scripting ---
    void queue(Operation operation, bool succeeds) { queued_[operation].push_back(succeeds); }
    void setOpenRule(std::function<bool(const std::string& source)> rule) {
        openRule_ = std::move(rule);
    }
    void setExchangeRule(std::function<bool(const Exchange&)> rule) {
        exchangeRule_ = std::move(rule);
    }
    void setExchangeSeconds(double seconds) { exchangeSeconds_ = seconds; }
    void setRemoteWaits(int count, std::function<void()> waiting) {
        remoteWaits_ = count;
        waiting_ = std::move(waiting);
    }
    static constexpr double kWaitSeconds = 0.05;

    // --- The record ---
    const std::vector<std::string>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }
    // Every Synchronize call, in order.
    const std::vector<Exchange>& exchanges() const { return exchanges_; }
    int openDatabases() const { return openDatabases_; }
    // How often the waiting hook was called, and how many exchanges began inside another's.
    int waits() const { return waits_; }
    int nestedExchanges() const { return nestedExchanges_; }
    const std::vector<std::string>& misuses() const { return misuses_; }

    // DBEngine
    Workspace* Workspaces(int index) override;

private:
    class ScriptedWorkspace;
    class ScriptedDatabase;

    // The waits of one exchange with a remote replica (setRemoteWaits).
    void WaitOnNetwork();
    // The queued result for operation, or fallback() when none is queued.
    bool Decide(Operation operation, const std::function<bool()>& fallback);

    SimPlatform& platform_;
    std::unique_ptr<ScriptedWorkspace> workspace_;
    std::map<Operation, std::deque<bool>> queued_;
    std::function<bool(const std::string&)> openRule_;
    std::function<bool(const Exchange&)> exchangeRule_;
    double exchangeSeconds_ = 0;
    int remoteWaits_ = 0;
    std::function<void()> waiting_;
    int waits_ = 0;
    int runningExchanges_ = 0;
    int nestedExchanges_ = 0;
    std::vector<std::string> calls_;
    std::vector<Exchange> exchanges_;
    std::map<std::pair<std::string, std::string>, int> pairExchanges_;
    int openDatabases_ = 0;
    std::vector<std::string> misuses_;
};

}  // namespace quorvel
