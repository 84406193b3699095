/*
 * Runs the built programs as child processes in a fresh temporary folder and checks the databases
 * and the run log they leave behind. A test makes its replicas through the sqlite3 shell and the
 * replica tool, edits them, writes the settings file, starts the program and then compares
 * contents and log with the expected ones. The process runs go through RunProgramWith, which
 * captures both output streams and enforces the time limit. The fixture shares its folder and the
 * start and end times of the latest run among its methods, so CheckLog has to follow a run. Failed
 * checks are reported through GoogleTest.
 */
#include "E2eSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace quorvel::e2e {

namespace {

// The paths below are built from this string, so it has to stay above them: within one source file
// such objects are initialized in the order of their definitions.
const std::string kBuildDir = QUORVEL_BUILD_DIR;
const std::string kQuorvel = kBuildDir + "/quorvel";
const std::string kReplicaTool = kBuildDir + "/quorvel-replica";
const std::string kSqliteShell = "/usr/bin/sqlite3";
// A space and Japanese, so that every path on the way is taken as UTF-8 text, whole.
const std::string kWorkFolderName = "作業 フォルダ";

// Closing a file made by std::tmpfile also deletes it, so the captured output leaves nothing on
// disk.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using TempFile = std::unique_ptr<std::FILE, FileCloser>;

// The child writes through a duplicate of this file's descriptor and shares its position, which
// therefore stands at the end of the output afterwards. Without the rewind nothing would be read.
std::string ReadAllOf(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, got);
    }
    return text;
}

// The variable's name of a "NAME=value" entry, or the whole of a "NAME" entry.
std::string VariableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The environment of the parent with QT_QPA_PLATFORM set to offscreen, then the changes: each
// "NAME=value" sets a variable, each "NAME" alone removes it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes,
                                          bool empty = false) {
    std::vector<std::string> environment;
    std::vector<std::string> ordered;
    // With empty set, the child gets neither the parent's variables nor the offscreen default,
    // only the changes. Otherwise the default comes first in the order, so a caller's own
    // QT_QPA_PLATFORM entry replaces it.
    if (!empty) {
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        ordered.emplace_back("QT_QPA_PLATFORM=offscreen");
    }
    ordered.insert(ordered.end(), changes.begin(), changes.end());
    for (const std::string& change : ordered) {
        const std::string name = VariableName(change);
        std::erase_if(environment, [&](const std::string& e) { return VariableName(e) == name; });
        // A bare "NAME" is as long as its name and is only erased above. "NAME=" is one character
        // longer, so it is added again and sets the variable to an empty value.
        if (change.size() > name.size()) environment.push_back(change);
    }
    return environment;
}

// The pointers lead into the strings of texts, which must outlive them and stay unchanged. The
// closing null marks the end of the array for execve.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct DatabaseCloser {
    // SQLite refuses to close a connection that still has unfinalized statements; Column finalizes
    // its own before it returns.
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The first column of every row of a query, as text; a failure fails the test.
std::vector<std::string> Column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* raw = nullptr;
    // A failed prepare leaves no statement behind, so returning before the owner is made loses
    // nothing.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return values;
    }
    Statement statement(raw);
    int step;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(raw, 0);
        // A NULL comes back as an empty string here. ReadContents avoids the ambiguity by
        // selecting quote() of each value, which turns NULL into the text NULL.
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    // The loop also ends on an error in the middle of the rows. The rows read so far are returned,
    // but the test is marked as failed.
    if (step != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return values;
}

