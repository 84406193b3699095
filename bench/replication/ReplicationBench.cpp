// Measures the replication engine against the plain SQLite work it cannot avoid.
//
// Usage:
//   quorvel_replication_bench [ROWS] [RUNS] [FOLDER]           quick set (ROWS 100000, RUNS 5)
//   quorvel_replication_bench --curve [ROWS] [RUNS] [FOLDER]   whole curve (ROWS 1000000, RUNS 5)
//   quorvel_replication_bench --remote [ROWS] [RUNS] [FOLDER]  over ssh (ROWS 1000000, RUNS 5)
//   quorvel_replication_bench --anchors [ROWS] [RUNS] [FOLDER] beside a session-extension sync
//                                                               (ROWS 1000000, RUNS 5)
//   quorvel_replication_bench --hub N [ROWS] [RUNS] [FOLDER]   N clients at one hub (ROWS 10000)
// FOLDER (default $TMPDIR/quorvel-bench-PID) is emptied first and removed at the end.
// The quick set runs in well under a minute; the curve takes a few minutes on 1M-row replicas.
// Measures that carry 100,000 rows or more take the median of min(RUNS, 3) runs.
//
// Every figure is set beside a floor measured in the same run: engine and floor alternate (which
// goes first alternates too) and each side's median of several runs is taken. The floor copies
// the same rows both ways over ATTACH with the same 64 MiB page cache, synchronous FULL and
// rollback journal as the engine ("floor64"). Replicas hold a five-column table (integer key,
// two texts of 20-40 bytes, an integer, a real) in 4 KiB pages.
//
// Beside each time stands the number of pages written during the timed part: a VFS shim
// registered as this process's default counts xWrite calls and bytes on main database files and
// their journals (bytes / 4096, so the journal's page headers round in). Details per measure
// (writes split by file, syncs, bytes to temporary files) go to stderr.
//
// The no-change exchange is measured on pairs that no measure changed and once more on the pair
// the exchanges of changed rows used, which keeps the conflict records of the keys both sides
// changed (the label says how many).
//
// --curve adds: exchanges with 100 to 100,000 rows changed on each side; the first exchange
// after inserting ROWS rows on one side; the exchange's recording step for those ROWS pending
// keys (the statements on the pending-changes table, timed by SQLite's profile trace on the
// engine's own connection); the no-change exchange at three database sizes; tracked inserts and
// updates against plain ones; and the peak resident memory of a 100,000-row exchange, each side
// measured in a fresh child process (VmHWM from /proc/self/status).
//
// --remote measures exchanges with a replica named ssh://... against the same exchanges between
// two local files. It starts its own sshd on 127.0.0.1 at a free port with keys it makes (the
// tests' tests/sshd/SshDaemon.h), points QUORVEL_SSH at an ssh whose configuration shares one
// master connection (ControlMaster auto, ControlPersist) and QUORVEL_REMOTE_REPLICA at the
// quorvel-replica built beside this program. The master is opened before anything is timed.
// Its sessions skip the login user's ~/.bashrc, which bash reads for commands run through ssh
// and which can cost more than everything else in a session: the figures are ssh's and ours.
// Measured: an exchange of ROWS / 100 rows changed on each side, remote and local alternating;
// an exchange with nothing to carry over the master, beside a bare "ssh HOST true" over the
// same master (what a session costs ssh itself) and beside the same exchange between local
// files. Remote lines count no pages: the far side writes in another process.
//
// --anchors sets the engine beside a careful hand-made sync on SQLite's session extension: each
// side's edits are recorded by a session on the connection that makes them, the changeset is
// taken (sqlite3session_changeset, timed) and then one connection applies each side's changeset
// to the other (sqlite3changeset_apply), one transaction per file, rollback journal, synchronous
// FULL, the engine's 32 MiB page cache a file. It measures no change, 1, 100 and 10,000 rows
// changed on each side, and the exchanges of schemas of 10, 100 and 500 tables of 1,000 rows
// (nothing, then one row, changed) beside the same exchange of the 10-table schema.
//
// --hub N: N client replicas of one hub file in WAL mode, each a process of its own, edit their
// own rows and exchange with the hub in a loop at once (20 exchanges, 50 edits each), then the
// same exchanges one client after another. It prints the failures, the median and p90 latency
// of an exchange, the wall time beside the serial sum, and checks after a quiet round that every
// replica holds every edit.
//
// The benchmark never fails on a goal: goals are printed beside the figures. It exits non-zero
// only when the engine or SQLite reports an error.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "SessionAnchor.h"
#include "SshDaemon.h"
#include "replication/Replica.h"

namespace {

namespace fs = std::filesystem;
using quorvel::replication::Clone;
using quorvel::replication::Exchange;
using quorvel::replication::ExchangeStats;
using quorvel::replication::Init;
using quorvel::replication::InitReport;

constexpr int kPageSize = 4096;
constexpr const char* kCache64 = "PRAGMA main.cache_size = -65536; PRAGMA peer.cache_size = -65536";

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// ---- Write counting: a pass-through VFS over the platform's default --------------------------

struct IoCount {
    long dbWrites = 0, journalWrites = 0, syncs = 0, reads = 0;
    long long dbBytes = 0, journalBytes = 0, tempBytes = 0;
    long Pages() const { return static_cast<long>((dbBytes + journalBytes) / kPageSize); }
};
IoCount g_io;

sqlite3_vfs* g_realVfs = nullptr;
sqlite3_vfs g_countingVfs;
sqlite3_io_methods g_countingMethods;

enum class FileKind { kDatabase, kJournal, kTemp };

struct CountingFile {
    sqlite3_file base;  // first: SQLite sees this struct as a sqlite3_file
    sqlite3_file* real;
    FileKind kind;
};

CountingFile* Counting(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f); }
sqlite3_file* RealFile(sqlite3_file* f) { return Counting(f)->real; }

