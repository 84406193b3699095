// The real program on real replicas when things are not plain: rows changed on both sides of a
// pair, targets that cannot be synchronized, and a Quorvel.ini saved with other line ends. Each
// test runs "quorvel /S" once and checks the run log, the exit status and the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace quorvel::e2e {
namespace {

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of the name column of the items row with the key, as a literal; empty without one.
std::string NameOf(const DatabaseContents& contents, const std::string& key) {
    const std::string prefix = "'" + key + "', ";
    for (const std::string& row : contents.at("items")) {
        if (row.rfind(prefix, 0) == 0)
            return row.substr(prefix.size(), row.find(", ", prefix.size()) - prefix.size());
    }
    return "";
}

class ReplicasE2eTest : public E2eTest {};

TEST_F(ReplicasE2eTest, RowsChangedOnBothSidesEndEqualWithTheLosersKeptOnBoth) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    // Two updates of k1, an update and a delete of k2, two inserts of k9.
    ASSERT_NO_FATAL_FAILURE(Shell("Sales.MDB",
                                  "UPDATE items SET name = 'desk' WHERE id IN ('k1', 'k2');"
                                  "INSERT INTO items VALUES ('k9', 'desk', 1);"));
    ASSERT_NO_FATAL_FAILURE(Shell("Branch1.MDB",
                                  "UPDATE items SET name = 'laptop' WHERE id = 'k1';"
                                  "DELETE FROM items WHERE id = 'k2';"
                                  "INSERT INTO items VALUES ('k9', 'laptop', 2);"));
    const SyncList list{{"Sales.MDB", {{"Branch1.MDB"}}}};
    WriteSettings(list);

    const RunResult run = Quorvel({"/S"});
    EXPECT_EQ(run.status, 0) << run.err;
    CheckLog(list);

    const DatabaseContents sales = Contents("Sales.MDB");
    EXPECT_EQ(sales, Contents("Branch1.MDB"));

    // Both files list the same three conflicts, one a line.
    const RunResult salesConflicts = ReplicaTool({"conflicts", Path("Sales.MDB")});
    const RunResult branchConflicts = ReplicaTool({"conflicts", Path("Branch1.MDB")});
    ASSERT_EQ(salesConflicts.status, 0) << salesConflicts.err;
    std::vector<std::string> lines = LinesOf(salesConflicts.out);
    std::vector<std::string> branchLines = LinesOf(branchConflicts.out);
    // In key order: each line begins with the conflict's id (12 hex digits and a space), the
    // same in both files.
    const auto byKey = [](const std::string& x, const std::string& y) {
        return x.compare(std::min<std::size_t>(13, x.size()), std::string::npos, y,
                         std::min<std::size_t>(13, y.size())) < 0;
    };
    std::sort(lines.begin(), lines.end(), byKey);
    std::sort(branchLines.begin(), branchLines.end(), byKey);
    EXPECT_EQ(lines, branchLines);
    ASSERT_EQ(lines.size(), 3u) << salesConflicts.out;

