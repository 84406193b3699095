// A stand-in for ssh that the tests name in QUORVEL_SSH: it takes ssh's arguments as the engine
// gives them (options, "--", the host, the remote command line), runs the command line here with
// /bin/sh -c (or through the real ssh with QUORVEL_CUT_SSH_CONFIG as its -F configuration), and
// relays the replica protocol's frames both ways, counting them. At frame QUORVEL_CUT_AT
// (counted from 0 over both directions, the frame itself not delivered) it cuts the connection
// as QUORVEL_CUT_HOW says: "far" kills the far process (quorvel-replica serve) with SIGKILL,
// "client" dies as an ssh client that is killed would.
//
// QUORVEL_CUT_STATE names a folder for what the test reads back: far.pid (the far process) and
// report ("cut N" once it cut, else "frames N" with the frames relayed).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void Report(const std::string& state, const std::string& text) {
    if (state.empty()) return;
    std::ofstream(state + "/report", std::ios::trunc) << text << "\n";
}

pid_t FarPid(const std::string& state) {
    std::ifstream in(state + "/far.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// One direction of the relay: bytes read from `from`, cut into frames, and the frames waiting
// to be written to `to`.
struct Direction {
    int from;
    int to;
    std::string in;   // read, not yet a whole frame
    std::string out;  // whole frames, not yet written
    bool ended = false;

    // Moves each whole frame of `in` to `out`; false when frame number cutAt turned up.
    bool TakeFrames(int64_t* count, int64_t cutAt) {
        while (in.size() >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(in.data());
            const uint64_t length = (uint64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
            if (in.size() < 4 + length) break;
            if (*count == cutAt) return false;
            ++*count;
            out.append(in, 0, 4 + length);
            in.erase(0, 4 + length);
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // ssh's arguments: options, "--", the host, the command line.
    int dashes = 1;
    while (dashes < argc && std::strcmp(argv[dashes], "--") != 0) ++dashes;
    if (dashes + 2 >= argc) {
        std::fprintf(stderr, "remote_cut_ssh: no host and command after --\n");
        return 255;
    }
    const std::string state = Env("QUORVEL_CUT_STATE");
    const std::string how = Env("QUORVEL_CUT_HOW");
    const std::string cutText = Env("QUORVEL_CUT_AT");
    const int64_t cutAt = cutText.empty() ? -1 : std::atoll(cutText.c_str());
    std::string command = argv[argc - 1];
    if (!state.empty())
        command = "echo $$ >" + ShellQuote(state + "/far.pid") + " && exec " + command;

    std::vector<std::string> words;
    const std::string config = Env("QUORVEL_CUT_SSH_CONFIG");
    if (config.empty()) {
        words = {"/bin/sh", "-c", command};
    } else {
        words = {"ssh", "-F", config};
        for (int k = 1; k < argc - 1; ++k) words.push_back(argv[k]);
        words.push_back(command);
    }

    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return 255;
    const pid_t child = fork();
    if (child < 0) return 255;
    if (child == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);

    Direction up{0, toChild[1], {}, {}}, down{fromChild[0], 1, {}, {}};
    for (int fd : {0, 1, toChild[1], fromChild[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
    int64_t frames = 0;
    bool cut = false;
    for (;;) {
        if (down.ended && down.out.empty()) break;
        pollfd fds[4];
        int n = 0;
        Direction* dirs[2] = {&up, &down};
        int readSlot[2] = {-1, -1}, writeSlot[2] = {-1, -1};
        for (int d = 0; d < 2; ++d) {
            if (!dirs[d]->ended) {
                readSlot[d] = n;
                fds[n++] = {dirs[d]->from, POLLIN, 0};
            }
            if (!dirs[d]->out.empty() && dirs[d]->to >= 0) {
                writeSlot[d] = n;
                fds[n++] = {dirs[d]->to, POLLOUT, 0};
            }
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int d = 0; d < 2; ++d) {
            Direction& dir = *dirs[d];
            if (readSlot[d] >= 0 && fds[readSlot[d]].revents != 0) {
                char buffer[1 << 16];
                const ssize_t got = read(dir.from, buffer, sizeof buffer);
                if (got > 0) {
                    dir.in.append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    dir.ended = true;
                }
                if (!cut && !dir.TakeFrames(&frames, cutAt)) {
                    cut = true;
                    Report(state, "cut " + std::to_string(cutAt));
                    if (how == "client") {
                        // The client dies: with the real ssh, that is the child.
                        if (!config.empty()) kill(child, SIGKILL);
                        _exit(255);
                    }
                    const pid_t far = FarPid(state);
                    kill(far > 0 ? far : child, SIGKILL);
                    // Nothing more reaches the dead process; what it already wrote still
                    // arrives.
                    dir.in.clear();
                    up.ended = true;
                    up.out.clear();
                    close(up.to);
                    up.to = -1;
                }
                if (cut) dir.in.clear();
            }
            if (writeSlot[d] >= 0 && fds[writeSlot[d]].revents != 0) {
                const ssize_t put = write(dir.to, dir.out.data(), dir.out.size());
                if (put > 0) {
                    dir.out.erase(0, static_cast<size_t>(put));
                } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                    dir.out.clear();
                    if (&dir == &down) down.ended = true;
                }
            }
            if (dir.ended && dir.out.empty() && dir.to >= 0 && &dir == &up) {
                close(up.to);
                up.to = -1;
            }
        }
    }
    close(1);
    if (!cut) Report(state, "frames " + std::to_string(frames));
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // As ssh does: the remote command's exit status, or 255 when it died of a signal.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 255;
}
