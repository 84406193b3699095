// Helpers shared by the replication tests: temporary folders, a plain SQLite client (as a user's
// app would be), canonical dumps of replicated tables, and file snapshots.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "replication/Replica.h"

namespace quorvel::replication::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The engine's busy timeout for one scope: tests that wait on a lock wait this long, not the
// default's seconds. The timeout before is put back however the scope ends.
class ShortBusyTimeout {
public:
    explicit ShortBusyTimeout(std::chrono::milliseconds wait) : before_(BusyTimeout()) {
        SetBusyTimeout(wait);
    }
    ~ShortBusyTimeout() { SetBusyTimeout(before_); }
    ShortBusyTimeout(const ShortBusyTimeout&) = delete;
    ShortBusyTimeout& operator=(const ShortBusyTimeout&) = delete;

private:
    std::chrono::milliseconds before_;
};

// A plain connection, the way any SQLite client opens a replica.
class Client {
public:
    explicit Client(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Client() { sqlite3_close_v2(db_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs sql; returns the error message (empty on success).
    std::string Try(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        std::string msg = rc == SQLITE_OK ? "" : (err ? err : "error");
        sqlite3_free(err);
        return msg;
    }
    void Exec(const std::string& sql) {
        std::string err = Try(sql);
        ASSERT_EQ(err, "") << sql;
    }
    // Each row as "v1|v2|..." with every value rendered with its storage class.
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return out;
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                if (c) row += "|";
                switch (sqlite3_column_type(s, c)) {
                    case SQLITE_INTEGER:
                        row += "i:" + std::to_string(sqlite3_column_int64(s, c));
                        break;
                    case SQLITE_FLOAT: {
                        char buf[40];
                        snprintf(buf, sizeof buf, "r:%.17g", sqlite3_column_double(s, c));
                        row += buf;
                        break;
                    }
                    case SQLITE_TEXT:
                        row += "t:" +
                               std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                           sqlite3_column_bytes(s, c));
                        break;
                    case SQLITE_BLOB: {
                        row += "b:";
                        auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
                        static const char* hex = "0123456789abcdef";
                        for (int k = 0; k < sqlite3_column_bytes(s, c); ++k) {
                            row += hex[p[k] >> 4];
                            row += hex[p[k] & 15];
                        }
                        break;
                    }
                    default:
                        row += "null";
                }
            }
            out.push_back(row);
        }
        // A statement that stopped other than at its end gave only part of its rows.
        if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
        sqlite3_finalize(s);
        return out;
    }
    std::string One(const std::string& sql) {
        auto rows = Rows(sql);
        return rows.empty() ? "" : rows[0];
    }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Every user table of the file (not the engine's), sorted, with storage classes.
inline std::string Dump(const std::string& path) {
    Client c(path);
    std::string out;
    for (const std::string& t : c.Rows("SELECT name FROM sqlite_schema WHERE type='table' AND "
                                       "name NOT LIKE 'sqlite%' AND name NOT LIKE '\\_quorvel\\_%' "
                                       "ESCAPE '\\' ORDER BY name")) {
        std::string name = t.substr(2);
        out += "[" + name + "]\n";
        std::string q = "\"";
        for (char ch : name) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        q += "\"";
        std::vector<std::string> rows = c.Rows("SELECT * FROM " + q);
        std::sort(rows.begin(), rows.end());
        for (const std::string& r : rows) out += r + "\n";
    }
    return out;
}

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Leaves a hot journal beside path, as a client that dies in the middle of a large write does:
// a child process writes more rows to table than its page cache holds (so pages reach the file
// after the journal is synced) and exits before committing. Whether it did is the caller's to
// check (the journal's header begins with SQLite's magic).
inline void LeaveHotJournal(const std::string& path, const std::string& table) {
    pid_t pid = fork();
    if (pid == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        const std::string sql =
            "PRAGMA cache_size = 2; BEGIN; WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + "
            "1 FROM s WHERE x < 300) INSERT INTO " +
            table + " SELECT 'dying ' || x, randomblob(3000) FROM s;";
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// Whether a hot rollback journal stands beside path.
inline bool HasHotJournal(const std::string& path) {
    std::ifstream in(path + "-journal", std::ios::binary);
    char head[8] = {};
    return in.read(head, 8) && std::string(head, 8) == "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
}

inline int64_t ConflictCount(const std::string& path) {
    Client c(path);
    return std::stoll(c.One("SELECT count(*) FROM _quorvel_conflicts").substr(2));
}

// Every conflict record of the file in the order written, one a line, with every column but the
// row id, values rendered with their storage class and exact bytes. Without times, the clock
// readings (when each version was written and when the conflict was found) are left out.
inline std::string ConflictRows(const std::string& path, bool withTimes = true) {
    Client c(path);
    std::string out;
    std::string times = withTimes ? "winner_time, loser_time, detected" : "NULL";
    for (const std::string& r :
         c.Rows("SELECT tbl, cols, pk, winner, winner_origin, winner_ver, loser, loser_origin, "
                "loser_ver, reason, " +
                times + " FROM _quorvel_conflicts ORDER BY id"))
        out += r + "\n";
    return out;
}

// Every conflict record of the file, whole as ConflictRows renders it, sorted: files that hold
// the same records may have written them in another order.
inline std::vector<std::string> ConflictRecords(const std::string& path, bool withTimes = true) {
    std::vector<std::string> out;
    std::stringstream in(ConflictRows(path, withTimes));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

inline void Sql(const std::string& path, const std::string& sql) {
    Client c(path);
    c.Exec(sql);
}

inline std::string IntegrityOf(const std::string& path) {
    Client c(path);
    return c.One("PRAGMA integrity_check");
}

// Checks that the replica at p works: an edit made there reaches peer, and one made at peer
// reaches p (both hold a table t(id, n, u)).
inline void ExpectExchangesWith(const std::string& p, const std::string& peer,
                                const std::string& tag) {
    Sql(p, "INSERT INTO t VALUES ('from-" + tag + "', 1, NULL)");
    Sql(peer, "INSERT INTO t VALUES ('to-" + tag + "', 2, NULL)");
    Status st = Exchange(p, peer, nullptr);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Dump(p), Dump(peer));
    Client c(p);
    EXPECT_EQ(c.One("SELECT count(*) FROM t WHERE id IN ('from-" + tag + "', 'to-" + tag + "')"),
              "i:2");
}

// After a clone was cut off before its copy took its name: the next clone either succeeds or
// names a leftover to remove, and once the user has removed what it names, it succeeds with a
// copy holding before.
template <typename CloneFn>
void ExpectCloneCompletesOnceLeftoversGo(const CloneFn& clone, const std::string& copy,
                                         const std::string& before) {
    Status st = clone();
    for (int tries = 0; !st.ok() && tries < 4; ++tries) {
        std::string leftover = st.message().substr(0, st.message().find(": "));
        // A leftover on the far side is named with its machine ("host:/path"); the tests' far
        // side is this machine.
        if (const size_t colon = leftover.find(":/");
            leftover[0] != '/' && colon != std::string::npos)
            leftover.erase(0, colon + 1);
        ASSERT_NE(leftover.find(".quorvel-partial"), std::string::npos) << st.message();
        EXPECT_NE(st.message().find("remove it"), std::string::npos) << st.message();
        ASSERT_TRUE(std::filesystem::remove(leftover)) << leftover;
        st = clone();
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(Dump(copy), before);
}

// After a clone of s to copy was cut off: only a complete replica stands under the new name,
// or the next clone completes once its leftovers are removed; then s, the copy and another
// replica peer of the set all exchange.
template <typename CloneFn>
void ExpectInterruptedCloneRecovers(const CloneFn& clone, const std::string& s,
                                    const std::string& copy, const std::string& peer,
                                    const std::string& before, const std::string& tag) {
    if (std::filesystem::exists(copy)) {
        ASSERT_EQ(IntegrityOf(copy), "t:ok");
        EXPECT_EQ(Dump(copy), before);
    } else {
        ExpectCloneCompletesOnceLeftoversGo(clone, copy, before);
    }
    ExpectExchangesWith(copy, s, "s" + tag);
    ExpectExchangesWith(copy, peer, "p" + tag);
    ExpectExchangesWith(s, peer, "sp" + tag);
}

// Turns a replica made by this version into one as the first replica format wrote it.
inline void MakeFirstFormat(const std::string& path) {
    Client c(path);
    c.Exec(
        "UPDATE _quorvel_meta SET v = 1 WHERE k = 'format'; DELETE FROM _quorvel_meta WHERE k = "
        "'compact' OR k LIKE 'history:%' OR k LIKE 'dropped:%'; DROP INDEX "
        "_quorvel_conflicts_loser; DROP INDEX _quorvel_conflicts_owed; "
        "ALTER TABLE _quorvel_conflicts DROP COLUMN owed_to;");
}

inline void MustInit(const std::string& path) {
    InitReport r;
    Status st = Init(path, &r);
    ASSERT_TRUE(st.ok()) << st.message();
}

inline void MustClone(const std::string& from, const std::string& to) {
    std::string id;
    Status st = Clone(from, to, &id);
    ASSERT_TRUE(st.ok()) << st.message();
}

inline ExchangeStats MustSync(const std::string& a, const std::string& b) {
    ExchangeStats s;
    Status st = Exchange(a, b, &s);
    EXPECT_TRUE(st.ok()) << st.message();
    return s;
}

}  // namespace quorvel::replication::test