int CountClose(sqlite3_file* f) {
    sqlite3_file* r = RealFile(f);
    int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    sqlite3_free(r);
    return rc;
}
int CountRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    if (Counting(f)->kind != FileKind::kTemp) ++g_io.reads;
    return RealFile(f)->pMethods->xRead(RealFile(f), p, n, o);
}
int CountWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    switch (Counting(f)->kind) {
        case FileKind::kDatabase:
            ++g_io.dbWrites;
            g_io.dbBytes += n;
            break;
        case FileKind::kJournal:
            ++g_io.journalWrites;
            g_io.journalBytes += n;
            break;
        case FileKind::kTemp:
            g_io.tempBytes += n;
            break;
    }
    return RealFile(f)->pMethods->xWrite(RealFile(f), p, n, o);
}
int CountTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return RealFile(f)->pMethods->xTruncate(RealFile(f), size);
}
int CountSync(sqlite3_file* f, int flags) {
    if (Counting(f)->kind != FileKind::kTemp) ++g_io.syncs;
    return RealFile(f)->pMethods->xSync(RealFile(f), flags);
}
int CountFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return RealFile(f)->pMethods->xFileSize(RealFile(f), size);
}
int CountLock(sqlite3_file* f, int l) { return RealFile(f)->pMethods->xLock(RealFile(f), l); }
int CountUnlock(sqlite3_file* f, int l) { return RealFile(f)->pMethods->xUnlock(RealFile(f), l); }
int CountCheckReservedLock(sqlite3_file* f, int* out) {
    return RealFile(f)->pMethods->xCheckReservedLock(RealFile(f), out);
}
int CountFileControl(sqlite3_file* f, int op, void* arg) {
    return RealFile(f)->pMethods->xFileControl(RealFile(f), op, arg);
}
int CountSectorSize(sqlite3_file* f) { return RealFile(f)->pMethods->xSectorSize(RealFile(f)); }
int CountDeviceCharacteristics(sqlite3_file* f) {
    return RealFile(f)->pMethods->xDeviceCharacteristics(RealFile(f));
}
int CountShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return RealFile(f)->pMethods->xShmMap(RealFile(f), pg, sz, extend, p);
}
int CountShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return RealFile(f)->pMethods->xShmLock(RealFile(f), offset, n, flags);
}
void CountShmBarrier(sqlite3_file* f) { RealFile(f)->pMethods->xShmBarrier(RealFile(f)); }
int CountShmUnmap(sqlite3_file* f, int del) {
    return RealFile(f)->pMethods->xShmUnmap(RealFile(f), del);
}
// No memory-mapped I/O: every page goes through Read and Write, where it is seen.
int CountFetch(sqlite3_file*, sqlite3_int64, int, void** pp) {
    *pp = nullptr;
    return SQLITE_OK;
}
int CountUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

int CountOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* cf = Counting(f);
    cf->base.pMethods = nullptr;
    cf->kind = (flags & SQLITE_OPEN_MAIN_DB)                            ? FileKind::kDatabase
               : (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) ? FileKind::kJournal
                                                                        : FileKind::kTemp;
    cf->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_realVfs->szOsFile));
    if (!cf->real) return SQLITE_NOMEM;
    std::memset(cf->real, 0, g_realVfs->szOsFile);
    int rc = g_realVfs->xOpen(g_realVfs, name, cf->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        sqlite3_free(cf->real);
        cf->real = nullptr;
        return rc;
    }
    cf->base.pMethods = &g_countingMethods;
    return SQLITE_OK;
}
int CountDelete(sqlite3_vfs*, const char* name, int syncDir) {
    return g_realVfs->xDelete(g_realVfs, name, syncDir);
}
int CountAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_realVfs->xAccess(g_realVfs, name, flags, out);
}
int CountFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_realVfs->xFullPathname(g_realVfs, name, n, out);
}
int CountRandomness(sqlite3_vfs*, int n, char* out) {
    return g_realVfs->xRandomness(g_realVfs, n, out);
}
int CountSleep(sqlite3_vfs*, int us) { return g_realVfs->xSleep(g_realVfs, us); }
int CountCurrentTime(sqlite3_vfs*, double* t) { return g_realVfs->xCurrentTime(g_realVfs, t); }
int CountGetLastError(sqlite3_vfs*, int n, char* s) {
    return g_realVfs->xGetLastError(g_realVfs, n, s);
}
int CountCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
    return g_realVfs->xCurrentTimeInt64(g_realVfs, t);
}

void InstallCountingVfs() {
    sqlite3_initialize();
    g_realVfs = sqlite3_vfs_find(nullptr);
    if (!g_realVfs) Die("no default SQLite VFS");
    g_countingMethods = sqlite3_io_methods{3,
                                           CountClose,
                                           CountRead,
                                           CountWrite,
                                           CountTruncate,
                                           CountSync,
                                           CountFileSize,
                                           CountLock,
                                           CountUnlock,
                                           CountCheckReservedLock,
                                           CountFileControl,
                                           CountSectorSize,
                                           CountDeviceCharacteristics,
                                           CountShmMap,
                                           CountShmLock,
                                           CountShmBarrier,
                                           CountShmUnmap,
                                           CountFetch,
                                           CountUnfetch};
    std::memset(&g_countingVfs, 0, sizeof g_countingVfs);
    g_countingVfs.iVersion = 2;
    g_countingVfs.szOsFile = sizeof(CountingFile);
    g_countingVfs.mxPathname = g_realVfs->mxPathname;
    g_countingVfs.zName = "quorvel-bench-count";
    g_countingVfs.xOpen = CountOpen;
    g_countingVfs.xDelete = CountDelete;
    g_countingVfs.xAccess = CountAccess;
    g_countingVfs.xFullPathname = CountFullPathname;
    g_countingVfs.xRandomness = CountRandomness;
    g_countingVfs.xSleep = CountSleep;
    g_countingVfs.xCurrentTime = CountCurrentTime;
    g_countingVfs.xGetLastError = CountGetLastError;
    g_countingVfs.xCurrentTimeInt64 = CountCurrentTimeInt64;
    if (sqlite3_vfs_register(&g_countingVfs, 1) != SQLITE_OK) Die("cannot register the VFS");
}

// ---- The recording step, timed on the engine's own connection ---------------------------------

// While set, every new connection times each statement that touches a pending-changes table
// (_quorvel_p<id>), the input of the step that records local changes as versions: from its first
// step (SQLITE_TRACE_STMT) to its end (SQLITE_TRACE_PROFILE, whose own figure has only
// millisecond resolution). Off by default: the trace costs a callback per statement.
bool g_traceRecording = false;
double g_recordingMs = 0;
std::vector<std::pair<void*, std::chrono::steady_clock::time_point>> g_recordingStarts;

bool ReadsPending(void* stmt) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    for (const char* p = sql; p && (p = std::strstr(p, "_quorvel_p")); p += 10)
        if (p[10] >= '0' && p[10] <= '9') return true;
    return false;
}

int OnTrace(unsigned what, void*, void* stmt, void*) {
    const auto now = std::chrono::steady_clock::now();
    if (what == SQLITE_TRACE_STMT) {
        if (ReadsPending(stmt)) g_recordingStarts.emplace_back(stmt, now);
        return 0;
    }
    for (auto it = g_recordingStarts.begin(); it != g_recordingStarts.end(); ++it)
        if (it->first == stmt) {
            g_recordingMs += std::chrono::duration<double, std::milli>(now - it->second).count();
            g_recordingStarts.erase(it);
            break;
        }
    return 0;
}

int OnConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
    if (g_traceRecording)
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, OnTrace, nullptr);
    return SQLITE_OK;
}

// ---- SQLite helpers ---------------------------------------------------------------------------

class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK)
            Die(std::string(sqlite3_errmsg(db)) + " in " + sql.substr(0, 80));
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    void Bind(int i, long long v) { sqlite3_bind_int64(s_, i, v); }
    void Bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.c_str(), -1, SQLITE_TRANSIENT);
    }
    // Runs to completion and resets, for the next binding.
    void Run() {
        int rc;
        while ((rc = sqlite3_step(s_)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) Die(sqlite3_errmsg(sqlite3_db_handle(s_)));
        sqlite3_reset(s_);
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("open " + path);
        sqlite3_busy_timeout(db_, 5000);
        Exec("PRAGMA main.synchronous = FULL");
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    void Exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string m = err ? err : "?";
            sqlite3_free(err);
            Die(m + " in " + sql.substr(0, 80));
        }
    }
    // Attaches path as "peer" with the engine's settings for both files.
    void AttachPeer(const std::string& path) {
        Stmt att(db_, "ATTACH ?1 AS peer");
        att.Bind(1, path);
        att.Run();
        Exec(std::string("PRAGMA peer.synchronous = FULL; ") + kCache64);
    }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

const char* kTable = "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT, n INTEGER, r REAL)";
const char* kRandomRow =
    "substr(hex(randomblob(20)), 1, 20 + abs(random()) % 21), "
    "substr(hex(randomblob(20)), 1, 20 + abs(random()) % 21), random(), random() / 7.0";

void CreateTable(const std::string& path) {
    fs::remove(path);
    Db d(path);
    d.Exec("PRAGMA page_size = " + std::to_string(kPageSize) + "; PRAGMA journal_mode = DELETE");
    d.Exec(kTable);
}

void InsertRows(const std::string& path, long rows) {
    Db d(path);
    d.Exec("BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
           std::to_string(rows) + ") INSERT INTO t SELECT i, " + kRandomRow + " FROM s; COMMIT");
}

void Fill(const std::string& path, long rows) {
    CreateTable(path);
    InsertRows(path, rows);
}

void Copy(const std::string& from, const std::string& to) {
    fs::remove(to);
    fs::copy_file(from, to);
}

// Updates count rows spread over the key range, seeded so engine and floor see the same rows.
void Touch(const std::string& path, long rows, long count, unsigned seed) {
    Db d(path);
    std::mt19937_64 rng(seed);
    d.Exec("BEGIN");
    {
        Stmt s(d.get(), "UPDATE t SET a = hex(randomblob(12)), n = n + 1 WHERE id = ?1");
        for (long i = 0; i < count; ++i) {
            s.Bind(1, 1 + static_cast<long long>(rng() % rows));
            s.Run();
        }
    }
    d.Exec("COMMIT");
}

// The floor of an exchange: copy the rows each side changed to the other in one transaction.
void CopyRows(const std::string& a, const std::string& b, long rows, long count, unsigned seedA,
              unsigned seedB) {
    Db d(a);
    d.Exec(
        "CREATE TEMP TABLE ka(id INTEGER PRIMARY KEY); CREATE TEMP TABLE kb(id INTEGER "
        "PRIMARY KEY)");
    d.AttachPeer(b);
    d.Exec("BEGIN");
    for (auto [table, seed] : {std::pair{"ka", seedA}, std::pair{"kb", seedB}}) {
        std::mt19937_64 rng(seed);
        Stmt s(d.get(), std::string("INSERT OR IGNORE INTO ") + table + " VALUES(?1)");
        for (long i = 0; i < count; ++i) {
            s.Bind(1, 1 + static_cast<long long>(rng() % rows));
            s.Run();
        }
    }
    d.Exec(
        "INSERT OR REPLACE INTO peer.t SELECT * FROM main.t WHERE id IN (SELECT id FROM ka);"
        "INSERT OR REPLACE INTO main.t SELECT * FROM peer.t WHERE id IN (SELECT id FROM kb);"
        "COMMIT");
}

// The floor of a bulk load: every row of a into the empty table of b.
void CopyAll(const std::string& a, const std::string& b) {
    Db d(a);
    d.AttachPeer(b);
    d.Exec("BEGIN; INSERT INTO peer.t SELECT * FROM main.t; COMMIT");
}

// The floor of an exchange that finds nothing: open one file, attach the other, read each.
void ReadBoth(const std::string& a, const std::string& b) {
    Db d(a);
    d.AttachPeer(b);
    d.Exec(
        "BEGIN; SELECT count(*) FROM main.sqlite_schema; SELECT count(*) FROM peer.sqlite_schema;"
        "SELECT * FROM main.t WHERE id = 5; SELECT * FROM peer.t WHERE id = 5; COMMIT");
}

// ---- The engine --------------------------------------------------------------------------------

long g_writePathRuns = 0;  // timed exchanges that went past the read-only look

void Sync(const std::string& a, const std::string& b) {
    ExchangeStats s;
    quorvel::Status st = Exchange(a, b, &s);
    if (!st) Die(st.message());
    if (s.rounds > 0) ++g_writePathRuns;
}

void InitReplica(const std::string& path) {
    InitReport r;
    quorvel::Status st = Init(path, &r);
    if (!st) Die(st.message());
}

void CloneReplica(const std::string& from, const std::string& to) {
    fs::remove(to);
    std::string id;
    quorvel::Status st = Clone(from, to, &id);
    if (!st) Die(st.message());
}

// a becomes a replica of plain's rows, b its clone; two exchanges leave nothing to carry.
void MakeReplicaPair(const std::string& plain, const std::string& a, const std::string& b) {
    Copy(plain, a);
    InitReplica(a);
    CloneReplica(a, b);
    Sync(a, b);
    Sync(a, b);
}

// ---- Measuring ---------------------------------------------------------------------------------

