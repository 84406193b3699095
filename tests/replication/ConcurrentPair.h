// Two replicas with concurrent changes, for the tests that cut exchanges off: new rows, deletes,
// a conflict, a UNIQUE clash that sends rows back, and a child row added on one side under a
// parent the other side deleted.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "TestUtil.h"

namespace quorvel::replication::test {

// Makes a0.db and b0.db in dir in the journal mode, checkpointed so that the files alone hold
// the pair.
inline void MakeConcurrentPair(const TempDir& dir, const std::string& mode) {
    const std::string a = dir.File("a0.db"), b = dir.File("b0.db");
    for (const std::string& p : {a, b})
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p + suffix);
    {
        Client c(a);
        c.Exec("PRAGMA journal_mode = " + mode);
        c.Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT, u TEXT UNIQUE)");
        c.Exec(
            "CREATE TABLE p(id TEXT PRIMARY KEY); CREATE TABLE c(id TEXT PRIMARY KEY, "
            "p TEXT REFERENCES p(id) ON DELETE CASCADE)");
        c.Exec("INSERT INTO t VALUES (1, 'one', 'u1'), (2, 'two', 'u2'), (3, 'three', 'u3')");
        c.Exec("INSERT INTO p VALUES ('p1'); INSERT INTO c VALUES ('c1', 'p1')");
    }
    InitReport r;
    ASSERT_TRUE(Init(a, &r).ok());
    ASSERT_TRUE(Clone(a, b, nullptr).ok());
    Client(a).Exec(
        "PRAGMA foreign_keys = ON; UPDATE t SET v = 'a' WHERE k = 1; "
        "DELETE FROM t WHERE k = 2; INSERT INTO t VALUES (4, 'four', 'clash'); "
        "DELETE FROM p WHERE id = 'p1'");
    Client(b).Exec(
        "UPDATE t SET v = 'b' WHERE k = 1; INSERT INTO t VALUES (5, 'five', "
        "'clash'); INSERT INTO c VALUES ('c2', 'p1')");
    for (const std::string& p : {a, b}) Client(p).Exec("VACUUM");
}

// Fresh copies a and b of the pair MakeConcurrentPair made in dir.
inline void CopyConcurrentPair(const TempDir& dir, const std::string& a, const std::string& b) {
    for (auto [from, to] : {std::pair{"a0.db", a}, std::pair{"b0.db", b}}) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(to + suffix);
        std::filesystem::copy_file(dir.File(from), to);
    }
}

// The file's conflict records, whole but for the clock readings (which differ between runs of
// the same exchange), sorted.
inline std::vector<std::string> ConflictsOfRun(const std::string& path) {
    return ConflictRecords(path, false);
}

}  // namespace quorvel::replication::test
