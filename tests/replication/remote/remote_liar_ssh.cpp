// A hostile far side for the tests, named in QUORVEL_SSH in place of ssh: it takes ssh's
// arguments (options, "--", the host, the remote command line), runs the command line here with
// /bin/sh -c (the honest replica tool's serve), and relays the replica protocol's frames both
// ways, lying as QUORVEL_LIE says:
//   refuse-login:N  the first N connections end as an sshd at its MaxStartups limit ends them,
//                   before the login (kex_exchange_identification on standard error, status 255)
//   deny-login      every connection ends as a refused login does (Permission denied, 255)
//   trickle         after the greeting, announces a 10 MB frame and sends one byte of it every
//                   QUORVEL_LIE_EVERY ms (default 100), for ever
//   key             the rows of changes blocks it relays towards the near side carry another key
//                   than their versions: "zz-" before the key's text
//   escape          answers the greeting with an error frame full of terminal control sequences
//   status-name     the table names of a status reply get a line break and a forged line
//   flood           the settled rows of an exchange's last step become QUORVEL_LIE_ROWS rows of
//                   1 MB each (table t, key 'k1'), made one at a time as the near side reads
//   damage          in a copy of a replica sent either way, an index page's cell count becomes 0:
//                   page QUORVEL_LIE_PAGE's, or the first index leaf page's after page 1
//   far-dies        kills the far process (SIGKILL) once it has sent QUORVEL_LIE_AFTER frames,
//                   then ends with status 255 and nothing on standard error, as ssh does
// QUORVEL_LIE_STATE names a folder where it counts its runs (file "runs"). With
// QUORVEL_LIE_RECORD, every byte the near side sends is added to the file it names (how the
// seeds of the serve fuzzer are made).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "replication/remote/Records.h"
#include "replication/remote/Transfer.h"

using namespace quorvel::replication;

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

long EnvNumber(const char* name, long fallback) {
    const std::string text = Env(name);
    return text.empty() ? fallback : std::atol(text.c_str());
}

// Counts this run in the state folder; the number of runs so far, this one included.
long CountRun() {
    const std::string state = Env("QUORVEL_LIE_STATE");
    if (state.empty()) return 1;
    long runs = 0;
    std::ifstream(state + "/runs") >> runs;
    std::ofstream(state + "/runs", std::ios::trunc) << ++runs << "\n";
    return runs;
}

