// Waiting for another connection's lock: the one way every connection of the engine does it.
//
// SQLite asks what to do when a lock it needs is held; the answer is always this wait. It sleeps
// in short steps until the lock is free or the busy timeout (SetBusyTimeout, the tool's
// --busy-timeout) has passed, and while it waits it calls the waiting hook of its thread at least
// every 50 ms: the place where a caller that must stay responsive (a desktop program painting
// its windows, a hub serving its queue, a far side keeping its peer informed) does its part.
#pragma once

#include <functional>

#include "replication/sqlite/Sqlite.h"

namespace quorvel::replication {

// Makes db wait for locks this way (ConfigureConnection does it for every replica connection).
void WaitForLocks(sql::Connection& db);

// While it lives, lock waits on this thread call waiting at least every 50 ms. Hooks nest: the
// innermost one is called; an empty one leaves the one around it in place.
class LockWaitHook {
public:
    explicit LockWaitHook(std::function<void()> waiting);
    ~LockWaitHook();
    LockWaitHook(const LockWaitHook&) = delete;
    LockWaitHook& operator=(const LockWaitHook&) = delete;

private:
    std::function<void()> before_;
};

}  // namespace quorvel::replication
