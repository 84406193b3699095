#include "replication/store/Busy.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "replication/Replica.h"
#include "replication/sqlite/Interrupt.h"

namespace quorvel::replication {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps are short so that a lock let go is taken soon; the hook comes well within 50 ms.
constexpr auto kSleepStep = std::chrono::milliseconds(5);
constexpr auto kWaitingStep = std::chrono::milliseconds(40);

thread_local std::function<void()> t_waiting;

// The wait of this thread: a thread runs one statement at a time, so one wait at a time.
struct Wait {
    Clock::time_point start;
    Clock::time_point lastWaiting;
};
thread_local Wait t_wait;

// SQLite's busy handler: count is 0 at the start of each wait for a lock. Returns nonzero to
// try again, 0 to give up (the statement then fails with SQLITE_BUSY).
int OnBusy(void*, int count) {
    const auto now = Clock::now();
    if (count == 0) t_wait = Wait{now, now};
    const auto limit = BusyTimeout();
    // An interrupt request (a signal ending the process) ends the wait at once.
    if (InterruptRequested() || now - t_wait.start >= limit) return 0;
    if (t_waiting && now - t_wait.lastWaiting >= kWaitingStep) {
        t_wait.lastWaiting = now;
        t_waiting();
    }
    const auto left = t_wait.start + limit - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    std::this_thread::sleep_for(std::min<Clock::duration>(kSleepStep, left));
    return 1;
}

}  // namespace

void WaitForLocks(sql::Connection& db) { sqlite3_busy_handler(db.get(), OnBusy, nullptr); }

LockWaitHook::LockWaitHook(std::function<void()> waiting) : before_(t_waiting) {
    if (waiting) t_waiting = std::move(waiting);
}

LockWaitHook::~LockWaitHook() { t_waiting = std::move(before_); }

}  // namespace quorvel::replication