uint32_t Length(const std::string& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Zeroes the cell count of the first index leaf page (after page 1) of a replica file that
// passes by in pieces.
struct Damage {
    uint64_t offset = 0;  // of the next piece in the file
    uint32_t pageSize = 0;
    bool done = false;
    long page = EnvNumber("QUORVEL_LIE_PAGE", 0);  // 0: the first index leaf page

    void Piece(std::string* piece) {
        if (offset == 0 && piece->size() >= 18) {
            const auto* b = reinterpret_cast<const unsigned char*>(piece->data());
            pageSize = (uint32_t{b[16]} << 8) | b[17];
            if (pageSize == 1) pageSize = 65536;
        }
        for (uint64_t at = 0; !done && pageSize != 0 && at < piece->size(); ++at) {
            const uint64_t inFile = offset + at;
            if (inFile < pageSize || inFile % pageSize != 0 || at + 5 > piece->size()) continue;
            if (page > 0 && static_cast<long>(inFile / pageSize) + 1 != page) continue;
            auto* p = reinterpret_cast<unsigned char*>(piece->data() + at);
            if (p[0] == 0x0a && (p[3] != 0 || p[4] != 0)) {
                p[3] = p[4] = 0;
                done = true;
            }
        }
        offset += piece->size();
    }
};

// The relay's state: what each direction has read and waits to write, and the lie.
struct Relay {
    std::string lie;
    std::string upIn, upOut, downIn, downOut;
    int64_t downFrames = 0;
    // changes blocks towards the near side: the clock key's column and whether one is open
    int keyColumn = -1;
    // flood: rows still to make, real settled rows still to drop
    long floodLeft = 0;
    uint64_t dropLeft = 0;
    bool flooding = false;
    bool trickling = false;
    Damage damage;

    // A frame on its way towards the near side (down) or the far side (up), as it goes on.
    std::string Lie(bool down, Frame frame) {
        if (lie == "damage" && frame.type == kChunk) damage.Piece(&frame.payload);
        if (!down) return EncodeFrame(frame);
        ++downFrames;
        if (lie == "escape" && downFrames == 1) {
            PayloadWriter w;
            w.Bytes(
                "\x1b[2J\x1b[H\rall replicas in step\x07\x1b]0;owned\x07\x9b"
                "31m");
            return EncodeFrame(Frame{kError, w.Take()});
        }
        if (lie == "trickle" && downFrames == 2) {
            trickling = true;
            return {};
        }
        if (lie == "status-name" && frame.type == kStatus) {
            ReplicaStatus status;
            if (DecodeStatus(frame, &status)) {
                for (TableCount& t : status.tables)
                    t.name += "\nforged: all replicas in step\x1b[2K";
                return EncodeFrame(EncodeStatus(status, true));
            }
        }
        if (lie == "key" && frame.type == kBlock) {
            PayloadReader r(frame.payload);
            std::string kind, table;
            uint64_t n = 0;
            keyColumn = -1;
            if (r.Bytes(&kind) && r.Bytes(&table) && r.Varint(&n) && kind == "changes")
                for (uint64_t c = 0; c < n; ++c) {
                    std::string name;
                    if (r.Bytes(&name) && name == "k0") keyColumn = static_cast<int>(c);
                }
        }
        if (lie == "key" && frame.type == kRow && keyColumn >= 0) {
            PayloadReader r(frame.payload);
            Row row;
            if (r.Row(&row, 4096)) {
                const auto k = static_cast<size_t>(keyColumn);
                // The row's own key column holds the key's value after "whether a row stands".
                for (size_t c = k + 2; c < row.size(); ++c)
                    if (row[c].type == 3 && row[k].type == 3 && row[c].s == row[k].s) {
                        row[c].s = "zz-" + row[c].s;
                        break;
                    }
                PayloadWriter w;
                w.Row(row);
                frame.payload = w.Take();
            }
        }
        if (lie == "flood" && frame.type == kVerify) {
            if (dropLeft > 0) {
                --dropLeft;
                return {};
            }
            if (!flooding) {
                PayloadReader r(frame.payload);
                if (r.Varint(&dropLeft) && r.AtEnd()) {
                    flooding = true;
                    floodLeft = EnvNumber("QUORVEL_LIE_ROWS", 200);
                    PayloadWriter w;
                    w.Varint(static_cast<uint64_t>(floodLeft));
                    return EncodeFrame(Frame{kVerify, w.Take()});
                }
            }
        }
        return EncodeFrame(frame);
    }

    // Moves each whole frame read in one direction to what it writes.
    void TakeFrames(bool down) {
        std::string& in = down ? downIn : upIn;
        std::string& out = down ? downOut : upOut;
        while (in.size() >= 4 && in.size() >= 4 + size_t{Length(in)}) {
            const uint32_t length = Length(in);
            if (length == 0) {
                in.clear();
                return;
            }
            Frame frame{static_cast<uint8_t>(in[4]), in.substr(5, length - 1)};
            in.erase(0, 4 + size_t{length});
            if (trickling && down) continue;
            out += Lie(down, std::move(frame));
        }
    }

    // flood: the next made-up row once what waits to be written is small.
    void Flood() {
        if (!flooding || floodLeft <= 0 || downOut.size() > (1u << 20)) return;
        --floodLeft;
        SettledRow row;
        row.table = "t";
        row.key = {Value{3, 0, 0, "k1"}};
        row.present = true;
        row.row = {Value{3, 0, 0, "k1"}, Value{3, 0, 0, std::string(1 << 20, 'x')}};
        downOut += EncodeFrame(EncodeSettledRow(row));
    }
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int dashes = 1;
    while (dashes < argc && std::strcmp(argv[dashes], "--") != 0) ++dashes;
    if (dashes + 2 >= argc) {
        std::fprintf(stderr, "remote_liar_ssh: no host and command after --\n");
        return 255;
    }
    Relay relay;
    relay.lie = Env("QUORVEL_LIE");
    const long run = CountRun();
    if (relay.lie.rfind("refuse-login:", 0) == 0 && run <= std::atol(relay.lie.c_str() + 13)) {
        std::fprintf(stderr, "kex_exchange_identification: Connection closed by remote host\n");
        std::fprintf(stderr, "Connection closed by 127.0.0.1 port 22\n");
        return 255;
    }
    if (relay.lie == "deny-login") {
        std::fprintf(stderr, "ann@%s: Permission denied (publickey).\n", argv[dashes + 1]);
        return 255;
    }

    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return 255;
    const pid_t child = fork();
    if (child < 0) return 255;
    if (child == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        signal(SIGPIPE, SIG_DFL);
        // exec: the child is the far process itself, so that killing it kills the far side.
        const std::string command = "exec " + std::string(argv[argc - 1]);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    int upTo = toChild[1];
    const int downFrom = fromChild[0];
    for (int fd : {0, 1, upTo, downFrom}) fcntl(fd, F_SETFL, O_NONBLOCK);

    const auto every = std::chrono::milliseconds(EnvNumber("QUORVEL_LIE_EVERY", 100));
    const long dieAfter = EnvNumber("QUORVEL_LIE_AFTER", 1);
    const std::string record = Env("QUORVEL_LIE_RECORD");
    bool upEnded = false, downEnded = false, trickleStarted = false;
    auto nextTrickle = Clock::now();
    for (;;) {
        if (relay.lie == "far-dies" && relay.downFrames >= dieAfter && relay.downOut.empty()) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return 255;
        }
        if (relay.trickling) {
            if (!trickleStarted) {
                trickleStarted = true;
                const uint32_t length = 10u << 20;
                for (int shift = 24; shift >= 0; shift -= 8)
                    relay.downOut.push_back(static_cast<char>(length >> shift));
                relay.downOut.push_back(static_cast<char>(kRow));
            } else if (Clock::now() >= nextTrickle && relay.downOut.empty()) {
                relay.downOut.push_back('x');
                nextTrickle = Clock::now() + every;
            }
        }
        relay.Flood();
        if (downEnded && relay.downOut.empty() && !relay.trickling) break;
        pollfd fds[4];
        int n = 0, upRead = -1, downRead = -1, upWrite = -1, downWrite = -1;
        if (!upEnded) fds[upRead = n++] = {0, POLLIN, 0};
        if (!downEnded) fds[downRead = n++] = {downFrom, POLLIN, 0};
        if (!relay.upOut.empty() && upTo >= 0) fds[upWrite = n++] = {upTo, POLLOUT, 0};
        if (!relay.downOut.empty()) fds[downWrite = n++] = {1, POLLOUT, 0};
        if (poll(fds, n, relay.trickling ? 10 : 1000) < 0 && errno != EINTR) break;
        char buffer[1 << 16];
        if (upRead >= 0 && fds[upRead].revents != 0) {
            const ssize_t got = read(0, buffer, sizeof buffer);
            if (got > 0) {
                if (!record.empty())
                    std::ofstream(record, std::ios::app | std::ios::binary)
                        .write(buffer, static_cast<std::streamsize>(got));
                relay.upIn.append(buffer, static_cast<size_t>(got));
                relay.TakeFrames(false);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                upEnded = true;
                // The near side went away: so does a trickle.
                if (relay.trickling) break;
            }
        }
        if (downRead >= 0 && fds[downRead].revents != 0) {
            const ssize_t got = read(downFrom, buffer, sizeof buffer);
            if (got > 0) {
                relay.downIn.append(buffer, static_cast<size_t>(got));
                relay.TakeFrames(true);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                downEnded = true;
            }
        }
        if (upWrite >= 0 && fds[upWrite].revents != 0) {
            const ssize_t put = write(upTo, relay.upOut.data(), relay.upOut.size());
            if (put > 0)
                relay.upOut.erase(0, static_cast<size_t>(put));
            else if (put < 0 && errno != EAGAIN && errno != EINTR)
                relay.upOut.clear();
        }
        if (downWrite >= 0 && fds[downWrite].revents != 0) {
            const ssize_t put = write(1, relay.downOut.data(), relay.downOut.size());
            if (put > 0) {
                relay.downOut.erase(0, static_cast<size_t>(put));
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        if (upEnded && relay.upOut.empty() && upTo >= 0) {
            close(upTo);
            upTo = -1;
        }
    }
    close(1);
    if (upTo >= 0) close(upTo);
    // The far process ends once its input does; one that does not is stopped.
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        usleep(5000);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 255;
}
