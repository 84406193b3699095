// E2eTest: the fixture of the end-to-end tests, which run the real programs (build/quorvel on
// Qt's offscreen platform, build/quorvel-replica and the sqlite3 shell) as a user would.
//
// Each test gets a working folder of its own, with a space and Japanese in its name, under a
// fresh temporary folder that the fixture removes with everything in it. The fixture makes
// replica sets there with the replica tool, edits them with the sqlite3 shell, writes
// Quorvel.ini from a sync list, starts Quorvel in the folder, and checks the run log line by line
// and the replicas' contents through a plain SQLite connection. The programs' output is caught
// in temporary files, never in the working folder.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvel::e2e {

// How a program run ended.
struct RunResult {
    int status = -1;  // the exit status; -1 when it was stopped or died of a signal
    std::string out;
    std::string err;
    double seconds = 0;  // from the start to the end, on a steady clock
    int signal = 0;      // the signal the program died of, 0 when it exited
    // From the signal of RunOptions::signalWhen to the end; -1 when none was sent.
    double secondsAfterSignal = -1;
};

// How RunProgramWith starts a program and what it does while the program runs.
struct RunOptions {
    double limitSeconds = 60;
    // "NAME=value" sets a variable, "NAME" alone removes it.
    std::vector<std::string> environmentChanges;
    // Start from an empty environment, as env -i does, instead of the test's own (with
    // QT_QPA_PLATFORM=offscreen); environmentChanges then add to it.
    bool emptyEnvironment = false;
    // Sends signal to the program once signalWhen() holds (asked every 5 ms while it runs).
    int signal = 0;
    std::function<bool()> signalWhen;
};

// Runs argv[0] (a path) with the arguments in folder, on Qt's offscreen platform; a program that
// has not ended after limitSeconds is killed. environmentChanges then change the environment:
// "NAME=value" sets a variable, "NAME" alone removes it.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                     double limitSeconds = 60,
                     const std::vector<std::string>& environmentChanges = {});
RunResult RunProgramWith(const std::vector<std::string>& argv, const std::string& folder,
                         const RunOptions& options);

// Every table of a database but the engine's and SQLite's own, by name: its rows ordered by the
// primary key, each row its columns as SQL literals joined by ", " (so that 1, 1.0, '1', X'01'
// and NULL read differently).
using DatabaseContents = std::map<std::string, std::vector<std::string>>;
DatabaseContents ReadContents(const std::string& path);

// One target of a sync list and whether its pair is to succeed.
struct Target {
    std::string name;
    bool succeeds = true;
};
struct Source {
    std::string name;
    std::vector<Target> targets;
};
// Names are file names in the working folder, or ssh:// names.
using SyncList = std::vector<Source>;

class E2eTest : public ::testing::Test {
protected:
    E2eTest();
    ~E2eTest() override;
    void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no working folder"; }

    // The full path of a file in the working folder.
    std::string Path(const std::string& name) const;
    // A name of a sync list as the list and the log hold it: an ssh:// name as it is, a file
    // name of the working folder as its full path.
    std::string ListName(const std::string& name) const;
    void WriteFile(const std::string& name, const std::string& bytes) const;
    // The bytes of a file in the working folder; empty when it does not exist.
    std::string ReadFile(const std::string& name) const;
    bool Exists(const std::string& name) const;

    // Runs sql on a database of the working folder through the sqlite3 shell.
    void Shell(const std::string& name, const std::string& sql) const;
    // The replica tool with the arguments, in the working folder.
    RunResult ReplicaTool(const std::vector<std::string>& args) const;
    // Makes a replica set: first from schemaSql by the shell, made a replica by "init", then
    // each of clones made by "clone" from it.
    void MakeReplicaSet(const std::string& first, const std::string& schemaSql,
                        const std::vector<std::string>& clones) const;
    // The contents of a database of the working folder.
    DatabaseContents Contents(const std::string& name) const { return ReadContents(Path(name)); }

    // Writes Quorvel.ini for the list (full paths, interval one minute, no start-up delay) with
    // the given line end after every line.
    void WriteSettings(const SyncList& list, const std::string& lineEnd = "\r\n") const;
    // Starts Quorvel in the working folder with the arguments; remembers the wall-clock times
    // around the run for CheckLog().
    RunResult Quorvel(const std::vector<std::string>& args,
                      const std::vector<std::string>& environmentChanges = {},
                      double limitSeconds = 60);
    RunResult QuorvelWith(const std::vector<std::string>& args, const RunOptions& options);
    // Checks LogFile.txt line by line: CrLf after every line, the start line with a date and a
    // time of the last run, for each source its line and one result line per target, and the
    // closing empty line. Nothing else.
    void CheckLog(const SyncList& list) const;

    // --- The sample replicas most tests run on ---
    // Two replica sets: Sales.MDB with Branch1.MDB and Branch2.MDB (in WAL mode), tables items
    // (values of every storage class) and stock (a composite key, WITHOUT ROWID); and Notes.MDB
    // with NotesBackup.MDB.
    void MakeSampleReplicas() const;
    // Edits on both sides of every pair: inserts, updates and deletes on the sources and targets.
    void EditSampleReplicas() const;
    // Sales to Branch1 and Branch2, Notes to NotesBackup, every pair succeeding.
    static SyncList SampleList();
    // Checks that every sample replica holds all the edits of EditSampleReplicas().
    void CheckSampleSynchronized() const;

private:
    void CheckStartLine(const std::string& line) const;

    std::string root_;  // the temporary folder, removed at the end
    std::string dir_;   // the working folder inside it
    std::time_t runStarted_ = 0;
    std::time_t runEnded_ = 0;
};

}  // namespace quorvel::e2e
