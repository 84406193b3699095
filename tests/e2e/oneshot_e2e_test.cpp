// The one-shot runs of the real program: "quorvel /S" and "quorvel /S=2", started offscreen in a
// working folder with a Quorvel.ini and replicas made by quorvel-replica. Each run writes the run
// log, synchronizes the pair and ends the process with the run's exit status.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const std::string kBuildDir = QUORVEL_BUILD_DIR;

// Runs a shell command; its exit status, or -1 when it did not exit normally.
int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int CountOf(const std::string& text, const std::string& piece) {
    int count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// Runs SQL on a database; the text of the first column of every row, one a line.
std::string Sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string rows;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path;
    } else {
        char* error = nullptr;
        const auto collect = [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += std::string(values[0] ? values[0] : "") + "\n";
            return 0;
        };
        if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "");
        }
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return rows;
}

class OneShotE2eTest : public ::testing::Test {
protected:
    OneShotE2eTest() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-e2e-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~OneShotE2eTest() override {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        Sql(Path("a.db"), "CREATE TABLE items(id TEXT PRIMARY KEY, name TEXT)");
        ASSERT_EQ(RunCommand(Tool("init " + Path("a.db"))), 0);
        ASSERT_EQ(RunCommand(Tool("clone " + Path("a.db") + " " + Path("b.db"))), 0);
        // A change on each side, for the run to carry across.
        Sql(Path("a.db"), "INSERT INTO items VALUES ('1', 'from a')");
        Sql(Path("b.db"), "INSERT INTO items VALUES ('2', 'from b')");
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Tool(const std::string& args) const {
        return "'" + kBuildDir + "/quorvel-replica' " + args + " >/dev/null";
    }

    void WriteSettings(const std::string& target) {
        std::ofstream out(Path("Quorvel.ini"), std::ios::binary);
        out << "IntervalTime=1\r\nStartUpTime=0\r\nSourceFile=" << Path("a.db")
            << "\r\nTargetFile=" << target << "\r\n";
    }

    // Starts the program in the working folder; its exit status. A program that has not ended
    // after a minute is stopped and gives -1.
    int Quorvel(const std::string& commandLine, double* seconds = nullptr) {
        const std::string command = "cd '" + dir_ + "' && QT_QPA_PLATFORM=offscreen timeout 60 '" +
                                    kBuildDir + "/quorvel' " + commandLine + " >/dev/null 2>&1";
        const auto start = std::chrono::steady_clock::now();
        const int status = RunCommand(command);
        if (seconds) {
            *seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        return status == 124 ? -1 : status;
    }

    std::string dir_;
};

TEST_F(OneShotE2eTest, SlashSRunsOnceWritesTheLogAndExitsZero) {
    WriteSettings(Path("b.db"));
    EXPECT_EQ(Quorvel("/S"), 0);

    const std::string log = ReadFile(Path("LogFile.txt"));
    EXPECT_EQ(CountOf(log, "同期開始時間："), 1) << log;
    EXPECT_NE(log.find(Path("a.db") + " の同期の開始\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(Path("b.db") + "の同期は正常に実行されました。\r\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.substr(log.size() - 4), "\r\n\r\n");  // the block's empty closing line

    const std::string rows = "1\n2\n";
    EXPECT_EQ(Sql(Path("a.db"), "SELECT id FROM items ORDER BY id"), rows);
    EXPECT_EQ(Sql(Path("b.db"), "SELECT id FROM items ORDER BY id"), rows);
}

TEST_F(OneShotE2eTest, SlashSWithSecondsWaitsThenRunsAndExits) {
    WriteSettings(Path("b.db"));
    double seconds = 0;
    EXPECT_EQ(Quorvel("/S=2", &seconds), 0);
    EXPECT_GE(seconds, 2.0);
    EXPECT_NE(ReadFile(Path("LogFile.txt")).find("の同期は正常に実行されました。"),
              std::string::npos);
}

TEST_F(OneShotE2eTest, FailedPairGivesStatusOne) {
    WriteSettings(Path("missing.db"));
    EXPECT_EQ(Quorvel("/S"), 1);
    EXPECT_NE(
        ReadFile(Path("LogFile.txt")).find(Path("missing.db") + "の同期にエラーがありました。\r\n"),
        std::string::npos);
}

}  // namespace