double Ms(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

template <typename T>
T Median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Sample {
    double ms = 0;
    IoCount io;
};

Sample Measure(const std::function<void()>& f) {
    g_io = IoCount{};
    Sample s;
    s.ms = Ms(f);
    s.io = g_io;
    return s;
}

struct Line {
    std::string what;
    double engine = 0, floor = 0;  // floor < 0: none
    long enginePages = -1, floorPages = -1;
    std::string goal;
    std::string unit = "ms";
};
std::vector<Line> g_lines;

std::string Detail(const std::vector<Sample>& runs) {
    const IoCount& io = runs[runs.size() / 2].io;  // any run: they write alike
    char buf[200];
    std::snprintf(buf, sizeof buf, "db %ld writes/%lld KiB, journal %ld writes/%lld KiB, %ld syncs",
                  io.dbWrites, io.dbBytes / 1024, io.journalWrites, io.journalBytes / 1024,
                  io.syncs);
    std::string s = buf;
    s += ", " + std::to_string(io.reads) + " reads";
    if (io.tempBytes) s += ", temp " + std::to_string(io.tempBytes / 1024) + " KiB";
    return s;
}

long MedianPages(const std::vector<Sample>& runs) {
    std::vector<long> p;
    for (const Sample& s : runs) p.push_back(s.io.Pages());
    return Median(p);
}

double MedianMs(const std::vector<Sample>& runs) {
    std::vector<double> v;
    for (const Sample& s : runs) v.push_back(s.ms);
    return Median(v);
}

using Setup = std::function<void(int run)>;
using Timed = std::function<void(int run)>;

// Each run sets both sides up untimed, then times them; which side goes first alternates.
// A null floor measures the engine alone.
Line& Compare(const std::string& what, int runs, const std::string& goal, const Setup& setupEngine,
              const Timed& engine, const Setup& setupFloor, const Timed& floor) {
    std::vector<Sample> e, f;
    const long writePathBefore = g_writePathRuns;
    for (int r = 0; r < runs; ++r) {
        for (int side = 0; side < 2; ++side) {
            const bool engineTurn = (side == 0) == (r % 2 == 1);
            if (engineTurn) {
                if (setupEngine) setupEngine(r);
                e.push_back(Measure([&] { engine(r); }));
            } else if (floor) {
                if (setupFloor) setupFloor(r);
                f.push_back(Measure([&] { floor(r); }));
            }
        }
    }
    Line l{what,
           MedianMs(e),
           f.empty() ? -1 : MedianMs(f),
           MedianPages(e),
           f.empty() ? -1 : MedianPages(f),
           goal};
    std::fprintf(stderr, "  %s (%d runs)\n    engine %.2f ms, %s\n", what.c_str(), runs, l.engine,
                 Detail(e).c_str());
    if (!f.empty()) std::fprintf(stderr, "    floor  %.2f ms, %s\n", l.floor, Detail(f).c_str());
    if (long w = g_writePathRuns - writePathBefore; w > 0)
        std::fprintf(stderr, "    %ld of %d exchanges went past the read-only look\n", w, runs);
    g_lines.push_back(l);
    return g_lines.back();
}

// ---- Peak memory, one fresh process per measure ---------------------------------------------

long PeakRssKib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Runs this program again as "--peak-rss ARGS..." and returns the peak it reports, in KiB.
long PeakRssOfChild(const std::vector<std::string>& args) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) Die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::vector<std::string> all{"quorvel_replication_bench", "--peak-rss"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("memory child failed");
    return std::atol(out.c_str());
}

// The child: "engine A B" exchanges A and B, "floor A B ROWS COUNT SEEDA SEEDB" copies the rows,
// "idle" does nothing; then it prints its peak resident memory in KiB.
int PeakRssMain(int argc, char** argv) {
    std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "engine" && argc == 5) {
        Sync(argv[3], argv[4]);
    } else if (mode == "floor" && argc == 9) {
        CopyRows(argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]),
                 static_cast<unsigned>(std::atol(argv[7])),
                 static_cast<unsigned>(std::atol(argv[8])));
    } else if (mode != "idle") {
        Die("--peak-rss engine A B | floor A B ROWS COUNT SEEDA SEEDB | idle");
    }
    std::printf("%ld\n", PeakRssKib());
    return 0;
}

// ---- The measures -------------------------------------------------------------------------------

struct Bench {
    std::string dir;
    long rows = 0;
    int runs = 5;
    int heavyRuns = 3;
    unsigned seed = 1000;  // fresh seeds for every run of every measure

    std::string F(const std::string& name) const { return dir + "/" + name; }

    // ra/rb: replicas of rows rows; ca/cb: a copy of that pair that no measure changes;
    // pa/pb: plain copies for the floor.
    void SetUp() {
        std::fprintf(stderr, "setting up %ld rows in %s\n", rows, dir.c_str());
        Fill(F("plain.db"), rows);
        MakeReplicaPair(F("plain.db"), F("ra.db"), F("rb.db"));
        Copy(F("ra.db"), F("ca.db"));
        Copy(F("rb.db"), F("cb.db"));
        Copy(F("plain.db"), F("pa.db"));
        Copy(F("plain.db"), F("pb.db"));
    }

    void Changed(long count, const std::string& goal) {
        const int n = count >= 100000 ? heavyRuns : runs;
        std::vector<unsigned> seeds(n);
        for (unsigned& s : seeds) s = (seed += 2);
        Compare(
            "exchange, " + std::to_string(count) + " rows changed on each side", n, goal,
            [&](int r) {
                Touch(F("ra.db"), rows, count, seeds[r]);
                Touch(F("rb.db"), rows, count, seeds[r] + 1);
            },
            [&](int) { Sync(F("ra.db"), F("rb.db")); },
            [&](int r) {
                Touch(F("pa.db"), rows, count, seeds[r]);
                Touch(F("pb.db"), rows, count, seeds[r] + 1);
            },
            [&](int r) { CopyRows(F("pa.db"), F("pb.db"), rows, count, seeds[r], seeds[r] + 1); });
    }

    // The settling exchange before is untimed. The conflict records a pair keeps are named: the
    // measures that change rows on both sides leave some behind.
    void NoChange(const std::string& a, const std::string& b, long size, const std::string& goal) {
        Sync(a, b);
        std::vector<quorvel::replication::ConflictRecord> kept;
        if (!quorvel::replication::ListConflicts(a, &kept)) Die("listing conflicts of " + a);
        std::string what = "exchange with nothing to carry, " + std::to_string(size) + " rows";
        if (!kept.empty()) what += ", " + std::to_string(kept.size()) + " conflicts kept";
        const long before = g_writePathRuns;
        Line& l = Compare(
            what, runs, goal, nullptr, [&](int) { Sync(a, b); }, nullptr,
            [&](int) { ReadBoth(a, b); });
        if (long w = g_writePathRuns - before; w > 0)
            l.goal += " [" + std::to_string(w) + " ran the write path]";
    }