// Makes an SQL identifier by doubling the quotes inside the name: a"b becomes "a""b".
std::string QuotedName(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// Seconds since local midnight of a moment, and its local date.
std::tm LocalTime(std::time_t moment) {
    std::tm local{};
    localtime_r(&moment, &local);
    return local;
}

int SecondsOfDay(const std::tm& local) {
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

// Whether number stands in text with no digit on either side.
bool HoldsNumber(const std::string& text, int number) {
    // The optional zero accepts padded days and months: 5 is found in 2024/05/12, but not in 15 or
    // 50.
    return std::regex_search(text,
                             std::regex("(^|[^0-9])0?" + std::to_string(number) + "($|[^0-9])"));
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                     double limitSeconds, const std::vector<std::string>& environmentChanges) {
    RunOptions options;
    options.limitSeconds = limitSeconds;
    options.environmentChanges = environmentChanges;
    return RunProgramWith(argv, folder, options);
}

RunResult RunProgramWith(const std::vector<std::string>& argv, const std::string& folder,
                         const RunOptions& options) {
    RunResult result;
    // Files rather than pipes take the output: a child can write any amount without blocking while
    // the parent only polls for its end.
    TempFile out(std::tmpfile());
    TempFile err(std::tmpfile());
    if (!out || !err) {
        ADD_FAILURE() << "no temporary file for the output of " << argv.front();
        return result;
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment =
        ChildEnvironment(options.environmentChanges, options.emptyEnvironment);
    // From here to the execve neither vector of strings may change, since the pointers lead into
    // their buffers.
    std::vector<char*> argumentPointers = PointersTo(arguments);
    std::vector<char*> environmentPointers = PointersTo(environment);
    const int outFd = fileno(out.get());
    const int errFd = fileno(err.get());

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (child == 0) {
        // Standard input is /dev/null, so a program that reads it meets the end of the file at
        // once instead of waiting for a terminal.
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
            chdir(folder.c_str()) != 0) {
            // _exit leaves without running exit handlers or flushing the stdio buffers copied from
            // the parent, which would otherwise be written twice. 126 marks a failed preparation,
            // 127 below a failed start.
            _exit(126);
        }
        // execve searches no PATH, so argv's first entry has to be a path; a relative one is
        // resolved from the folder just entered. It returns only when it fails.
        execve(argumentPointers[0], argumentPointers.data(), environmentPointers.data());
        _exit(127);
    }

    int status = 0;
    bool killed = false;
    std::optional<std::chrono::steady_clock::time_point> signalled;
    const auto limit = start + std::chrono::duration<double>(options.limitSeconds);
    // With WNOHANG, waitpid gives 0 while the child still runs. After a SIGKILL the loop goes on
    // until the child has been collected, so no zombie remains.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (!killed && std::chrono::steady_clock::now() > limit) {
            kill(child, SIGKILL);
            killed = true;
        }
        // The condition is asked again on each round until it holds, and the signal is then sent
        // once. The time is taken before the kill, so the measured answer includes the delivery.
        if (options.signal != 0 && !signalled && options.signalWhen && options.signalWhen()) {
            signalled = std::chrono::steady_clock::now();
            kill(child, options.signal);
        }
        // Finely when a signal's answer is being timed.
        std::this_thread::sleep_for(signalled ? std::chrono::microseconds(500)
                                              : std::chrono::milliseconds(5));
    }
    const auto ended = std::chrono::steady_clock::now();
    result.seconds = std::chrono::duration<double>(ended - start).count();
    if (signalled) {
        result.secondsAfterSignal = std::chrono::duration<double>(ended - *signalled).count();
    }
    // The status is -1 when the limit was exceeded or a signal ended the child. The signal's
    // number is recorded only for the second case, which keeps a timeout apart from a death by
    // signal.
    result.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!killed && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = ReadAllOf(out.get());
    result.err = ReadAllOf(err.get());
    if (result.status == 127) ADD_FAILURE() << "cannot start " << argv.front();
    return result;
}

DatabaseContents ReadContents(const std::string& path) {
    DatabaseContents contents;
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database that
    // would compare as having no tables.
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually hands out a handle even when opening fails. It must be closed too, and the
    // message below is read from it.
    std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
    if (opened != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(raw);
        return contents;
    }
    // An underscore in a LIKE pattern matches any character, hence the escapes. SQLite's own
    // tables and those whose names begin with _quorvel_ are left out of the comparison.
    const std::vector<std::string> tables =
        Column(raw,
               "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
               "ESCAPE '\\' AND name NOT LIKE '\\_quorvel\\_%' ESCAPE '\\' ORDER BY name");
    for (const std::string& table : tables) {
        const std::string info = "pragma_table_info(" + QuotedName(table) + ")";
        const std::vector<std::string> columns =
            Column(raw, "SELECT name FROM " + info + " ORDER BY cid");
        const std::vector<std::string> keys =
            Column(raw, "SELECT name FROM " + info + " WHERE pk > 0 ORDER BY pk");
        std::string row;
        // Joins the columns into one expression, for example quote("id") || ', ' || quote("name"),
        // so each row arrives as a single text such as 'n1', 'first'. quote() keeps types apart:
        // the integer 3 gives 3, the text gives '3', and a blob gives X'00FF'.
        for (const std::string& column : columns) {
            row += (row.empty() ? "" : " || ', ' || ") + ("quote(" + QuotedName(column) + ")");
        }
        std::string order;
        // Sorting by primary key makes replicas comparable even when their rows were inserted in
        // different orders. For stock this gives "site", "code"; a table without a key keeps the
        // order in which SQLite returns it.
        for (const std::string& key : keys) order += (order.empty() ? "" : ", ") + QuotedName(key);
        contents[table] = Column(raw, "SELECT " + row + " FROM " + QuotedName(table) +
                                          (order.empty() ? "" : " ORDER BY " + order));
    }
    return contents;
}

