#include "replication/sqlite/Progress.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>

namespace quorvel::replication {

namespace {

// Callbacks come at most this often, and at the start and end of each phase.
constexpr auto kReportEvery = std::chrono::milliseconds(100);

struct Meter {
    ProgressCallback callback;
    Progress now;
    int64_t sinceClockRead = 0;
    std::chrono::steady_clock::time_point lastReport{};
};

thread_local std::unique_ptr<Meter> g_meter;

void Report(Meter& m) {
    m.lastReport = std::chrono::steady_clock::now();
    if (m.now.total < m.now.done) m.now.total = m.now.done;
    m.callback(m.now);
}

void TickFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    ProgressTick();
    sqlite3_result_int(ctx, 1);
}

}  // namespace

ProgressScope::ProgressScope(const ProgressCallback& callback) {
    if (!callback || g_meter) return;
    g_meter = std::make_unique<Meter>(Meter{callback, {}, 0, {}});
    installed_ = true;
}

ProgressScope::~ProgressScope() {
    if (!installed_) return;
    g_meter.reset();
}

ProgressPhase::ProgressPhase(const std::string& phase, int64_t total, const char* unit) {
    if (!g_meter) return;
    active_ = true;
    saved_ = g_meter->now;
    g_meter->now = Progress{phase, 0, total, unit};
    Report(*g_meter);
}

ProgressPhase::~ProgressPhase() {
    if (!active_ || !g_meter) return;
    Report(*g_meter);
    g_meter->now = saved_;
    if (!saved_.phase.empty()) Report(*g_meter);
}

bool ProgressWatched() { return g_meter != nullptr; }

void ProgressTick(int64_t n) {
    Meter* m = g_meter.get();
    if (!m) return;
    m->now.done += n;
    // Reading the clock costs more than a tick: look at it every few hundred rows or bytes.
    if ((m->sinceClockRead += n) < 256) return;
    m->sinceClockRead = 0;
    if (std::chrono::steady_clock::now() - m->lastReport >= kReportEvery) Report(*m);
}

void ProgressSetTotal(int64_t total) {
    if (g_meter) g_meter->now.total = total;
}

int64_t CountIfWatched(const sql::Connection& db, const std::string& what) {
    if (!g_meter) return 0;
    int64_t n = 0;
    if (!sql::QueryInt(db, "SELECT count(*) FROM " + what, &n)) return 0;
    return n;
}

void RegisterProgressFunction(sql::Connection& db) {
    // DIRECTONLY: a trigger or view stored in a file cannot call it.
    sqlite3_create_function(db.get(), "_quorvel_tick", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                            TickFunction, nullptr, nullptr);
}

}  // namespace quorvel::replication