    void OneRowEach() {
        Compare(
            "exchange, one row changed on each side", runs, "<= 2x",
            [&](int) {
                Touch(F("ra.db"), rows, 1, seed += 2);
                Touch(F("rb.db"), rows, 1, seed + 1);
            },
            [&](int) { Sync(F("ra.db"), F("rb.db")); }, nullptr,
            [&](int r) {
                Db d(F("pa.db"));
                d.AttachPeer(F("pb.db"));
                d.Exec("BEGIN; UPDATE main.t SET n = n + 1 WHERE id = " + std::to_string(7 + r) +
                       "; UPDATE peer.t SET n = n + 1 WHERE id = " + std::to_string(8 + r) +
                       "; COMMIT");
            });
    }

    // An empty replica pair (ea0/eb0) and an empty plain table (empty.db), copied per run.
    void MakeEmptyTemplates() {
        CreateTable(F("empty.db"));
        Copy(F("empty.db"), F("ea0.db"));
        InitReplica(F("ea0.db"));
        CloneReplica(F("ea0.db"), F("eb0.db"));
        Sync(F("ea0.db"), F("eb0.db"));
        Sync(F("ea0.db"), F("eb0.db"));
    }

    void Inserts(long count, int n, const std::string& goal) {
        Compare(
            "insert " + std::to_string(count) + " rows in one transaction", n, goal,
            [&](int) { Copy(F("ea0.db"), F("ins.db")); },
            [&](int) { InsertRows(F("ins.db"), count); },
            [&](int) { Copy(F("empty.db"), F("insp.db")); },
            [&](int) { InsertRows(F("insp.db"), count); });
    }

    void Updates(long count, int n, const std::string& goal) {
        std::vector<unsigned> seeds(n);
        for (unsigned& s : seeds) s = ++seed;
        Compare(
            std::to_string(count) + " random updates in one transaction", n, goal, nullptr,
            [&](int r) { Touch(F("ra.db"), rows, count, seeds[r]); }, nullptr,
            [&](int r) { Touch(F("pa.db"), rows, count, seeds[r]); });
        Sync(F("ra.db"), F("rb.db"));  // the changes are carried before the next measure
    }

    void CloneMeasure() {
        Line& l = Compare(
            "clone of the " + std::to_string(rows) + "-row replica", runs, "<= 3x",
            [&](int) { fs::remove(F("clone.db")); },
            [&](int) { CloneReplica(F("ra.db"), F("clone.db")); },
            [&](int) { fs::remove(F("copy.db")); },
            [&](int) {
                fs::copy_file(F("ra.db"), F("copy.db"));
                int fd = ::open(F("copy.db").c_str(), O_RDONLY);
                ::fsync(fd);
                ::close(fd);
            });
        l.floorPages = -1;  // a file copy, not through SQLite
    }

    // The first exchange after count rows were inserted on one side, and the recording step of
    // that exchange (its statements on the pending table), timed on the same runs.
    void BulkLoad(long count) {
        std::vector<double> recording;
        Compare(
            "first exchange after inserting " + std::to_string(count) + " rows on one side",
            heavyRuns, "<= 3x",
            [&](int) {
                Copy(F("ea0.db"), F("ea.db"));
                Copy(F("eb0.db"), F("eb.db"));
                InsertRows(F("ea.db"), count);
            },
            [&](int) {
                g_traceRecording = true;
                g_recordingMs = 0;
                Sync(F("ea.db"), F("eb.db"));
                g_traceRecording = false;
                recording.push_back(g_recordingMs);
            },
            [&](int) {
                Copy(F("empty.db"), F("fa.db"));
                Copy(F("empty.db"), F("fb.db"));
                InsertRows(F("fa.db"), count);
            },
            [&](int) { CopyAll(F("fa.db"), F("fb.db")); });
        Line l;
        l.what = "  its recording step (" + std::to_string(count) + " pending keys)";
        l.engine = Median(recording);
        l.floor = -1;
        l.goal = "<= 1000 ms";
        if (l.engine == 0) l.goal += " [statements not found: not measured]";
        std::fprintf(stderr, "  recording step: %.2f ms\n", l.engine);
        g_lines.push_back(l);
        for (const char* f : {"ea.db", "eb.db", "fa.db", "fb.db"}) fs::remove(F(f));
    }

    void PeakMemory(long count) {
        const long idle = PeakRssOfChild({"idle"});
        std::vector<long> e, f;
        for (int r = 0; r < heavyRuns; ++r) {
            const unsigned s = (seed += 2);
            Touch(F("ra.db"), rows, count, s);
            Touch(F("rb.db"), rows, count, s + 1);
            Touch(F("pa.db"), rows, count, s);
            Touch(F("pb.db"), rows, count, s + 1);
            auto engine = [&] { e.push_back(PeakRssOfChild({"engine", F("ra.db"), F("rb.db")})); };
            auto floor = [&] {
                f.push_back(PeakRssOfChild({"floor", F("pa.db"), F("pb.db"), std::to_string(rows),
                                            std::to_string(count), std::to_string(s),
                                            std::to_string(s + 1)}));
            };
            if (r % 2) {
                engine();
                floor();
            } else {
                floor();
                engine();
            }
        }
        Line l;
        l.what = "peak memory of a " + std::to_string(count) + "-row exchange";
        l.unit = "MiB";
        l.engine = Median(e) / 1024.0;
        l.floor = Median(f) / 1024.0;
        l.goal = "<= 80 MiB";
        std::fprintf(stderr, "  %s: %.1f MiB vs %.1f MiB (a process that does nothing: %.1f MiB)\n",
                     l.what.c_str(), l.engine, l.floor, idle / 1024.0);
        g_lines.push_back(l);
    }

    void Quick() {
        SetUp();
        Fill(F("small.db"), 10000);
        MakeReplicaPair(F("small.db"), F("sa.db"), F("sb.db"));
        MakeEmptyTemplates();
        Changed(std::max(1L, rows / 10), "<= 1.5x");
        NoChange(F("sa.db"), F("sb.db"), 10000, "flat, <= 2 ms");
        NoChange(F("ca.db"), F("cb.db"), rows, "flat, <= 2 ms");
        NoChange(F("ra.db"), F("rb.db"), rows, "<= 2 ms");
        OneRowEach();
        Inserts(rows, runs, "<= 1.5x");
        Updates(std::min(rows, 100000L), runs, "<= 1.5x");
        CloneMeasure();
    }