E2eTest::E2eTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-e2e-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer. When it fails, root_ and dir_
    // stay empty, and Shell then stops the test.
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    dir_ = root_ + "/" + kWorkFolderName;
    std::error_code error;
    if (!std::filesystem::create_directory(dir_, error)) dir_.clear();
}

E2eTest::~E2eTest() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

std::string E2eTest::Path(const std::string& name) const { return dir_ + "/" + name; }

std::string E2eTest::ListName(const std::string& name) const {
    return name.rfind("ssh://", 0) == 0 ? name : Path(name);
}

void E2eTest::WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
    // The flush brings write errors to light here; the stream's destructor would drop them.
    if (!out.flush()) ADD_FAILURE() << "cannot write " << Path(name);
}

std::string E2eTest::ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // A file that is missing or can't be opened reads as an empty string, so callers that care
    // check Exists first, as CheckLog does.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool E2eTest::Exists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(Path(name), ignored);
}

void E2eTest::Shell(const std::string& name, const std::string& sql) const {
    ASSERT_FALSE(dir_.empty()) << "no working folder";
    // With -bail the shell stops at the first failing statement and exits with an error, so later
    // statements can't hide it. The assertion leaves only this function, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    const RunResult shell = RunProgram({kSqliteShell, "-bail", Path(name), sql}, dir_);
    ASSERT_EQ(shell.status, 0) << kSqliteShell << " " << name << " " << sql << "\n" << shell.err;
}

RunResult E2eTest::ReplicaTool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kReplicaTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir_);
}

void E2eTest::MakeReplicaSet(const std::string& first, const std::string& schemaSql,
                             const std::vector<std::string>& clones) const {
    // The order counts: the tables and first rows exist before init runs on the database, and each
    // clone is made from it only after that.
    ASSERT_NO_FATAL_FAILURE(Shell(first, schemaSql));
    const RunResult init = ReplicaTool({"init", Path(first)});
    ASSERT_EQ(init.status, 0) << init.err;
    for (const std::string& clone : clones) {
        const RunResult made = ReplicaTool({"clone", Path(first), Path(clone)});
        ASSERT_EQ(made.status, 0) << made.err;
    }
}

void E2eTest::WriteSettings(const SyncList& list, const std::string& lineEnd) const {
    std::string text = "IntervalTime=1" + lineEnd + "StartUpTime=0" + lineEnd;
    // Each source line is followed by the lines of its own targets. SampleList gives Sales,
    // Branch1, Branch2, Notes, NotesBackup, in that order.
    for (const Source& source : list) {
        text += "SourceFile=" + ListName(source.name) + lineEnd;
        for (const Target& target : source.targets) {
            text += "TargetFile=" + ListName(target.name) + lineEnd;
        }
    }
    WriteFile("Quorvel.ini", text);
}

RunResult E2eTest::Quorvel(const std::vector<std::string>& args,
                           const std::vector<std::string>& environmentChanges,
                           double limitSeconds) {
    std::vector<std::string> argv{kQuorvel};
    argv.insert(argv.end(), args.begin(), args.end());
    // The two times enclose the run in whole seconds, and CheckStartLine holds the logged time
    // against them. A further run overwrites them.
    runStarted_ = std::time(nullptr);
    RunResult result = RunProgram(argv, dir_, limitSeconds, environmentChanges);
    runEnded_ = std::time(nullptr);
    return result;
}

