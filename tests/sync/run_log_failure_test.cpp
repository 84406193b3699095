// A run log that cannot be deleted, opened, written or closed: the pairs are synchronized all the
// same, every line still reaches the status area, the log is never written over from its first
// byte, the user hears of it once per run, and the window is enabled again.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/FaultyFileSystem.h"
#include "sync/SyncRunFixture.h"

namespace quorvel {
namespace {

const SyncList kOnePair = {{"/r/a.mdb", {"/r/b.mdb"}}};
const std::string kOldLog = "old block\r\n\r\n";
const std::string kOverLimitLog(1024 * 1024 + 1, 'L');

std::string Lines() { return SourceLine("/r/a.mdb") + OkLine("/r/b.mdb"); }

struct FailureCase {
    const char* name;
    std::optional<std::string> logBefore;  // nullopt: no log
    std::function<void(FaultyFileSystem&)> fault;
    std::optional<std::string> logAfter;  // nullopt: still no log
    std::string status;                   // the status area after the run
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FailureCase>& FailureCases() {
    static const std::string block = Block({Lines()});
    static const std::vector<FailureCase> cases = {
        {"CannotBeOpened", std::nullopt,
         [](FaultyFileSystem& fs) { fs.failOpenForWrite(kLogFileName); }, std::nullopt,
         LogFailureLine() + block},
        {"CannotBeOpenedKeepsTheOldLog", kOldLog,
         [](FaultyFileSystem& fs) { fs.failOpenForWrite(kLogFileName); }, kOldLog,
         LogFailureLine() + block},
        // Deleting fails: the long log stays whole, and this run writes nothing into it.
        {"OverTheLimitAndCannotBeDeleted", kOverLimitLog,
         [](FaultyFileSystem& fs) { fs.failRemove(kLogFileName); }, kOverLimitLog,
         LogFailureLine() + block},
        // The disk fills up inside the start line: what fit stays, nothing more is written, and
        // the notice follows the start line that was already shown.
        {"WriteFailsInTheStartLine", kOldLog,
         [](FaultyFileSystem& fs) { fs.failWriteAfterBytes(kLogFileName, 10); },
         kOldLog + StartLine().substr(0, 10), StartLine() + LogFailureLine() + Lines() + "\r\n"},
        // Inside the source line: the notice comes where the failure was met, before the source
        // line reaches the status area.
        {"WriteFailsInTheSourceLine", kOldLog,
         [](FaultyFileSystem& fs) {
             fs.failWriteAfterBytes(kLogFileName,
                                    static_cast<std::int64_t>(StartLine().size()) + 3);
         },
         kOldLog + StartLine() + SourceLine("/r/a.mdb").substr(0, 3),
         StartLine() + LogFailureLine() + Lines() + "\r\n"},
        {"CloseFails", kOldLog, [](FaultyFileSystem& fs) { fs.failClose(kLogFileName); },
         kOldLog + block, block + LogFailureLine()},
    };
    return cases;
}

class RunLogFailureTest : public SyncRunFixture,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunLogFailureTest, SynchronizesEveryPairAndTellsTheUserOnce) {
    const FailureCase& c = GetParam();
    LoadSyncList(kOnePair);
    // Written after the load step, which deletes the previous process's log.
    if (c.logBefore) WriteWorkFile(kLogFileName, *c.logBefore);
    c.fault(sim.useFaultyFileSystem());

    const bool ended = sim.runEvent([&] { Run(); });

    EXPECT_FALSE(ended);
    EXPECT_TRUE(frmMain().isEnabled());
    EXPECT_EQ(engine.exchanges().size(), 2u);
    EXPECT_EQ(window().lastRunExitStatus(), 0) << "the pairs themselves all succeeded";
    EXPECT_TRUE(Status() == c.status) << Status().substr(0, 400);
    ExpectCaretAtEnd();
    const std::optional<std::string> log = Log();
    ASSERT_EQ(log.has_value(), c.logAfter.has_value());
    if (log) {
        EXPECT_EQ(log->size(), c.logAfter->size());
        EXPECT_TRUE(*log == *c.logAfter);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunLogFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

class RunLogRecoveryTest : public SyncRunFixture {};

TEST_F(RunLogRecoveryTest, TheNoticeComesOncePerFailingRunAndALaterRunWritesAgain) {
    LoadSyncList(kOnePair);
    WriteWorkFile(kLogFileName, kOldLog);
    FaultyFileSystem& fs = sim.useFaultyFileSystem();
    fs.failOpenForWrite(kLogFileName);

    Run();
    Run();
    fs.clearFaults();
    Run();

    const std::string block = Block({Lines()});
    EXPECT_EQ(Status(), LogFailureLine() + block + LogFailureLine() + block + block);
    // The third run finds the old log as it was and adds its block at its end.
    EXPECT_EQ(Log(), kOldLog + block);
}

// A file system that finds the log but cannot tell its length.
class NoLengthFileSystem : public FaultyFileSystem {
public:
    std::optional<std::int64_t> fileSize(const std::string&) override { return std::nullopt; }
};

TEST_F(RunLogRecoveryTest, ALogOfUnknownLengthIsNotWrittenFromItsFirstByte) {
    LoadSyncList(kOnePair);
    WriteWorkFile(kLogFileName, kOldLog);
    sim.setFileSystem(std::make_unique<NoLengthFileSystem>());

    Run();

    EXPECT_EQ(Log(), kOldLog);
    EXPECT_EQ(Status(), LogFailureLine() + Block({Lines()}));
    EXPECT_EQ(engine.exchanges().size(), 2u);
}

}  // namespace
}  // namespace quorvel