    void Curve() {
        SetUp();
        MakeEmptyTemplates();
        for (long count : {100L, 1000L, 10000L, 100000L})
            if (count <= rows) Changed(count, count < 100000 ? "<= 1.5x" : "<= 2x");
        BulkLoad(rows);
        for (long size : {10000L, 100000L})
            if (size < rows) {
                const std::string name = std::to_string(size);
                Fill(F("n" + name + ".db"), size);
                MakeReplicaPair(F("n" + name + ".db"), F("na" + name + ".db"),
                                F("nb" + name + ".db"));
                NoChange(F("na" + name + ".db"), F("nb" + name + ".db"), size, "flat, <= 2 ms");
            }
        NoChange(F("ca.db"), F("cb.db"), rows, "flat, <= 2 ms");
        NoChange(F("ra.db"), F("rb.db"), rows, "<= 2 ms");
        OneRowEach();
        Inserts(rows, heavyRuns, "<= 1.5x");
        Updates(std::min(rows, 100000L), heavyRuns, "<= 1.5x");
        PeakMemory(std::min(rows, 100000L));
        CloneMeasure();
    }
};

// ---- Over ssh to this machine ---------------------------------------------------------------

// The bench's sshd, stopped when a signal ends the bench (^C, or a closed pipe on its output);
// the shared master then ends on its own once the persistence time passes.
volatile pid_t g_sshdPid = 0;

void StopSshdAndExit(int sig) {
    if (g_sshdPid > 0) ::kill(g_sshdPid, SIGTERM);
    ::_exit(128 + sig);
}

struct RemoteBench {
    Bench& b;
    quorvel::replication::test::SshDaemon sshd;
    quorvel::replication::test::SshClientOptions shared;

    explicit RemoteBench(Bench& bench) : b(bench) { shared.sharedMaster = true; }

    std::string Remote(const std::string& path) const { return "ssh://" + sshd.host() + path; }

    void Start() {
        if (std::string failure = sshd.Start(/*skipShellStartup=*/true); !failure.empty())
            Die(failure);
        g_sshdPid = sshd.pid();
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, StopSshdAndExit);
        const std::string tool =
            (fs::read_symlink("/proc/self/exe").parent_path() / "quorvel-replica").string();
        if (::access(tool.c_str(), X_OK) != 0) Die(tool + " is missing: build quorvel-replica");
        ::setenv("QUORVEL_SSH", sshd.SshCommand(shared).c_str(), 1);
        ::setenv("QUORVEL_REMOTE_REPLICA", ("'" + tool + "'").c_str(), 1);
        std::fprintf(stderr, "sshd on 127.0.0.1:%d, %s as the far side\n", sshd.port(),
                     tool.c_str());
        SshTrue();  // opens the master; it stays open for the whole run
    }

    // A bare session over the master: what ssh itself costs each exchange.
    void SshTrue() {
        if (sshd.Run(sshd.SshArgv(shared, "true"), sshd.File("ssh_true.log")) != 0)
            Die("ssh to the bench's sshd failed; see " + sshd.File("ssh_true.log"));
    }

    // la/lb: the local pair; xa/xb: a copy of it whose xb is reached over ssh.
    void SetUp() {
        std::fprintf(stderr, "setting up %ld rows in %s\n", b.rows, b.dir.c_str());
        Fill(b.F("plain.db"), b.rows);
        MakeReplicaPair(b.F("plain.db"), b.F("la.db"), b.F("lb.db"));
        Copy(b.F("la.db"), b.F("xa.db"));
        Copy(b.F("lb.db"), b.F("xb.db"));
        fs::remove(b.F("plain.db"));
    }

    void NoPages(Line& l) { l.enginePages = l.floorPages = -1; }

    void Changed(long count) {
        const int n = count >= 100000 ? b.heavyRuns : b.runs;
        std::vector<unsigned> seeds(n);
        for (unsigned& s : seeds) s = (b.seed += 2);
        auto touch = [&](const std::string& a, const std::string& z, int r) {
            Touch(a, b.rows, count, seeds[r]);
            Touch(z, b.rows, count, seeds[r] + 1);
        };
        NoPages(Compare(
            "exchange, " + std::to_string(count) + " rows changed on each side (vs local files)", n,
            "<= 1.5x", [&](int r) { touch(b.F("xa.db"), b.F("xb.db"), r); },
            [&](int) { Sync(b.F("xa.db"), Remote(b.F("xb.db"))); },
            [&](int r) { touch(b.F("la.db"), b.F("lb.db"), r); },
            [&](int) { Sync(b.F("la.db"), b.F("lb.db")); }));
    }

    void NoChange() {
        Sync(b.F("xa.db"), Remote(b.F("xb.db")));
        Sync(b.F("la.db"), b.F("lb.db"));
        const std::string what =
            "nothing to carry, " + std::to_string(b.rows) + " rows, over the master";
        NoPages(Compare(
            what + " (vs ssh true)", b.runs, "< 20 ms", nullptr,
            [&](int) { Sync(b.F("xa.db"), Remote(b.F("xb.db"))); }, nullptr,
            [&](int) { SshTrue(); }));
        NoPages(Compare(
            what + " (vs local files)", b.runs, "-", nullptr,
            [&](int) { Sync(b.F("xa.db"), Remote(b.F("xb.db"))); }, nullptr,
            [&](int) { Sync(b.F("la.db"), b.F("lb.db")); }));
    }

    void Run() {
        Start();
        SetUp();
        Changed(std::max(1L, b.rows / 100));
        NoChange();
        g_sshdPid = 0;
        sshd.Stop();
    }
};

// ---- Beside a session-extension sync --------------------------------------------------------

struct AnchorBench {
    Bench& b;

