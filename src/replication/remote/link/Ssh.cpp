// The channel to a replica on another machine: ssh started as a child process, its standard
// input and output on one end of a socket pair, its standard error kept for messages.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "platform/posix/PosixFile.h"
#include "replication/remote/link/FdChannel.h"

extern char** environ;

namespace quorvel::replication {

namespace {

using remote_detail::Clock;

constexpr size_t kStderrKeptBytes = 8 * 1024;
constexpr auto kTerminateGrace = std::chrono::milliseconds(500);
// How often a connection that the server closed before login is tried in all.
constexpr int kConnectAttempts = 4;

// Splits text into words as a POSIX shell does, without expansions: blanks separate words,
// '...' keeps everything, "..." keeps everything but a backslash before $ ` " \ or newline, and
// a backslash outside quotes keeps the next character (before a newline, it joins the lines).
Status SplitShellWords(std::string_view text, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool inWord = false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words->push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            const size_t close = text.find('\'', k + 1);
            if (close == std::string_view::npos) return Status::Error("an unclosed '");
            word.append(text.substr(k + 1, close - k - 1));
            k = close;
            inWord = true;
        } else if (c == '"') {
            for (++k;; ++k) {
                if (k >= text.size()) return Status::Error("an unclosed \"");
                if (text[k] == '"') break;
                if (text[k] == '\\' && k + 1 < text.size() &&
                    std::string_view("$`\"\\\n").find(text[k + 1]) != std::string_view::npos) {
                    ++k;
                    if (text[k] == '\n') continue;
                }
                word.push_back(text[k]);
            }
            inWord = true;
        } else if (c == '\\') {
            if (k + 1 >= text.size()) return Status::Error("a \\ at the end");
            ++k;
            if (text[k] == '\n') continue;
            word.push_back(text[k]);
            inWord = true;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) words->push_back(std::move(word));
    return Status::Ok();
}

// The text as one word for a POSIX shell: 'it'\''s'.
std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted.push_back(c);
    }
    return quoted + "'";
}

// The last line with something on it, without surrounding blanks.
std::string LastLine(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        const size_t start = text.rfind('\n', end - 1);
        const size_t from = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = text.substr(from, end - from);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string_view::npos) {
            const size_t last = line.find_last_not_of(" \t\r");
            return Printable(line.substr(first, last - first + 1));
        }
        if (start == std::string_view::npos) break;
        end = start;
    }
    return {};
}

// The first line of text containing needle, trimmed, or empty.
std::string LineWith(std::string_view text, std::string_view needle) {
    const size_t at = text.find(needle);
    if (at == std::string_view::npos) return {};
    const size_t start = text.rfind('\n', at);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    const size_t end = text.find('\n', at);
    return LastLine(text.substr(from, end == std::string_view::npos ? end : end - from));
}

// How a person reaches the host by hand: "ssh -p 2222 ann@example.org".
std::string ManualSsh(const RemoteLocation& location) {
    std::string command = "ssh ";
    if (location.port != 0) command += "-p " + std::to_string(location.port) + " ";
    if (!location.user.empty()) command += location.user + "@";
    return command + location.host;
}

// What ssh's standard error says when it exits with 255, its own failures.
Status SshFailure(const RemoteLocation& location, std::string_view stderrText) {
    const std::string& host = location.host;
    if (stderrText.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos)
        return Status::Error(StatusCode::kRemote,
                             "the host key of " + host +
                                 " has changed since it was added to known_hosts: check that the "
                                 "machine is really " +
                                 host + ", then replace its line in known_hosts");
    if (stderrText.find("Host key verification failed") != std::string_view::npos)
        return Status::Error(
            StatusCode::kRemote,
            "the host key of " + host +
                " is not known: check it and add it to known_hosts, for example by "
                "running " +
                ManualSsh(location) + " once in a terminal");
    if (stderrText.find("Permission denied") != std::string_view::npos)
        return Status::Error(StatusCode::kRemote,
                             host +
                                 " refused the login: it needs a password or a key that ssh cannot "
                                 "use without asking, and Quorvel never asks; set up a key (or an "
                                 "ssh agent) for this login");
    for (std::string_view reason : {"Could not resolve hostname", "Connection refused", "timed out",
                                    "No route to host", "Network is unreachable"}) {
        if (std::string line = LineWith(stderrText, reason); !line.empty()) {
            if (line.rfind("ssh: ", 0) == 0) line.erase(0, 5);
            return Status::Error(StatusCode::kRemote, "cannot reach " + host + ": " + line);
        }
    }
    const std::string last = LastLine(stderrText);
    if (last.empty())
        return Status::Error(StatusCode::kRemote, "ssh to " + host + " failed (status 255)");
    return Status::Error(StatusCode::kRemote, "ssh to " + host + " failed: " + last);
}

