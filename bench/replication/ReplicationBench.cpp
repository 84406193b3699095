// Measures the replication engine against the plain SQLite work it cannot avoid.
//
// Every figure is a ratio to a floor measured in the same run: engine and floor alternate, and
// each side's median of several runs is taken. Replicas hold a five-column table (integer key,
// two texts of 20-40 bytes, an integer, a real) in rollback-journal mode with synchronous FULL.
// Usage: quorvel_replication_bench [ROWS] [RUNS] [FOLDER]
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "replication/Replica.h"

namespace {

namespace fs = std::filesystem;
using quorvel::replication::Clone;
using quorvel::replication::Exchange;
using quorvel::replication::ExchangeStats;
using quorvel::replication::Init;
using quorvel::replication::InitReport;

void Die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open " + path);
        sqlite3_busy_timeout(db_, 5000);
        Exec("PRAGMA synchronous = FULL");
    }
    ~Db() { sqlite3_close(db_); }
    void Exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            Die(std::string(err ? err : "?") + " in " + sql.substr(0, 80));
    }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

const char* kTable = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT, n INTEGER, r REAL)";
const char* kRandomRow =
    "substr(hex(randomblob(20)), 1, 20 + abs(random()) % 21), "
    "substr(hex(randomblob(20)), 1, 20 + abs(random()) % 21), random(), random() / 7.0";

void Fill(const std::string& path, long rows) {
    Db d(path);
    d.Exec(kTable);
    d.Exec("BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
           std::to_string(rows) + ") INSERT INTO t SELECT i, " + kRandomRow + " FROM s; COMMIT");
}

void Copy(const std::string& from, const std::string& to) {
    fs::remove(to);
    fs::copy_file(from, to);
}

