// quorvel-replica report, run on a sync list as a desk's scheduled run leaves it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "ToolRunner.h"

namespace quorvel::replication::test {
namespace {

void WriteSyncList(const std::string& path, const std::string& source,
                   const std::vector<std::string>& targets) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "IntervalTime=10\r\nStartUpTime=0\r\nSourceFile=" << source << "\r\n";
    for (const std::string& t : targets) out << "TargetFile=" << t << "\r\n";
}

// A shop with one branch per state a pair can be in; names in the sync list are relative to
// its folder, as the desktop program started there reads them.
struct Shop {
    TempDir dir;
    std::string F(const std::string& name) const { return dir.File(name); }

    Shop() {
        Sql(F("shop.db"),
            "CREATE TABLE customer(id INTEGER PRIMARY KEY, phone TEXT, address TEXT);"
            "INSERT INTO customer VALUES (1, '111', 'north'), (2, '222', 'south')");
        MustInit(F("shop.db"));
        for (const char* branch : {"calm.db", "behind.db", "clash.db", "locked.db"}) {
            MustClone(F("shop.db"), F(branch));
            MustSync(F("shop.db"), F(branch));
        }
        // behind.db: one change of its own and one of the shop's wait.
        Sql(F("behind.db"), "UPDATE customer SET phone = '999' WHERE id = 2");
        // clash.db: both changed customer 1; the exchange kept the loser in both files.
        Sql(F("shop.db"), "UPDATE customer SET address = 'east' WHERE id = 1");
        Sql(F("clash.db"), "UPDATE customer SET address = 'west' WHERE id = 1");
        MustSync(F("shop.db"), F("clash.db"));
        MustSync(F("shop.db"), F("calm.db"));  // calm.db takes the outcome: in step
        // The shop's change reached calm.db and clash.db, not behind.db or locked.db; the
        // conflict is kept in the two files of the exchange that found it.
        Sql(F("foreign.db"), "CREATE TABLE customer(id INTEGER PRIMARY KEY, phone TEXT)");
        MustInit(F("foreign.db"));
        Sql(F("plain.db"), "CREATE TABLE customer(id INTEGER PRIMARY KEY)");
        WriteSyncList(
            F("Quorvel.ini"), "shop.db",
            {"calm.db", "behind.db", "clash.db", "gone.db", "foreign.db", "plain.db", "locked.db"});
    }
};

// Holds a write lock on a rollback-journal file, which keeps every reader out.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        locked_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ExclusiveLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    bool locked() const { return locked_; }

private:
    sqlite3* db_ = nullptr;
    bool locked_ = false;
};

std::vector<std::string> SplitLines(const std::string& s) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(s.substr(start, nl - start));
    return lines;
}

TEST(ReportToolTest, SaysForEveryPairWhetherItIsInStepWhatWaitsWhatClashedAndWhyItCannotGo) {
    Shop shop;
    std::vector<std::string> before;
    for (const char* f : {"shop.db", "calm.db", "behind.db", "clash.db", "locked.db"})
        before.push_back(ReadBytes(shop.F(f)));

    ExclusiveLock lock(shop.F("locked.db"));
    ASSERT_TRUE(lock.locked());
    ToolResult r = RunToolLine(shop.dir, "report --busy-timeout=100 " + shop.F("Quorvel.ini"));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    // Each line, and what it must say (in the desk's language, with the command to run).
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"shop.db → calm.db: 同期済み",
         {"未解決の競合 shop.db 1件、calm.db 0件", "quorvel-replica conflicts shop.db"}},
        {"shop.db → behind.db: 未同期の変更 shop.db 1件、behind.db 1件", {}},
        {"shop.db → clash.db: 同期済み", {"未解決の競合 shop.db 1件、clash.db 1件"}},
        {"shop.db → gone.db: 同期できません（gone.db が見つかりません）", {}},
        {"shop.db → foreign.db: 同期できません（shop.db と foreign.db は別のレプリカセット", {}},
        {"shop.db → plain.db: 同期できません（plain.db はレプリカではありません）", {}},
        {"shop.db → locked.db: 同期できません（locked.db はほかのプログラムが使用中です", {}},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(expected[i].first, 0), 0u) << lines[i];
        for (const std::string& part : expected[i].second)
            EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i];
    }
    // A pair that cannot go says nothing of conflicts it could not read.
    EXPECT_EQ(lines[3].find("競合"), std::string::npos) << lines[3];

    // The report wrote none of the replicas.
    size_t k = 0;
    for (const char* f : {"shop.db", "calm.db", "behind.db", "clash.db", "locked.db"})
        EXPECT_EQ(ReadBytes(shop.F(f)), before[k++]) << f;
}