    // Each line names its key; the version the tables hold won, the other one is kept as lost.
    const auto partOf = [](const std::string& line, const std::string& label) {
        const std::size_t begin = line.find(label + " [");
        if (begin == std::string::npos) return std::string();
        return line.substr(begin, line.find("] by ", begin) - begin);
    };
    struct Expected {
        std::string key;
        std::vector<std::string> versions;  // the name each side gave, "" for a delete
    };
    const std::vector<Expected> expected{
        {"k1", {"'desk'", "'laptop'"}},
        {"k2", {"'desk'", ""}},
        {"k9", {"'desk'", "'laptop'"}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(lines[i]);
        // Each line begins with the conflict's id: 12 hex digits and a space.
        ASSERT_GT(lines[i].size(), 13u);
        EXPECT_EQ(lines[i].find_first_not_of("0123456789abcdef"), 12u);
        const std::string rest = " items key ('" + e.key + "'): ";
        EXPECT_EQ(lines[i].compare(12, rest.size(), rest), 0);
        const std::string winner = NameOf(sales, e.key);
        const std::string loser = winner == e.versions[0] ? e.versions[1] : e.versions[0];
        ASSERT_TRUE(winner == e.versions[0] || winner == e.versions[1]) << winner;
        const auto holds = [](const std::string& part, const std::string& name) {
            return name.empty() ? part.find("(deleted)") != std::string::npos
                                : part.find("name=" + name) != std::string::npos;
        };
        EXPECT_TRUE(holds(partOf(lines[i], "won"), winner));
        EXPECT_TRUE(holds(partOf(lines[i], "lost"), loser));
    }
}

// Targets that cannot be synchronized: each fails on its own, logged as an error, while the
// other pairs are synchronized; the file stays exactly as it was (or missing).
enum class BadTarget { kMissing, kNotADatabase, kNotAReplica, kReplicaOfAnotherSet };

struct FailingTargetCase {
    const char* name;
    BadTarget target;
};

void PrintTo(const FailingTargetCase& c, std::ostream* os) { *os << c.name; }

class FailingTargetE2eTest : public E2eTest,
                             public ::testing::WithParamInterface<FailingTargetCase> {
protected:
    // Makes Bad.MDB as the case asks, with the sample's tables where it is a database.
    void MakeBadTarget() {
        const std::string tables =
            "CREATE TABLE items(id TEXT PRIMARY KEY, name TEXT, v);"
            "CREATE TABLE stock(site TEXT, code INTEGER, qty INTEGER, PRIMARY KEY(site, code))"
            " WITHOUT ROWID;";
        switch (GetParam().target) {
            case BadTarget::kMissing:
                break;
            case BadTarget::kNotADatabase:
                WriteFile("Bad.MDB", "This is not a database.\r\n");
                break;
            case BadTarget::kNotAReplica:
                Shell("Bad.MDB", tables);
                break;
            case BadTarget::kReplicaOfAnotherSet:
                MakeReplicaSet("Bad.MDB", tables, {});
                break;
        }
    }
};

TEST_P(FailingTargetE2eTest, FailsAloneLeavesTheFileAsItWasAndMakesTheExitStatusOne) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(EditSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(MakeBadTarget());
    const bool existed = Exists("Bad.MDB");
    ASSERT_EQ(existed, GetParam().target != BadTarget::kMissing);
    const std::string before = ReadFile("Bad.MDB");
    // Between the two good targets: the run goes on past it, and its second pass still carries
    // Branch2's changes to Branch1.
    const SyncList list{{"Sales.MDB", {{"Branch1.MDB"}, {"Bad.MDB", false}, {"Branch2.MDB"}}},
                        {"Notes.MDB", {{"NotesBackup.MDB"}}}};
    WriteSettings(list);

    const RunResult run = Quorvel({"/S"});
    EXPECT_EQ(run.status, 1) << run.err;
    CheckLog(list);
    CheckSampleSynchronized();
    EXPECT_EQ(Exists("Bad.MDB"), existed);
    EXPECT_TRUE(ReadFile("Bad.MDB") == before) << "Bad.MDB was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FailingTargetE2eTest,
    ::testing::Values(FailingTargetCase{"Missing", BadTarget::kMissing},
                      FailingTargetCase{"NotADatabase", BadTarget::kNotADatabase},
                      FailingTargetCase{"NotAReplica", BadTarget::kNotAReplica},
                      FailingTargetCase{"ReplicaOfAnotherSet", BadTarget::kReplicaOfAnotherSet}),
    [](const auto& info) { return std::string(info.param.name); });

// A Quorvel.ini saved with LF alone or CR alone still gives the whole sync list.
struct LineEndCase {
    const char* name;
    const char* lineEnd;
};

void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name; }

class LineEndE2eTest : public E2eTest, public ::testing::WithParamInterface<LineEndCase> {};

TEST_P(LineEndE2eTest, SettingsStillGiveEveryPair) {
    ASSERT_NO_FATAL_FAILURE(MakeSampleReplicas());
    ASSERT_NO_FATAL_FAILURE(EditSampleReplicas());
    WriteSettings(SampleList(), GetParam().lineEnd);

    const RunResult run = Quorvel({"/S"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The log is written with CrLf all the same.
    CheckLog(SampleList());
    CheckSampleSynchronized();
}

INSTANTIATE_TEST_SUITE_P(LineEnds, LineEndE2eTest,
                         ::testing::Values(LineEndCase{"LineFeedAlone", "\n"},
                                           LineEndCase{"CarriageReturnAlone", "\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::e2e
