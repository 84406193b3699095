/*
 * Turns SIGTERM and SIGINT into an orderly end of the process. The signal handler only records the
 * signal, requests an interrupt of the replication and writes a byte to a pipe; a socket notifier
 * on the event loop reads that byte and checks whether the process may end. The wrappers around
 * engine, workspace and database count the calls in progress, and the check waits until that count
 * is zero. CatchEndSignals() comes first, then WatchForEndSignals() once the application object
 * exists.
 */
#include "EndOnSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "replication/Replica.h"

namespace quorvel::app {

namespace {

volatile std::sig_atomic_t g_pendingSignal = 0;
// The self-pipe that wakes the event loop; its ends stay open for the life of the process.
int g_wakeRead = -1;
// Both ends stay -1 when the pipe can't be made; a signal is then noticed only at the next direct
// check, such as after an engine call.
int g_wakeWrite = -1;
// How many engine calls are in progress (a remote exchange yields to the event loop inside its
// Synchronize, so the loop may see a signal while one is).
int g_engineCallDepth = 0;

// Runs at any point of the program, so it keeps to async-signal-safe work. The signal is stored
// before the byte is written, so whoever the byte wakes finds it set.
void OnEndSignal(int signal) {
    const int savedErrno = errno;
    g_pendingSignal = signal;
    replication::RequestInterrupt();
    if (g_wakeWrite >= 0) {
        const char byte = 0;
        // The pipe is non-blocking: when it is full the write fails, which loses nothing, since
        // the unread bytes already wake the loop.
        [[maybe_unused]] const ssize_t written = write(g_wakeWrite, &byte, 1);
    }
    errno = savedErrno;
}

// The default action doesn't flush stdio, so buffered output is written out first.
[[noreturn]] void EndBySignal(int signal) {
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(signal);
    std::_Exit(128 + signal);  // not reached: the default action of both signals ends the process
}

// One engine call: when it returns, a signal caught meanwhile ends the process.
class EngineCall {
public:
    EngineCall() { ++g_engineCallDepth; }
    // With nested calls only the outermost ends the process: at depth 2 the count drops to 1 and
    // the signal stays pending, at depth 1 it drops to 0 and the check acts.
    ~EngineCall() {
        --g_engineCallDepth;
        WatchForEndSignals();
    }
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;
};

class EndingDatabase : public Database {
public:
    explicit EndingDatabase(std::unique_ptr<Database> inner) : inner_(std::move(inner)) {}
    Status Synchronize(const std::string& targetPath, int exchangeType) override {
        const EngineCall call;
        return inner_->Synchronize(targetPath, exchangeType);
    }
    Status Close() override {
        const EngineCall call;
        return inner_->Close();
    }

private:
    std::unique_ptr<Database> inner_;
};

class EndingWorkspace : public Workspace {
public:
    explicit EndingWorkspace(Workspace& inner) : inner_(inner) {}
    Status OpenDatabase(const std::string& path, std::unique_ptr<Database>* database) override {
        const EngineCall call;
        std::unique_ptr<Database> opened;
        const Status status = inner_.OpenDatabase(path, &opened);
        if (opened) *database = std::make_unique<EndingDatabase>(std::move(opened));
        return status;
    }

private:
    Workspace& inner_;
};

class EndingDBEngine : public DBEngine {
public:
    explicit EndingDBEngine(std::unique_ptr<DBEngine> inner) : inner_(std::move(inner)) {}
    Workspace* Workspaces(int index) override {
        Workspace* inner = inner_->Workspaces(index);
        if (inner == nullptr) return nullptr;
        // One wrapper is kept per index, so repeated calls give the same pointer, owned by this
        // engine.
        auto [at, added] = workspaces_.try_emplace(index, nullptr);
        if (added) at->second = std::make_unique<EndingWorkspace>(*inner);
        return at->second.get();
    }

private:
    std::unique_ptr<DBEngine> inner_;
    std::map<int, std::unique_ptr<EndingWorkspace>> workspaces_;
};

}  // namespace

void CatchEndSignals() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wakeRead = ends[0];
        g_wakeWrite = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
}

void WatchForEndSignals() {
    static QSocketNotifier* notifier = [] {
        if (g_wakeRead < 0) return static_cast<QSocketNotifier*>(nullptr);
        // Lives as long as the application, which deletes it.
        auto* made = new QSocketNotifier(g_wakeRead, QSocketNotifier::Read, qApp);
        QObject::connect(made, &QSocketNotifier::activated, [] {
            char bytes[16];
            // Emptied fully, or the notifier would fire again for the leftover bytes. Should a
            // call be in progress, the stored signal remains for the check at its end.
            while (read(g_wakeRead, bytes, sizeof bytes) > 0) {
            }
            WatchForEndSignals();
        });
        return made;
    }();
    (void)notifier;
    if (g_pendingSignal != 0 && g_engineCallDepth == 0) EndBySignal(g_pendingSignal);
}

std::unique_ptr<DBEngine> EndingEngine(std::unique_ptr<DBEngine> engine) {
    return std::make_unique<EndingDBEngine>(std::move(engine));
}

}  // namespace quorvel::app
