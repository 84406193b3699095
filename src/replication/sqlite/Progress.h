// Progress of long engine calls (init, clone, exchange), reported through the caller's callback.
//
// A call that takes a ProgressCallback installs a meter for its thread with ProgressScope; the
// engine's loops then tick it (ProgressTick from C++, _quorvel_tick() from inside set-based SQL
// statements) without knowing whether anybody watches. With no meter installed every tick is a
// no-op, and totals are not even counted.
#pragma once

#include <cstdint>
#include <string>

#include "replication/Replica.h"
#include "replication/sqlite/Sqlite.h"

namespace quorvel::replication {

// Installs callback (when set) as the meter of this thread for the scope's lifetime.
class ProgressScope {
public:
    explicit ProgressScope(const ProgressCallback& callback);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    bool installed_ = false;
};

// A stretch of work with its own total; the previous phase (and its count) comes back when the
// guard ends, so a nested step (recording changes inside an exchange round) does not end the
// outer one.
class ProgressPhase {
public:
    ProgressPhase(const std::string& phase, int64_t total, const char* unit = "rows");
    ~ProgressPhase();
    ProgressPhase(const ProgressPhase&) = delete;
    ProgressPhase& operator=(const ProgressPhase&) = delete;

private:
    bool active_ = false;
    Progress saved_;
};

// Whether a meter is installed: totals are only worth counting then.
bool ProgressWatched();
void ProgressTick(int64_t n = 1);
// Sets the current phase's total once it is known.
void ProgressSetTotal(int64_t total);

// The rows of a table or query (SELECT count(*) FROM what) when watched, else 0.
int64_t CountIfWatched(const sql::Connection& db, const std::string& what);

// Makes _quorvel_tick() (always 1) callable on db: it ticks the meter once per call. It may only
// be used in the engine's own statements, never from a file's triggers or views.
void RegisterProgressFunction(sql::Connection& db);

}  // namespace quorvel::replication
