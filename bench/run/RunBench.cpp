// Measures a synchronization run of the desktop program against the exchanges it makes.
//
// The run is the one the forced-run button starts, on the Qt platform (offscreen) with the SQLite
// replication engine, over N sources, each with one local target that has nothing to carry. The
// engine is wrapped so that the time spent in opening, exchanging and closing is summed; the
// figure is the run's time over that sum, the cost of the run's own work (its yields, the lists,
// the status area and the log). The goal is a ratio of at most 1.2 for 100 and 1,000 sources.
// The timers stay off (see below), so only the run's own yields run anything.
// Usage: build/quorvel_run_bench [--benchmark_... options]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "mainwindow/MainWindow.h"
#include "platform/engine/SqliteEngine.h"
#include "platform/qt/QtPlatform.h"
#include "replication/Replica.h"
#include "settings/RunValues.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.2;

// The engine, with the time spent in each of its calls added up.
class TimedEngine : public quorvel::DBEngine, public quorvel::Workspace {
public:
    explicit TimedEngine(std::unique_ptr<quorvel::DBEngine> engine) : engine_(std::move(engine)) {}

    quorvel::Workspace* Workspaces(int index) override { return index == 0 ? this : nullptr; }

    quorvel::Status OpenDatabase(const std::string& path,
                                 std::unique_ptr<quorvel::Database>* database) override {
        const Clock::time_point start = Clock::now();
        std::unique_ptr<quorvel::Database> opened;
        const quorvel::Status status = engine_->Workspaces(0)->OpenDatabase(path, &opened);
        spent += Clock::now() - start;
        if (opened) *database = std::make_unique<TimedDatabase>(std::move(opened), spent);
        return status;
    }

    Clock::duration spent{};

private:
    class TimedDatabase : public quorvel::Database {
    public:
        TimedDatabase(std::unique_ptr<quorvel::Database> database, Clock::duration& spent)
            : database_(std::move(database)), spent_(spent) {}
        quorvel::Status Synchronize(const std::string& target, int type) override {
            const Clock::time_point start = Clock::now();
            const quorvel::Status status = database_->Synchronize(target, type);
            spent_ += Clock::now() - start;
            return status;
        }
        quorvel::Status Close() override {
            const Clock::time_point start = Clock::now();
            const quorvel::Status status = database_->Close();
            spent_ += Clock::now() - start;
            return status;
        }
        ~TimedDatabase() override {
            // A database dropped without Close() closes here; that counts too.
            const Clock::time_point start = Clock::now();
            database_.reset();
            spent_ += Clock::now() - start;
        }

    private:
        std::unique_ptr<quorvel::Database> database_;
        Clock::duration& spent_;
    };

    std::unique_ptr<quorvel::DBEngine> engine_;
};

void Die(const std::string& what) {
    std::fprintf(stderr, "quorvel_run_bench: %s\n", what.c_str());
    std::exit(1);
}

// A folder with N sources, each a replica with one clone as its target, and the Quorvel.ini that
// lists them. Removed with everything in it when it goes.
class Workspace {
public:
    explicit Workspace(int sources) {
        std::string pattern = (fs::temp_directory_path() / "quorvel-run-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) Die("no temporary folder");
        dir_ = pattern;
        const std::string base = dir_ + "/base.MDB";
        quorvel::replication::InitReport report;
        if (!quorvel::replication::Init(base, &report).ok()) Die("init " + base);
        std::ofstream settings(dir_ + "/Quorvel.ini", std::ios::binary);
        settings << "IntervalTime=60\r\nStartUpTime=0\r\n";
        std::string id;
        for (int i = 0; i < sources; ++i) {
            const std::string source = dir_ + "/source" + std::to_string(i) + ".MDB";
            const std::string target = dir_ + "/target" + std::to_string(i) + ".MDB";
            if (!quorvel::replication::Clone(base, source, &id).ok()) Die("clone " + source);
            if (!quorvel::replication::Clone(source, target, &id).ok()) Die("clone " + target);
            settings << "SourceFile=" << source << "\r\nTargetFile=" << target << "\r\n";
        }
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

void BM_RunAgainstItsExchanges(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    Workspace workspace(sources);
    const fs::path previous = fs::current_path();
    fs::current_path(workspace.dir());

    auto engine = std::make_unique<TimedEngine>(quorvel::replication::MakeSqliteEngine());
    TimedEngine& timed = *engine;
    quorvel::qt::QtPlatform platform(std::move(engine));
    quorvel::RunValues values;
    quorvel::MainWindow window(platform, values);
    window.Load();
    // Shown, with both timers off: a tick of the banner's timer inside a run holds it for the
    // banner's two seconds by design, which is no cost of the run's own.
    window.form().show();
    // One run first, so that every pair has met and the measured runs carry nothing.
    window.cmdForcedExecute_Click();
    if (window.lastRunExitStatus() != 0) Die("a pair failed");

    double runSeconds = 0;
    double exchangeSeconds = 0;
    for (auto _ : state) {
        timed.spent = {};
        const Clock::time_point start = Clock::now();
        window.cmdForcedExecute_Click();
        const Clock::duration run = Clock::now() - start;
        runSeconds += std::chrono::duration<double>(run).count();
        exchangeSeconds += std::chrono::duration<double>(timed.spent).count();
        state.SetIterationTime(std::chrono::duration<double>(run).count());
    }
    fs::current_path(previous);

    const double ratio = runSeconds / exchangeSeconds;
    state.counters["run_s"] = runSeconds / static_cast<double>(state.iterations());
    state.counters["exchanges_s"] = exchangeSeconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = ratio;
    state.SetLabel(ratio <= kGoal ? "within the goal of 1.2" : "above the goal of 1.2");
}

BENCHMARK(BM_RunAgainstItsExchanges)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
