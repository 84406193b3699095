// Lock waits: every connection of the engine waits for another's lock the same way, up to the
// busy timeout, calling the caller's waiting hook all along; local exchanges and the local side
// of an exchange with a remote replica alike.
#include "replication/store/Busy.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "ChannelPair.h"
#include "TestUtil.h"
#include "replication/store/Store.h"

namespace quorvel::replication::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds an exclusive lock on path from construction until after for has passed.
class LockHeld {
public:
    LockHeld(const std::string& path, std::chrono::milliseconds hold) : holder_(path) {
        holder_.Exec("BEGIN EXCLUSIVE");
        release_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            holder_.Exec("ROLLBACK");
        });
    }
    ~LockHeld() { release_.join(); }

private:
    Client holder_;
    std::thread release_;
};

class LockWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        Client(a).Exec("CREATE TABLE t(k TEXT PRIMARY KEY, v)");
        MustInit(a);
        MustClone(a, b);
        Client(a).Exec("INSERT INTO t VALUES ('x', 1)");
    }
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
};

TEST_F(LockWaitTest, AnExchangeWaitsForALockUpToTheBusyTimeoutCallingItsHook) {
    struct Case {
        const char* what;
        bool remote;    // through the replica protocol, this side's file locked
        bool lockNear;  // the file of this side (else the other)
        std::chrono::milliseconds hold, timeout;
        bool succeeds;
    } cases[] = {
        {"local, the target locked a while", false, false, 400ms, 10000ms, true},
        {"local, the source locked a while", false, true, 400ms, 10000ms, true},
        {"local, locked past the timeout", false, false, 1500ms, 150ms, false},
        {"remote, this side locked a while", true, true, 400ms, 10000ms, true},
        {"remote, this side locked past the timeout", true, true, 1500ms, 150ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client(a).Exec("INSERT OR REPLACE INTO t VALUES ('y', '" + std::string(c.what) + "')");
        const std::string beforeA = Dump(a), beforeB = Dump(b);
        ShortBusyTimeout timeout(c.timeout);
        std::atomic<int> calls{0};
        ExchangeOptions options;
        options.waiting = [&] { ++calls; };
        Status st;
        Clock::duration took;
        {
            LockHeld lock(c.lockNear ? a : b, c.hold);
            const auto start = Clock::now();
            st = c.remote ? ExchangeInProcess(a, b, true, nullptr, options)
                          : Exchange(a, b, nullptr, options);
            took = Clock::now() - start;
        }
        if (c.succeeds) {
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(Dump(a), Dump(b));
            // At least every 50 ms while it waited: generously, a quarter of that.
            EXPECT_GE(calls.load(), c.hold / 50ms / 4)
                << "calls while waiting " << c.hold.count() << " ms";
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.message().find("locked by another connection; nothing was changed"),
                      std::string::npos)
                << st.message();
            EXPECT_EQ(st.code(), StatusCode::kBusy) << st.message();
            EXPECT_LT(took, c.hold) << "it waited for the lock past its timeout";
            EXPECT_EQ(Dump(a), beforeA);
            EXPECT_EQ(Dump(b), beforeB);
        }
    }
}

TEST_F(LockWaitTest, TheInnermostHookIsCalledAndAZeroTimeoutDoesNotWait) {
    int outer = 0, inner = 0;
    auto tryWrite = [&] {
        sql::Connection db;
        Status st = OpenReplicaFile(b, true, &db);
        if (st) st = db.Exec("BEGIN IMMEDIATE");
        return st;
    };
    LockHeld lock(b, 1500ms);
    ShortBusyTimeout timeout(200ms);
    LockWaitHook outerHook([&] { ++outer; });
    {
        LockWaitHook innerHook([&] { ++inner; });
        EXPECT_FALSE(tryWrite().ok());
    }
    EXPECT_GT(inner, 0);
    EXPECT_EQ(outer, 0);
    EXPECT_FALSE(tryWrite().ok());
    EXPECT_GT(outer, 0);
    const int before = outer;
    ShortBusyTimeout none(0ms);
    const auto start = Clock::now();
    EXPECT_FALSE(tryWrite().ok());
    EXPECT_LT(Clock::now() - start, 150ms);
    EXPECT_EQ(outer, before);
}

}  // namespace
}  // namespace quorvel::replication::test
