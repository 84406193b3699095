// A run through the SQLite replication engine over real replicas: a source with two good
// targets and, between them, a target that is not a database. The log tells which pairs worked,
// and the good replicas hold the same rows afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ReplicaNames.h"
#include "platform/engine/SqliteEngine.h"
#include "replication/Replica.h"
#include "replication/remote/link/Location.h"
#include "sync/SyncRunFixture.h"

namespace quorvel {
namespace {

class RealEngineRunTest : public MainWindowFixture {
protected:
    RealEngineRunTest() : engine_(replication::MakeSqliteEngine()) { sim.setEngine(engine_.get()); }

    // Runs statements on the database at path; fails the test on an error.
    static void Execute(const std::string& path, const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << path << ": " << message;
    }

    // The rows of the items table, one "id|name" text each, in key order.
    static std::vector<std::string> Rows(const std::string& path) {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            ADD_FAILURE() << "cannot open " << path;
            return rows;
        }
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, name FROM items ORDER BY id", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                rows.push_back(std::to_string(sqlite3_column_int64(statement, 0)) + "|" +
                               reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
            }
        } else {
            ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

private:
    std::unique_ptr<DBEngine> engine_;
};

TEST_F(RealEngineRunTest, SynchronizesTheGoodPairsAndLogsTheBrokenTarget) {
    const std::string source = WorkPath("source.db");
    const std::string first = WorkPath("first.db");
    const std::string broken = WorkPath("broken.db");
    const std::string second = WorkPath("second.db");

    Execute(source,
            "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
            "INSERT INTO items VALUES (1, 'one');");
    replication::InitReport report;
    const Status initialized = replication::Init(source, &report);
    ASSERT_TRUE(initialized.ok()) << initialized.message();
    for (const std::string& clone : {first, second}) {
        std::string id;
        const Status cloned = replication::Clone(source, clone, &id);
        ASSERT_TRUE(cloned.ok()) << cloned.message();
    }
    WriteWorkFile("broken.db", "this is not a database\r\n");

    // Changes on every side after the copies were made.
    Execute(source, "INSERT INTO items VALUES (2, 'made in the source');");
    Execute(first, "INSERT INTO items VALUES (3, 'made in the first target');");
    Execute(second, "UPDATE items SET name = 'changed in the second target' WHERE id = 1;");

    WriteSettingFile(SettingsFor({{source, {first, broken, second}}}));
    LoadMainWindow();
    window().cmdForcedExecute_Click();

    EXPECT_EQ(ReadWorkFile(kLogFileName),
              Block({SourceLine(source), OkLine(first), ErrorLine(broken), OkLine(second)}));
    EXPECT_EQ(window().lastRunExitStatus(), 1);
    EXPECT_TRUE(frmMain().isEnabled());

    // Pass 2 brings the second target's change to the first: all three replicas agree.
    const std::vector<std::string> expected = {
        "1|changed in the second target", "2|made in the source", "3|made in the first target"};
    EXPECT_EQ(Rows(source), expected);
    EXPECT_EQ(Rows(first), expected);
    EXPECT_EQ(Rows(second), expected);
    // The broken target is left as it was.
    EXPECT_EQ(ReadWorkFile("broken.db"), "this is not a database\r\n");
}

// Local replicas whose names begin with "ssh:" are named ./ssh:... and synchronize as any local
// pair; remote names the engine refuses give the pair's error line and leave nothing behind in
// the working folder.
TEST_F(RealEngineRunTest, LocalSshNamedFilesSynchronizeAndRefusedRemoteNamesGiveErrorLines) {
    const std::string source = WorkPath("ssh:source.db");
    const std::string copy = WorkPath("ssh:copy.db");
    Execute(source,
            "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
            "INSERT INTO items VALUES (1, 'one');");
    replication::InitReport report;
    const Status initialized = replication::Init(source, &report);
    ASSERT_TRUE(initialized.ok()) << initialized.message();
    std::string id;
    const Status cloned = replication::Clone(source, copy, &id);
    ASSERT_TRUE(cloned.ok()) << cloned.message();
    Execute(copy, "INSERT INTO items VALUES (2, 'made in the copy');");

    const std::string badHost = "ssh://-oProxyCommand=x/srv/a.db";
    const std::string noFile = "ssh://host.example/srv/";
    WriteSettingFile(SettingsFor(
        {{"./ssh:source.db", {"./ssh:copy.db", badHost, noFile}}, {badHost, {"./ssh:copy.db"}}}));
    LoadMainWindow();
    window().cmdForcedExecute_Click();

    EXPECT_EQ(ReadWorkFile(kLogFileName),
              Block({SourceLine("./ssh:source.db"), OkLine("./ssh:copy.db"), ErrorLine(badHost),
                     ErrorLine(noFile), SourceLine(badHost), ErrorLine("./ssh:copy.db")}));
    const std::vector<std::string> expected = {"1|one", "2|made in the copy"};
    EXPECT_EQ(Rows(source), expected);
    EXPECT_EQ(Rows(copy), expected);
    // Nothing was made of the remote names on this machine.
    EXPECT_FALSE(std::filesystem::exists(WorkPath("ssh:")));
}

// The program and the engine tell remote names from local paths by the same rule.
TEST(ReplicaNamesTest, TheProgramAndTheEngineAgreeOnWhatIsRemote) {
    const char* names[] = {
        "ssh://h/srv/a.db", "ssh://u@h:22/~/a.db", "ssh:a.db", "ssh:", "./ssh:a.db",
        "/srv/ssh:a.db",    "SSH://h/a.db",        "ssh",      "",     "a.mdb",
        " ssh://h/a.db"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(IsRemoteReplicaName(name), replication::IsRemoteName(name));
    }
    EXPECT_TRUE(IsRemoteReplicaName("ssh://h/srv/a.db"));
    EXPECT_FALSE(IsRemoteReplicaName("./ssh:a.db"));
}

}  // namespace
}  // namespace quorvel
