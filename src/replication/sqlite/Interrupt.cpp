#include "replication/sqlite/Interrupt.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

#include "replication/Replica.h"

namespace quorvel::replication {

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> g_interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kLockWaitStepMs = 10;

}  // namespace

void RequestInterrupt() noexcept { g_interruptRequested.store(true); }

bool InterruptRequested() noexcept { return g_interruptRequested.load(); }

int WaitWhileLocked(void* timeoutMs, int timesCalled) {
    const auto limit = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(timeoutMs));
    if (InterruptRequested()) return 0;
    if (static_cast<std::int64_t>(timesCalled) * kLockWaitStepMs >= limit) return 0;
    sqlite3_sleep(kLockWaitStepMs);
    return 1;
}

}  // namespace quorvel::replication