// Whether ssh's standard error shows a connection the server closed before the login began (as
// an sshd at its MaxStartups limit does), the one failure worth trying again: never one that
// refused the login or doubted the host key.
bool ClosedBeforeLogin(std::string_view stderrText) {
    for (std::string_view never : {"Permission denied", "Host key verification failed",
                                   "REMOTE HOST IDENTIFICATION HAS CHANGED", "Authentication"})
        if (stderrText.find(never) != std::string_view::npos) return false;
    for (std::string_view closed :
         {"kex_exchange_identification", "Connection closed by remote host",
          "Connection reset by peer", "Connection closed by"})
        if (stderrText.find(closed) != std::string_view::npos) return true;
    return false;
}

// A started ssh: the socket its standard input and output are on, its standard error and pid.
struct Started {
    posix::FileDescriptor socket;
    posix::FileDescriptor stderrPipe;
    pid_t pid = 0;
};

Status Start(std::vector<std::string> words, const RemoteLocation& location, Started* started);

class SshChannel : public remote_detail::FdChannel {
public:
    SshChannel(Started started, std::vector<std::string> words, RemoteLocation location,
               const ChannelOptions& options)
        : FdChannel(started.socket.get(), started.socket.get(), location.host, options),
          socket_(std::move(started.socket)),
          stderr_(std::move(started.stderrPipe)),
          pid_(started.pid),
          words_(std::move(words)),
          location_(std::move(location)) {}

    ~SshChannel() override {
        if (pid_ <= 0) return;
        socket_.close();
        Terminate();
    }

    Status Close() override {
        Status closed = FdChannel::Close();
        if (!closed.ok()) {
            // Either ssh already ended and the failure says why, or the peer is stuck.
            if (pid_ > 0) Terminate();
            return closed;
        }
        return WaitForExit("");
    }

protected:
    Status PeerEnded(const std::string& what) override { return WaitForExit(what); }

    // A server that closed the connection before the login (too many at once) is tried again
    // after a short random pause, a few times; nothing of the conversation has happened then.
    bool Reconnect() override {
        if (attempts_ + 1 >= kConnectAttempts || pid_ <= 0) return false;
        (void)WaitForExit("");
        if (stoppedAfterSilence_ || !exitStatus_ || !WIFEXITED(*exitStatus_) ||
            WEXITSTATUS(*exitStatus_) != 255 || !ClosedBeforeLogin(stderrTail_))
            return false;
        ++attempts_;
        std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        const auto pause = std::chrono::milliseconds(100 * attempts_ + random() % 400);
        for (const auto until = Clock::now() + pause; Clock::now() < until;) {
            usleep(20000);
            if (options().waiting) options().waiting();
        }
        Started again;
        if (!Start(words_, location_, &again).ok()) return false;
        socket_ = std::move(again.socket);
        stderr_ = std::move(again.stderrPipe);
        pid_ = again.pid;
        stderrTail_.clear();
        exitStatus_.reset();
        Rewire(socket_.get());
        return true;
    }

    int SideInput() const override { return stderr_.get(); }

    void ReadSideInput() override {
        char buffer[4096];
        const ssize_t got = read(stderr_.get(), buffer, sizeof buffer);
        if (got > 0) {
            stderrTail_.append(buffer, static_cast<size_t>(got));
            if (stderrTail_.size() > 2 * kStderrKeptBytes)
                stderrTail_.erase(0, stderrTail_.size() - kStderrKeptBytes);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            stderr_.close();
        }
    }

private:
    // Waits (up to the silence limit) for ssh to end and says why it ended; what is the message
    // when it ended well. A process that does not end is stopped.
    Status WaitForExit(const std::string& what) {
        const auto deadline = Clock::now() + options().silence;
        while (pid_ > 0) {
            int status = 0;
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                exitStatus_ = status;
                pid_ = 0;
                DrainStderr();
            } else if (got < 0 && errno != EINTR) {
                // Reaped by someone else (a SIGCHLD handler of the host program): the exit
                // status is gone.
                pid_ = 0;
            } else if (Clock::now() >= deadline) {
                Terminate();
                stoppedAfterSilence_ = true;
            } else {
                Pause(deadline);
            }
        }
        if (stoppedAfterSilence_)
            return Status::Error(StatusCode::kRemote,
                                 (what.empty() ? "" : what + "; ") + "ssh to " + name() +
                                     " did not end within " + SilenceText() + " and was stopped");
        if (!exitStatus_) return what.empty() ? Status::Ok() : Status::Error(what);
        return ExitFailure(*exitStatus_, what);
    }

    // What is left in the pipe; a process that inherited it may keep it open (and writing), so
    // no waiting and a bounded number of reads.
    void DrainStderr() {
        for (int reads = 0; reads < 64; ++reads) {
            pollfd side{stderr_.get(), POLLIN, 0};
            if (side.fd < 0 || poll(&side, 1, 0) <= 0) return;
            ReadSideInput();
        }
    }

    Status ExitFailure(int status, const std::string& what) const {
        const std::string& host = location_.host;
        const std::string last = LastLine(stderrTail_);
        if (WIFSIGNALED(status))
            return Status::Error(StatusCode::kRemote, "ssh to " + host + " was ended by signal " +
                                                          std::to_string(WTERMSIG(status)) +
                                                          (last.empty() ? "" : ": " + last));
        const int code = WEXITSTATUS(status);
        if (code == 0) return what.empty() ? Status::Ok() : Status::Error(what);
        if (code == 127)
            return Status::Error(StatusCode::kRemote,
                                 "quorvel-replica is not installed on " + host +
                                     " (or not on its PATH; see QUORVEL_REMOTE_REPLICA)");
        // Once the far side has spoken, ssh's 255 with nothing to say is the far process ending
        // (killed, or its connection lost), not a failure to reach the host.
        if (code == 255 && PeerSpoke() && last.empty())
            return Status::Error(StatusCode::kRemote,
                                 (what.empty() ? "" : what + ": ") + "the replica process on " +
                                     host +
                                     " ended before the conversation was over (killed, or the "
                                     "connection was lost)");
        if (code == 255) return SshFailure(location_, stderrTail_);
        return Status::Error(StatusCode::kRemote, "the replica process on " + host +
                                                      " ended with status " + std::to_string(code) +
                                                      (last.empty() ? "" : ": " + last));
    }

    // Ends the process group ssh leads (with what it started) and reaps ssh. The group is
    // signalled before ssh is reaped, while its number still belongs to it.
    void Terminate() {
        kill(-pid_, SIGTERM);
        const auto deadline = Clock::now() + kTerminateGrace;
        while (Clock::now() < deadline) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
                errno != EINTR)
                break;
            if (info.si_pid == pid_) break;
            usleep(5000);
        }
        kill(-pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }

    posix::FileDescriptor socket_;
    posix::FileDescriptor stderr_;
    pid_t pid_;
    std::vector<std::string> words_;  // the command line, for a connection made again
    RemoteLocation location_;
    int attempts_ = 0;
    std::string stderrTail_;
    std::optional<int> exitStatus_;  // as waitpid gave it, once ssh was reaped
    bool stoppedAfterSilence_ = false;
};