    // One measure: the engine's exchange of count rows changed on each side beside the session
    // anchor's changesets taken and applied, alternating which goes first.
    void Changed(const std::string& what, long count, const std::string& goal) {
        const int n = count >= 10000 ? b.heavyRuns : b.runs;
        std::vector<Sample> e, f;
        for (int r = 0; r < n; ++r) {
            const unsigned seedA = (b.seed += 2), seedB = seedA + 1;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (r % 2 == 1)) {
                    if (count > 0) {
                        Touch(b.F("ra.db"), b.rows, count, seedA);
                        Touch(b.F("rb.db"), b.rows, count, seedB);
                    }
                    e.push_back(Measure([&] { Sync(b.F("ra.db"), b.F("rb.db")); }));
                } else {
                    double taken = 0;
                    const std::string update =
                        "UPDATE t SET a = hex(randomblob(12)), n = n + 1 "
                        "WHERE id = ?1";
                    auto edit = [&](const std::string& db, unsigned seed, const std::string& cs) {
                        std::string failure;
                        taken += SessionEdit(db, "t", update, b.rows, count, seed, cs, &failure);
                        if (!failure.empty()) Die(failure);
                    };
                    edit(b.F("pa.db"), seedA, b.F("pa.changeset"));
                    edit(b.F("pb.db"), seedB, b.F("pb.changeset"));
                    Sample s = Measure([&] {
                        std::string failure;
                        if (!ApplyChangesets(b.F("pa.db"), b.F("pb.db"), b.F("pa.changeset"),
                                             b.F("pb.changeset"), &failure))
                            Die(failure);
                    });
                    s.ms += taken;
                    f.push_back(s);
                }
            }
        }
        Line l{what, MedianMs(e), MedianMs(f), MedianPages(e), MedianPages(f), goal};
        std::fprintf(stderr, "  %s (%d runs)\n    engine  %.2f ms, %s\n    session %.2f ms, %s\n",
                     what.c_str(), n, l.engine, Detail(e).c_str(), l.floor, Detail(f).c_str());
        g_lines.push_back(l);
    }

    // tables tables of 1,000 rows each, as a settled replica pair.
    void MakeSchema(int tables, const std::string& a, const std::string& z) {
        const std::string plain = b.F("tables.db");
        fs::remove(plain);
        {
            Db d(plain);
            d.Exec("PRAGMA page_size = " + std::to_string(kPageSize) + "; BEGIN");
            for (int i = 0; i < tables; ++i) {
                const std::string t = "t" + std::to_string(i);
                d.Exec("CREATE TABLE " + t +
                       "(id INTEGER PRIMARY KEY, a TEXT, b TEXT, n INTEGER, r REAL);"
                       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < "
                       "1000) INSERT INTO " +
                       t + " SELECT i, " + kRandomRow + " FROM s");
            }
            d.Exec("COMMIT");
        }
        MakeReplicaPair(plain, a, z);
        fs::remove(plain);
    }

    void Tables() {
        double base[2] = {0, 0};
        for (int tables : {10, 100, 500}) {
            const std::string a = b.F("ta.db"), z = b.F("tb.db");
            MakeSchema(tables, a, z);
            for (int changed = 0; changed < 2; ++changed) {
                std::vector<Sample> e;
                for (int r = 0; r < b.runs; ++r) {
                    if (changed) {
                        Db d(a);
                        d.Exec("UPDATE t" + std::to_string(r % tables) +
                               " SET n = n + 1 WHERE id = " + std::to_string(1 + r));
                    }
                    e.push_back(Measure([&] { Sync(a, z); }));
                }
                const double ms = MedianMs(e);
                if (tables == 10) base[changed] = ms;
                Line l{std::string(changed ? "one row changed" : "nothing to carry") + ", " +
                           std::to_string(tables) + " tables of 1,000 rows (vs 10 tables)",
                       ms,
                       tables == 10 ? -1 : base[changed],
                       MedianPages(e),
                       -1,
                       "<= 3x"};
                std::fprintf(stderr, "  %s (%d runs)\n    engine %.2f ms, %s\n", l.what.c_str(),
                             b.runs, ms, Detail(e).c_str());
                g_lines.push_back(l);
            }
            fs::remove(a);
            fs::remove(z);
        }
    }

    void Run() {
        std::fprintf(stderr, "setting up %ld rows in %s\n", b.rows, b.dir.c_str());
        Fill(b.F("plain.db"), b.rows);
        MakeReplicaPair(b.F("plain.db"), b.F("ra.db"), b.F("rb.db"));
        Copy(b.F("plain.db"), b.F("pa.db"));
        Copy(b.F("plain.db"), b.F("pb.db"));
        fs::remove(b.F("plain.db"));
        Changed("exchange with nothing to carry, " + std::to_string(b.rows) + " rows", 0,
                "<= 1.2x");
        for (long count : {1L, 100L, 10000L})
            if (count <= b.rows)
                Changed("exchange, " + std::to_string(count) + " rows changed on each side", count,
                        "<= 1.2x");
        Tables();
    }
};

// ---- Many clients at one hub ----------------------------------------------------------------

struct HubBench {
    Bench& b;
    int clients = 16;
    static constexpr int kExchanges = 20;
    static constexpr int kEdits = 50;

    std::string Client(int c) const { return b.F("client" + std::to_string(c) + ".db"); }

    // The hub in WAL mode and a clone of it for every client, all settled.
    void SetUp() {
        for (const std::string& f : {b.F("hub.db"), b.F("plain.db")}) fs::remove(f);
        Fill(b.F("plain.db"), b.rows);
        {
            Db d(b.F("plain.db"));
            d.Exec("PRAGMA journal_mode = WAL");
        }
        Copy(b.F("plain.db"), b.F("hub.db"));
        fs::remove(b.F("plain.db"));
        InitReplica(b.F("hub.db"));
        for (int c = 0; c < clients; ++c) {
            CloneReplica(b.F("hub.db"), Client(c));
            Sync(Client(c), b.F("hub.db"));
        }
    }

    // Client c's loop: its edits are its own rows (no two clients clash), spread over its
    // exchanges; the latency of each exchange (ms, negative when it failed) goes to out.
    static void ClientLoop(const std::string& client, const std::string& hub, long rows, int c,
                           int clients, int fd) {
        std::vector<double> lat;
        int edited = 0;
        for (int x = 0; x < kExchanges; ++x) {
            {
                Db d(client);
                d.Exec("BEGIN");
                for (; edited < (x + 1) * kEdits / kExchanges; ++edited) {
                    const long id = 1 + (static_cast<long>(edited) * clients + c) % rows;
                    d.Exec("UPDATE t SET a = 'c" + std::to_string(c) + "e" +
                           std::to_string(edited) + "', n = " + std::to_string(edited) +
                           " WHERE id = " + std::to_string(id));
                }
                d.Exec("COMMIT");
            }
            ExchangeStats s;
            const auto t0 = std::chrono::steady_clock::now();
            const quorvel::Status st = Exchange(client, hub, &s);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            if (!st) std::fprintf(stderr, "    client %d: %s\n", c, st.message().c_str());
            lat.push_back(st ? ms : -ms);
        }
        if (::write(fd, lat.data(), lat.size() * sizeof(double)) < 0) ::_exit(2);
        ::_exit(0);
    }

    struct Round {
        std::vector<double> latencies;
        int failed = 0;
        double wallMs = 0;
    };