RunResult E2eTest::QuorvelWith(const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argv{kQuorvel};
    argv.insert(argv.end(), args.begin(), args.end());
    runStarted_ = std::time(nullptr);
    RunResult result = RunProgramWith(argv, dir_, options);
    runEnded_ = std::time(nullptr);
    return result;
}

void E2eTest::CheckStartLine(const std::string& line) const {
    const std::string prefix = "同期開始時間：";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    // The date as the system writes a short date (it may hold spaces itself), a space, the time.
    std::smatch parts;
    const std::string rest = line.substr(prefix.size());
    // The first group is greedy and takes everything up to the last space before the time, so
    // spaces within the date stay in the date.
    ASSERT_TRUE(std::regex_match(rest, parts, std::regex("(.+) ([0-9]{2}):([0-9]{2}):([0-9]{2})")))
        << line;
    const std::string date = parts[1];
    const int logged = std::stoi(parts[2]) * 3600 + std::stoi(parts[3]) * 60 + std::stoi(parts[4]);

    // The run began between the start of the process and its end (a day may have begun
    // meanwhile).
    const std::tm started = LocalTime(runStarted_);
    const std::tm ended = LocalTime(runEnded_);
    const int from = SecondsOfDay(started);
    const int to = SecondsOfDay(ended);
    // When the run crosses midnight, from is larger than to and the range wraps. From 86390 to 5,
    // the seconds 86395 and 3 are accepted, while 40000 is not.
    const bool inRun =
        from <= to ? (logged >= from && logged <= to) : (logged >= from || logged <= to);
    EXPECT_TRUE(inRun) << line << " is not between " << from << " and " << to
                       << " seconds of the day";
    // The date holds the year and the day of the month of that day, in whatever order.
    const bool isStartDay =
        HoldsNumber(date, started.tm_year + 1900) && HoldsNumber(date, started.tm_mday);
    // Year and day must both belong to the same moment. A run over New Year accepts 31 with the
    // old year or 1 with the new one, not a mixture. tm_year counts from 1900.
    const bool isEndDay =
        HoldsNumber(date, ended.tm_year + 1900) && HoldsNumber(date, ended.tm_mday);
    EXPECT_TRUE(isStartDay || isEndDay) << "date " << date;
}

void E2eTest::CheckLog(const SyncList& list) const {
    ASSERT_TRUE(Exists("LogFile.txt")) << "no run log";
    const std::string log = ReadFile("LogFile.txt");
    // Once this loop passes, carriage returns and line feeds occur only as pairs, which the
    // splitting below relies on.
    for (std::size_t i = 0; i < log.size(); ++i) {
        const bool bareLf = log[i] == '\n' && (i == 0 || log[i - 1] != '\r');
        const bool bareCr = log[i] == '\r' && (i + 1 == log.size() || log[i + 1] != '\n');
        ASSERT_FALSE(bareLf || bareCr) << "a line end other than CrLf at byte " << i << ":\n"
                                       << log;
    }
    ASSERT_GE(log.size(), 2u);
    ASSERT_EQ(log.substr(log.size() - 2), "\r\n") << "the last line has no CrLf:\n" << log;

    std::vector<std::string> lines;
    // The log is known to end in CrLf, so find meets a line end in every round. A closing empty
    // line is kept: "a", CrLf, CrLf gives "a" and "".
    for (std::size_t begin = 0; begin < log.size();) {
        const std::size_t end = log.find("\r\n", begin);
        lines.push_back(log.substr(begin, end - begin));
        begin = end + 2;
    }
    ASSERT_FALSE(lines.empty());
    ASSERT_NO_FATAL_FAILURE(CheckStartLine(lines.front()));

    // The start line can't be predicted, so the log's own is taken over after its separate check.
    // The whole log is compared, so lines kept from an earlier run would make this fail.
    std::vector<std::string> expected{lines.front()};
    for (const Source& source : list) {
        expected.push_back(ListName(source.name) + " の同期の開始");
        for (const Target& target : source.targets) {
            // Each target has one result line although the run synchronizes it twice, because
            // SyncRun records only the second pass.
            expected.push_back(ListName(target.name) + (target.succeeds
                                                            ? "の同期は正常に実行されました。"
                                                            : "の同期にエラーがありました。"));
        }
    }
    expected.push_back("");
    EXPECT_EQ(lines, expected);
}

