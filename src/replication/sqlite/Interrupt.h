// Where an interrupt request (RequestInterrupt() in replication/Replica.h) is seen: where an
// exchange runs SQLite statements (its progress handler), waits on another program's lock (the
// busy handler of every replica connection) and waits on a remote peer; the exchange then fails as
// one past its time limit does. It is never withdrawn.
#pragma once

namespace quorvel::replication {

// Safe to call from a signal handler and from any thread.
bool InterruptRequested() noexcept;

// The busy handler of every replica connection: waits for another program's lock in steps of at
// most 10 ms, up to timeoutMs in all (SQLite's busy timeout), and gives up at once on an
// interrupt request. arg holds timeoutMs.
int WaitWhileLocked(void* timeoutMs, int timesCalled);

}  // namespace quorvel::replication