    // All clients at once (concurrent) or one after another.
    Round RunClients(bool concurrent) {
        Round out;
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::pair<pid_t, int>> children;
        auto collect = [&](pid_t pid, int fd) {
            std::vector<double> lat(kExchanges);
            size_t got = 0;
            while (got < lat.size() * sizeof(double)) {
                ssize_t n = ::read(fd, reinterpret_cast<char*>(lat.data()) + got,
                                   lat.size() * sizeof(double) - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (got != lat.size() * sizeof(double)) Die("a hub client ended early");
            for (double v : lat) {
                if (v < 0) ++out.failed;
                out.latencies.push_back(std::abs(v));
            }
        };
        for (int c = 0; c < clients; ++c) {
            int fds[2];
            if (::pipe(fds) != 0) Die("pipe");
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid < 0) Die("fork");
            if (pid == 0) {
                ::close(fds[0]);
                ClientLoop(Client(c), b.F("hub.db"), b.rows, c, clients, fds[1]);
            }
            ::close(fds[1]);
            if (concurrent)
                children.emplace_back(pid, fds[0]);
            else
                collect(pid, fds[0]);
        }
        for (auto [pid, fd] : children) collect(pid, fd);
        out.wallMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        return out;
    }

    // After a quiet round every replica holds every client's edits: each edit wrote its own row
    // (rows >= clients * kEdits), with a text no starting row has (those are upper-case hex).
    long MissingEdits() {
        for (int pass = 0; pass < 2; ++pass)
            for (int c = 0; c < clients; ++c) Sync(Client(c), b.F("hub.db"));
        long missing = 0;
        for (int r = -1; r < clients; ++r) {
            Db d(r < 0 ? b.F("hub.db") : Client(r));
            missing += static_cast<long>(clients) * kEdits -
                       CountOf(d, "SELECT count(*) FROM t WHERE a GLOB 'c[0-9]*e[0-9]*'");
        }
        return missing;
    }

    static long CountOf(Db& d, const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(d.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            Die(sqlite3_errmsg(d.get()));
        long v = sqlite3_step(s) == SQLITE_ROW ? static_cast<long>(sqlite3_column_int64(s, 0)) : 0;
        sqlite3_finalize(s);
        return v;
    }

    static double Percentile(std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    }

    void Run() {
        SetUp();
        const Round together = RunClients(true);
        const long missing = MissingEdits();
        SetUp();
        const Round alone = RunClients(false);
        double serialSum = 0;
        for (double v : alone.latencies) serialSum += v;
        const int total = clients * kExchanges;
        std::printf("%d clients at one WAL hub of %ld rows, %d exchanges and %d edits each\n",
                    clients, b.rows, kExchanges, kEdits);
        std::printf("  failed exchanges: %d of %d at once, %d of %d one after another (goal 0)\n",
                    together.failed, total, alone.failed, total);
        std::printf("  latency at once: median %.1f ms, p90 %.1f ms, p90/median %.2f (goal <= 4)\n",
                    Percentile(together.latencies, 0.5), Percentile(together.latencies, 0.9),
                    Percentile(together.latencies, 0.9) / Percentile(together.latencies, 0.5));
        std::printf("  latency alone:   median %.1f ms, p90 %.1f ms\n",
                    Percentile(alone.latencies, 0.5), Percentile(alone.latencies, 0.9));
        std::printf("  wall at once %.0f ms, serial sum %.0f ms, ratio %.2f (goal <= 0.7)\n",
                    together.wallMs, serialSum, together.wallMs / serialSum);
        std::printf("  edits missing after a quiet round: %ld (goal 0)\n", missing);
    }
};

// The columns: the engine's figure and what it is set beside (floor64 unless named).
void PrintTable(const char* engineColumn = "engine", const char* floorColumn = "floor64") {
    std::printf("%-68s %10s %10s %6s %9s %9s  %s\n", "measure (median of runs)", engineColumn,
                floorColumn, "ratio", "eng pages", "flr pages", "goal");
    auto cell = [](double v, const std::string& unit) {
        char buf[32];
        if (v < 0) return std::string("-");
        std::snprintf(buf, sizeof buf, unit == "ms" ? "%.2f ms" : "%.1f %s", v, unit.c_str());
        return std::string(buf);
    };
    for (const Line& l : g_lines) {
        char ratio[32] = "-";
        if (l.floor > 0) std::snprintf(ratio, sizeof ratio, "%.2f", l.engine / l.floor);
        std::string ep = l.enginePages < 0 ? "-" : std::to_string(l.enginePages);
        std::string fp = l.floorPages < 0 ? "-" : std::to_string(l.floorPages);
        std::printf("%-68s %10s %10s %6s %9s %9s  %s\n", l.what.c_str(),
                    cell(l.engine, l.unit).c_str(), cell(l.floor, l.unit).c_str(), ratio,
                    ep.c_str(), fp.c_str(), l.goal.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    InstallCountingVfs();
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(OnConnection));
    if (argc > 1 && std::strcmp(argv[1], "--peak-rss") == 0) return PeakRssMain(argc, argv);

    int arg = 1;
    const bool curve = argc > 1 && std::strcmp(argv[1], "--curve") == 0;
    const bool remote = argc > 1 && std::strcmp(argv[1], "--remote") == 0;
    const bool anchors = argc > 1 && std::strcmp(argv[1], "--anchors") == 0;
    const bool hub = argc > 1 && std::strcmp(argv[1], "--hub") == 0;
    int clients = 0;
    if (curve || remote || anchors) ++arg;
    if (hub) {
        clients = argc > 2 ? std::atoi(argv[2]) : 0;
        if (clients < 1 || clients > 256)
            Die("usage: quorvel_replication_bench --hub N (1 to 256)");
        arg += 2;
    }
    Bench b;
    b.rows = argc > arg ? std::atol(argv[arg])
                        : (curve || remote || anchors ? 1000000
                           : hub                      ? 10000
                                                      : 100000);
    b.runs = argc > arg + 1 ? std::atoi(argv[arg + 1]) : 5;
    // The process id keeps two benches run at once out of each other's files.
    b.dir = argc > arg + 2
                ? argv[arg + 2]
                : (fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid())))
                      .string();
    if (b.rows < 10 || b.runs < 1)
        Die("usage: quorvel_replication_bench [--curve | --remote | --anchors | --hub N] "
            "[ROWS >= 10] [RUNS >= 1] [FOLDER]");
    if (hub && b.rows < static_cast<long>(clients) * HubBench::kEdits)
        Die("--hub N needs ROWS >= 50 N: every edit writes a row of its own");
    b.heavyRuns = std::min(b.runs, 3);
    fs::remove_all(b.dir);
    fs::create_directories(b.dir);

    if (hub) {
        HubBench hb{b, clients};
        hb.Run();
    } else if (anchors) {
        AnchorBench ab{b};
        ab.Run();
        PrintTable("engine", "anchor");
    } else if (remote) {
        RemoteBench rb(b);
        rb.Run();
        PrintTable("remote", "compared");
    } else {
        if (curve)
            b.Curve();
        else
            b.Quick();
        PrintTable();
    }
    fs::remove_all(b.dir);
    return 0;
}