void E2eTest::MakeSampleReplicas() const {
    // Column v has no declared type, so SQLite stores its values without converting them and a
    // change of type can be seen. stock adds a table with a two-column key and no rowid.
    ASSERT_NO_FATAL_FAILURE(MakeReplicaSet(
        "Sales.MDB",
        "CREATE TABLE items(id TEXT PRIMARY KEY, name TEXT, v);"
        "CREATE TABLE stock(site TEXT, code INTEGER, qty INTEGER, PRIMARY KEY(site, code))"
        " WITHOUT ROWID;"
        "INSERT INTO items VALUES ('k1', 'ボルト', 1), ('k2', 'ナット', 2), ('k3', '座金', 3);"
        "INSERT INTO stock VALUES ('東京', 1, 10);",
        {"Branch1.MDB", "Branch2.MDB"}));
    // The WAL mode is stored in the database file, so it still holds when the synchronization
    // opens this replica later.
    ASSERT_NO_FATAL_FAILURE(Shell("Branch2.MDB", "PRAGMA journal_mode = WAL;"));
    ASSERT_NO_FATAL_FAILURE(MakeReplicaSet("Notes.MDB",
                                           "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT);"
                                           "INSERT INTO notes VALUES ('n1', 'first');",
                                           {"NotesBackup.MDB"}));
}

void E2eTest::EditSampleReplicas() const {
    // The edits in the three replicas touch different rows, so none competes with another.
    // 9223372036854775807 is the largest 64-bit integer and would lose digits if it passed through
    // a floating-point value.
    ASSERT_NO_FATAL_FAILURE(Shell("Sales.MDB",
                                  "UPDATE items SET name = 'ボルト M6' WHERE id = 'k1';"
                                  "INSERT INTO items VALUES ('k4', 'real', 1.0),"
                                  " ('k7', 'big', 9223372036854775807);"));
    ASSERT_NO_FATAL_FAILURE(Shell("Branch1.MDB",
                                  "DELETE FROM items WHERE id = 'k2';"
                                  "INSERT INTO items VALUES ('k5', 'blob', X'00FF'),"
                                  " ('k6', 'null', NULL);"));
    // Only the type of v changes here, from the integer 3 to the text '3'; a comparison by numeric
    // value would miss it.
    ASSERT_NO_FATAL_FAILURE(Shell("Branch2.MDB",
                                  "UPDATE items SET v = '3' WHERE id = 'k3';"
                                  "INSERT INTO stock VALUES ('大阪', 2, 20);"));
    ASSERT_NO_FATAL_FAILURE(Shell("Notes.MDB", "UPDATE notes SET body = 'first, edited';"));
    ASSERT_NO_FATAL_FAILURE(
        Shell("NotesBackup.MDB", "INSERT INTO notes VALUES ('n2', 'from the backup');"));
}

SyncList E2eTest::SampleList() {
    return {{"Sales.MDB", {{"Branch1.MDB"}, {"Branch2.MDB"}}},
            {"Notes.MDB", {{"NotesBackup.MDB"}}}};
}

void E2eTest::CheckSampleSynchronized() const {
    // The rows are in quote() form and key order. k2 is absent because Branch1 deleted it, and
    // '大阪' comes before '東京' because SQLite compares text by its bytes by default.
    const DatabaseContents sales{
        {"items",
         {"'k1', 'ボルト M6', 1", "'k3', '座金', '3'", "'k4', 'real', 1.0", "'k5', 'blob', X'00FF'",
          "'k6', 'null', NULL", "'k7', 'big', 9223372036854775807"}},
        {"stock", {"'大阪', 2, 20", "'東京', 1, 10"}},
    };
    const DatabaseContents notes{
        {"notes", {"'n1', 'first, edited'", "'n2', 'from the backup'"}},
    };
    // Branch1 is exchanged before Branch2, so it can receive Branch2's edits only in the run's
    // second pass. Finding them in Branch1 therefore also shows that the second pass carried data.
    for (const char* name : {"Sales.MDB", "Branch1.MDB", "Branch2.MDB"}) {
        EXPECT_EQ(Contents(name), sales) << name;
    }
    for (const char* name : {"Notes.MDB", "NotesBackup.MDB"}) {
        EXPECT_EQ(Contents(name), notes) << name;
    }
}

}  // namespace quorvel::e2e
