#include "replication/sqlite/Interrupt.h"

#include <atomic>

#include "replication/Replica.h"

namespace quorvel::replication {

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> g_interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestInterrupt() noexcept { g_interruptRequested.store(true); }

bool InterruptRequested() noexcept { return g_interruptRequested.load(); }

}  // namespace quorvel::replication