// posix_spawn's settings, released however the start ends.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

Status RemoteCommandLine(const RemoteLocation& location, std::vector<std::string>* argv) {
    argv->clear();
    if (const char* ssh = std::getenv("QUORVEL_SSH")) {
        if (Status split = SplitShellWords(ssh, argv); !split.ok())
            return Status::Error("QUORVEL_SSH cannot be split into words: " + split.message());
        if (argv->empty()) return Status::Error("QUORVEL_SSH is set but names no command");
    } else {
        argv->push_back("ssh");
    }
    argv->insert(argv->end(), {"-o", "BatchMode=yes"});
    if (location.port != 0) argv->insert(argv->end(), {"-p", std::to_string(location.port)});
    if (!location.user.empty()) argv->insert(argv->end(), {"-l", location.user});
    argv->insert(argv->end(), {"--", location.host});

    const char* replica = std::getenv("QUORVEL_REMOTE_REPLICA");
    std::string command = replica != nullptr && *replica != '\0' ? replica : "quorvel-replica";
    // A relative path starting with "-" would read as an option of serve.
    const std::string path =
        location.path.rfind('-', 0) == 0 ? "./" + location.path : location.path;
    argv->push_back(command + " serve " + ShellQuote(path));
    return Status::Ok();
}

Status ConnectRemote(const RemoteLocation& location, const ChannelOptions& options,
                     std::unique_ptr<Channel>* channel) {
    channel->reset();
    std::vector<std::string> words;
    if (Status built = RemoteCommandLine(location, &words); !built.ok()) return built;
    Started started;
    if (Status st = Start(words, location, &started); !st.ok()) return st;
    *channel =
        std::make_unique<SshChannel>(std::move(started), std::move(words), location, options);
    return Status::Ok();
}

namespace {

Status Start(std::vector<std::string> words, const RemoteLocation& location, Started* started) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return Status::Error("cannot connect to " + location.host + ": " + strerror(errno), errno);
    posix::FileDescriptor ours(pair[0]), theirs(pair[1]);
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0)
        return Status::Error("cannot connect to " + location.host + ": " + strerror(errno), errno);
    posix::FileDescriptor errRead(errPipe[0]), errWrite(errPipe[1]);

    SpawnSettings settings;
    posix_spawn_file_actions_adddup2(&settings.actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, theirs.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&settings.actions, errWrite.get(), STDERR_FILENO);
    // Its own process group: a terminal's ^C reaches this program, which ends the conversation
    // in order, and the group can be stopped as a whole. Signals start from their defaults.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&settings.attributes, 0);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, args[0], &settings.actions, &settings.attributes, args.data(), environ);
    if (error != 0)
        return Status::Error(
            "cannot start " + words[0] + " to reach " + location.host + ": " + strerror(error) +
                (error == ENOENT ? " (install ssh, or name it in QUORVEL_SSH)" : ""),
            error);
    theirs.close();
    errWrite.close();
    started->socket = std::move(ours);
    started->stderrPipe = std::move(errRead);
    started->pid = pid;
    return Status::Ok();
}

}  // namespace

}  // namespace quorvel::replication