double Ms(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Line {
    std::string what;
    double engine, floor;
    std::string goal;
};
std::vector<Line> g_lines;
int last = 0;  // the run a floor setup prepared, for the floor itself

// setup() runs untimed before each measurement.
void Compare(const std::string& what, int runs, const std::string& goal,
             const std::function<void(int)>& setupEngine, const std::function<void()>& engine,
             const std::function<void(int)>& setupFloor, const std::function<void()>& floor) {
    std::vector<double> e, f;
    for (int r = 0; r < runs; ++r) {
        setupFloor(r);
        f.push_back(Ms(floor));
        setupEngine(r);
        e.push_back(Ms(engine));
    }
    g_lines.push_back({what, Median(e), Median(f), goal});
    std::fprintf(stderr, "  %s: %.2f ms vs %.2f ms\n", what.c_str(), Median(e), Median(f));
}

void Sync(const std::string& a, const std::string& b) {
    ExchangeStats s;
    quorvel::Status st = Exchange(a, b, &s);
    if (!st) Die(st.message());
}

// Updates count rows spread over the key range, seeded so engine and floor see the same rows.
void Touch(const std::string& path, long rows, long count, unsigned seed) {
    Db d(path);
    std::mt19937_64 rng(seed);
    d.Exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d.get(), "UPDATE t SET a = hex(randomblob(12)), n = n + 1 WHERE id = ?1", -1,
                       &s, nullptr);
    for (long i = 0; i < count; ++i) {
        sqlite3_bind_int64(s, 1, 1 + static_cast<long>(rng() % rows));
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    d.Exec("COMMIT");
}

// The floor of an exchange: copy the rows each side changed to the other in one transaction.
void CopyRows(const std::string& a, const std::string& b, long rows, long count, unsigned seedA,
              unsigned seedB) {
    Db d(a);
    sqlite3_stmt* s = nullptr;
    d.Exec(
        "CREATE TEMP TABLE ka(id INTEGER PRIMARY KEY); CREATE TEMP TABLE kb(id INTEGER "
        "PRIMARY KEY)");
    sqlite3_stmt* att = nullptr;
    sqlite3_prepare_v2(d.get(), "ATTACH ?1 AS peer", -1, &att, nullptr);
    sqlite3_bind_text(att, 1, b.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(att);
    sqlite3_finalize(att);
    d.Exec("PRAGMA peer.synchronous = FULL; BEGIN");
    for (auto [table, seed] : {std::pair{"ka", seedA}, std::pair{"kb", seedB}}) {
        std::mt19937_64 rng(seed);
        sqlite3_prepare_v2(d.get(),
                           (std::string("INSERT OR IGNORE INTO ") + table + " VALUES(?1)").c_str(),
                           -1, &s, nullptr);
        for (long i = 0; i < count; ++i) {
            sqlite3_bind_int64(s, 1, 1 + static_cast<long>(rng() % rows));
            sqlite3_step(s);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
    }
    d.Exec(
        "INSERT OR REPLACE INTO peer.t SELECT * FROM main.t WHERE id IN (SELECT id FROM ka);"
        "INSERT OR REPLACE INTO main.t SELECT * FROM peer.t WHERE id IN (SELECT id FROM kb);"
        "COMMIT");
}

void MakeReplicaPair(const std::string& plain, const std::string& a, const std::string& b) {
    Copy(plain, a);
    fs::remove(b);
    InitReport r;
    quorvel::Status st = Init(a, &r);
    if (!st) Die(st.message());
    std::string id;
    if (!(st = Clone(a, b, &id))) Die(st.message());
}

}  // namespace

int main(int argc, char** argv) {
    long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string dir = argc > 3 ? argv[3] : (fs::temp_directory_path() / "quorvel-bench").string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto F = [&](const char* n) { return dir + "/" + n; };

    std::fprintf(stderr, "setting up %ld rows in %s\n", rows, dir.c_str());
    Fill(F("plain.db"), rows);
    Fill(F("small.db"), 10000);
    MakeReplicaPair(F("plain.db"), F("ra.db"), F("rb.db"));
    MakeReplicaPair(F("small.db"), F("sa.db"), F("sb.db"));
    Copy(F("plain.db"), F("pa.db"));
    Copy(F("plain.db"), F("pb.db"));
    Sync(F("ra.db"), F("rb.db"));
    Sync(F("sa.db"), F("sb.db"));

    auto none = [](int) {};
    const long changed = 10000;
    Compare(
        "exchange, 10000 rows changed on each side", runs, "<= 2x",
        [&](int r) {
            Touch(F("ra.db"), rows, changed, 100 + r);
            Touch(F("rb.db"), rows, changed, 200 + r);
        },
        [&]() { Sync(F("ra.db"), F("rb.db")); },
        [&](int r) {
            Touch(F("pa.db"), rows, changed, 100 + r);
            Touch(F("pb.db"), rows, changed, 200 + r);
            last = r;
        },
        [&]() { CopyRows(F("pa.db"), F("pb.db"), rows, changed, 100 + last, 200 + last); });

    auto openQueryClose = [&](const std::string& a, const std::string& b) {
        for (const std::string& p : {a, b}) {
            Db d(p);
            d.Exec("SELECT * FROM t WHERE id = 5");
        }
    };
    Compare(
        "exchange with nothing to carry, " + std::to_string(rows) + " rows", runs, "<= 5 ms", none,
        [&]() { Sync(F("ra.db"), F("rb.db")); }, none,
        [&]() { openQueryClose(F("pa.db"), F("pb.db")); });
    Compare(
        "exchange with nothing to carry, 10000 rows", runs, "(reference)", none,
        [&]() { Sync(F("sa.db"), F("sb.db")); }, none,
        [&]() { openQueryClose(F("pa.db"), F("pb.db")); });

    Compare(
        "exchange, one row changed on each side", runs, "<= 3x",
        [&](int r) {
            Touch(F("ra.db"), rows, 1, 300 + r);
            Touch(F("rb.db"), rows, 1, 400 + r);
        },
        [&]() { Sync(F("ra.db"), F("rb.db")); }, none,
        [&]() {
            Db d(F("pa.db"));
            sqlite3_stmt* att = nullptr;
            sqlite3_prepare_v2(d.get(), "ATTACH ?1 AS peer", -1, &att, nullptr);
            std::string pb = F("pb.db");
            sqlite3_bind_text(att, 1, pb.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(att);
            sqlite3_finalize(att);
            d.Exec(
                "PRAGMA peer.synchronous = FULL; BEGIN;"
                "UPDATE main.t SET n = n + 1 WHERE id = 7;"
                "UPDATE peer.t SET n = n + 1 WHERE id = 8; COMMIT");
        });

    Compare(
        "insert " + std::to_string(rows) + " rows in one transaction", runs, "<= 2x",
        [&](int) {
            fs::remove(F("ins.db"));
            {
                Db d(F("ins.db"));
                d.Exec(kTable);
            }
            InitReport r;
            if (!Init(F("ins.db"), &r)) Die("init");
        },
        [&]() {
            Db d(F("ins.db"));
            d.Exec(
                "BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s "
                "WHERE i < " +
                std::to_string(rows) + ") INSERT INTO t SELECT i, " + kRandomRow +
                " FROM s; COMMIT");
        },
        [&](int) {
            fs::remove(F("insp.db"));
            Db d(F("insp.db"));
            d.Exec(kTable);
        },
        [&]() {
            Db d(F("insp.db"));
            d.Exec(
                "BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s "
                "WHERE i < " +
                std::to_string(rows) + ") INSERT INTO t SELECT i, " + kRandomRow +
                " FROM s; COMMIT");
        });

    Compare(
        "100000 random updates in one transaction", runs, "<= 2x", none,
        [&]() { Touch(F("ra.db"), rows, 100000, 500 + (++last)); }, none,
        [&]() { Touch(F("pa.db"), rows, 100000, 500 + last); });
    Sync(F("ra.db"), F("rb.db"));

    Compare(
        "clone of the " + std::to_string(rows) + "-row replica", runs, "<= 3x",
        [&](int) { fs::remove(F("clone.db")); },
        [&]() {
            std::string id;
            if (!Clone(F("ra.db"), F("clone.db"), &id)) Die("clone");
        },
        [&](int) { fs::remove(F("copy.db")); },
        [&]() {
            fs::copy_file(F("ra.db"), F("copy.db"));
            int fd = ::open(F("copy.db").c_str(), O_RDONLY);
            ::fsync(fd);
            ::close(fd);
        });

    std::printf("%-52s %12s %12s %8s  %s\n", "measure (median of runs)", "engine ms", "floor ms",
                "ratio", "goal");
    for (const Line& l : g_lines)
        std::printf("%-52s %12.2f %12.2f %8.2f  %s\n", l.what.c_str(), l.engine, l.floor,
                    l.engine / l.floor, l.goal.c_str());
    fs::remove_all(dir);
    return 0;
}
