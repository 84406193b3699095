// Where an interrupt request (RequestInterrupt() in replication/Replica.h) is seen: where an
// exchange runs SQLite statements (its progress handler), waits on another program's lock (the
// one lock wait, store/Busy.h) and waits on a remote peer; the exchange then fails as
// one past its time limit does. It is never withdrawn.
#pragma once

namespace quorvel::replication {

// Safe to call from a signal handler and from any thread.
bool InterruptRequested() noexcept;

}  // namespace quorvel::replication