TEST(ReportToolTest, JsonCarriesTheStatesCountsAndFailureCodes) {
    Shop shop;
    ExclusiveLock lock(shop.F("locked.db"));
    ASSERT_TRUE(lock.locked());
    ToolResult r =
        RunToolLine(shop.dir, "report --json --busy-timeout=100 " + shop.F("Quorvel.ini"));
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string& j = r.out;
    auto has = [&](const std::string& part) {
        EXPECT_NE(j.find(part), std::string::npos) << part << "\n" << j;
    };
    has("\"sync_list\": \"" + shop.F("Quorvel.ini") + "\"");
    has("\"target\": \"calm.db\",\n      \"state\": \"in_step\",\n      \"source_waiting\": 0,\n"
        "      \"target_waiting\": 0,\n      \"source_conflicts\": 1,\n"
        "      \"target_conflicts\": 0,\n"
        "      \"conflicts_command\": \"quorvel-replica conflicts shop.db\",\n"
        "      \"failure\": null");
    has("\"target\": \"behind.db\",\n      \"state\": \"waiting\",\n      \"source_waiting\": 1,\n"
        "      \"target_waiting\": 1,\n      \"source_conflicts\": 1,\n"
        "      \"target_conflicts\": 0");
    for (const char* code : {"not_found", "other_set", "not_replica", "busy"})
        has(std::string("\"code\": \"") + code + "\"");
    has("\"file\": \"gone.db\"");
    has("\"needs_a_look\": true");
}

TEST(ReportToolTest, ExitsZeroOnlyWhenEveryPairIsInStepWithoutConflicts) {
    TempDir dir;
    Sql(dir.File("a.db"), "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    MustInit(dir.File("a.db"));
    MustClone(dir.File("a.db"), dir.File("b.db"));
    MustSync(dir.File("a.db"), dir.File("b.db"));
    WriteSyncList(dir.File("Quorvel.ini"), "a.db", {"b.db"});

    // Run in the folder, as a scheduled job does: the sync list is ./Quorvel.ini.
    const std::string tool = std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica";
    const std::string in = "cd " + ShellQuote(dir.path()) + " && " + ShellQuote(tool);
    ToolResult r = RunToolLine(dir, "--version >/dev/null; " + in + " report");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "a.db → b.db: 同期済み\n");

    Sql(dir.File("b.db"), "INSERT INTO t VALUES (1, 'new')");
    r = RunToolLine(dir, "--version >/dev/null; " + in + " report");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "a.db → b.db: 未同期の変更 a.db 0件、b.db 1件\n");

    // A pair that never met needs its first exchange.
    MustClone(dir.File("a.db"), dir.File("c.db"));
    WriteSyncList(dir.File("Quorvel.ini"), "b.db", {"c.db"});
    r = RunToolLine(dir, "--version >/dev/null; " + in + " report");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "b.db → c.db: まだ一度も同期していません\n");
}

TEST(ReportToolTest, AMissingSyncListAndAWrongCommandLineGetOneLine) {
    TempDir dir;
    ToolResult missing = RunTool(dir, {"report", dir.File("Quorvel.ini")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "quorvel-replica: Quorvel.ini（設定ファイル）が見つかりませんでした: " +
                               dir.File("Quorvel.ini") + "\n");

    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"report", "a.ini", "b.ini"}, {"report", "--nope"}}) {
        ToolResult r = RunTool(dir, words);
        EXPECT_EQ(r.code, 2) << words.back();
        EXPECT_EQ(Lines(r.err), 1) << r.err;
    }
}

}  // namespace
}  // namespace quorvel::replication::test
