// quorvel-replica: makes, exchanges and inspects replicas from the command line.
//
// Each command maps onto one call of replication/Replica.h. Results go to standard output;
// a failure prints one line to standard error and exits non-zero.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"
#include "replication/tool/ProgressLine.h"

namespace {

using namespace quorvel::replication;

// One row of the table that main searches. It holds the texts for help and the limits that main
// checks before it runs a command.
struct Command {
    const char* name;
    const char* usage;
    const char* help;
    // The exact number of operands; options and the conflict id of --restore or --dismiss are not
    // counted.
    int args;
    bool json = false;  // takes --json: one JSON document instead of the lines
    int failure = 1;    // the exit status of a failure
};

// Usage lists the commands in this order. An entry alone does not make a command run: main also
// needs a branch that calls its function.
const Command kCommands[] = {
    {"init", "init DB",
     "Makes DB (an existing SQLite database, or a new empty one) the first replica of a new\n"
     "replica set and lists the tables replicated and those not, with the reason. Run again on\n"
     "a replica, it starts tracking tables added since and reports tables whose columns\n"
     "changed: a table that only gained columns keeps its version history; any other change\n"
     "is refused while a known replica may lack changes to the table.",
     1},
    {"clone", "clone SOURCE NEW",
     "Makes NEW a new replica of SOURCE's set: a consistent copy with its own id, taken safely\n"
     "while SOURCE is in use. NEW must not exist.",
     2},
    {"sync", "sync SOURCE TARGET",
     "Runs one two-way exchange: afterwards both replicas hold the same rows. Prints the rows\n"
     "that moved each way and the conflicts found.",
     2},
    {"status", "status [--json] DB",
     "Shows the replica set, the replica's id, the replicated tables with row counts, how many\n"
     "of this replica's changes each known replica lacks, and the number of kept conflicts.\n"
     "--json prints one JSON document instead (described in quorvel-replica(1)).",
     1, true},
    {"compact", "compact DB",
     "Lets DB drop the version record of every row that all replicas it knows of hold, as\n"
     "replicas made by this version do from the start. Run it on a replica made by an older\n"
     "version once every replica of the set has exchanged at least once with this version.",
     1},
    {"conflicts",
     "conflicts [--all] [--json] [--full] DB | DB --restore ID | DB --dismiss ID | DB "
     "--dismiss-all",
     "Lists the unresolved conflicts (all of them with --all), one a line: the conflict's id,\n"
     "table, key, the winning and the losing version, and where and when each was written.\n"
     "Text and blobs over 1 KiB are shown by their size and SHA-256 digest; --full shows them\n"
     "whole. --json prints one JSON document instead, with every value and its storage class\n"
     "(described in quorvel-replica(1)).\n"
     "--restore ID brings the losing version back as a new change of DB (it wins the next\n"
     "exchanges, as any newer change does) and marks the conflict resolved; --dismiss ID marks\n"
     "it resolved without changing a row; --dismiss-all marks every unresolved one resolved.\n"
     "The mark travels to the other replica that keeps the conflict at their next exchange.",
     1, true},
    {"forget", "forget DB REPLICA_ID",
     "Forgets a replica that will never exchange again (a lost laptop): it no longer holds\n"
     "back the clean-up of tombstones. The forgetting travels with exchanges, and every replica\n"
     "that has heard of it refuses that replica's exchanges from then on, since they could\n"
     "bring back rows deleted since. There is no undo: make a new replica with clone instead.",
     2},
    {"reissue", "reissue DB REPLICA_ID VERSION",
     "Gives DB's versions of replica REPLICA_ID after VERSION new numbers, as changes of DB, so\n"
     "that they travel again. Run it as an exchange that refused says: a file restored from an\n"
     "older copy and then changed, or copied by hand and used as a replica, made versions under\n"
     "numbers its peers hold for other changes. A DB that carries REPLICA_ID itself takes a new\n"
     "id first. Exits 3 when DB holds no versions of REPLICA_ID.",
     3},
    {"verify", "verify A B",
     "Compares the replicated tables of replicas A and B row by row, without writing either,\n"
     "and prints a line for each table: the same, or how many keys are only in A, only in B,\n"
     "and in both with different values. Exits 0 when they hold the same rows, 1 when they\n"
     "differ, 2 on error.",
     2, false, quorvel::replica_tool::kVerifyError},
    {"serve", "serve DB",
     "The far side of sync, clone, status and conflicts with a replica named\n"
     "ssh://[user@]host[:port]/path: the near side runs it over ssh and speaks the replica\n"
     "protocol with it on standard input and output. Not for people to run; diagnostics go to\n"
     "standard error.",
     1},
};

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the command line had no command.
void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: quorvel-replica COMMAND ARGS...\n\n"
                 "Keeps copies of an SQLite database in step. Commands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %s\n", c.usage);
    std::fprintf(out,
                 "\nEvery command takes --busy-timeout=MS: how long to wait for another\n"
                 "program's lock on a replica (default 5000).\n"
                 "Run 'quorvel-replica COMMAND --help' for details, 'quorvel-replica --version'\n"
                 "for the version.\n");
}

// Line breaks become spaces so that a failure stays on one line for programs that read it. The
// result is 1, so callers can return it directly; a command with another failure status ignores it
// and returns c.failure.
int Fail(const std::string& message) {
    std::string line = message;
    for (char& ch : line)
        if (ch == '\n') ch = ' ';
    std::fprintf(stderr, "quorvel-replica: %s\n", line.c_str());
    return 1;
}

// Standard output carries the protocol's frames only: anything else printed by mistake goes to
// standard error instead.
int RunServe(const std::string& path) {
    quorvel::Status st = ServeStandardStreams(path);
    // Fail writes to standard error, so even a failed session adds nothing to the protocol stream.
    if (!st) return Fail(st.message());
    return 0;
}

int RunInit(const std::string& path) {
    InitReport r;
    quorvel::Status st;
    {
        // The inner block ends the progress line's life before a failure or a result is printed.
        // The same shape is used in RunClone and RunSync, which is why st is declared outside it.
        auto progress = quorvel::replica_tool::ProgressLine::ForStderr();
        st = Init(path, &r, progress.Callback());
    }
    if (!st) return Fail(st.message());
    // created_set tells a first run from a repeated one, where the set and its id were there
    // already.
    std::printf("%s %s\n", r.created_set ? "new replica set" : "replica set", r.set_id.c_str());
    std::printf("replica %s\n", r.replica_id.c_str());
    for (const TableReport& t : r.tables) {
        if (t.replicated) {
            // A replicated table may carry a note, shown as a warning: the note x gives
            // "replicated: t (warning: x)". Without one, the second and third strings are empty.
            // For a table left out, the note is the reason.
            std::printf("replicated: %s%s%s\n", t.name.c_str(), t.note.empty() ? "" : " (warning: ",
                        t.note.empty() ? "" : (t.note + ")").c_str());
        } else {
            std::printf("not replicated: %s (%s)\n", t.name.c_str(), t.note.c_str());
        }
    }
    for (const std::string& n : r.newly_tracked) std::printf("now tracking: %s\n", n.c_str());
    for (const std::string& n : r.changed_columns) {
        // changed_columns also names the tables that merely gained columns; finding the name in
        // columns_added as well selects the milder wording.
        bool added =
            std::find(r.columns_added.begin(), r.columns_added.end(), n) != r.columns_added.end();
        std::printf("%s: %s (%srun init on every replica of the set)\n",
                    added ? "columns added" : "columns or keys changed", n.c_str(),
                    added ? "its version history is kept; " : "tracked afresh; ");
    }
    for (const std::string& n : r.dropped) std::printf("no longer exists: %s\n", n.c_str());
    return 0;
}

int RunClone(const std::string& source, const std::string& target) {
    std::string id;
    quorvel::Status st;
    {
        auto progress = quorvel::replica_tool::ProgressLine::ForStderr();
        st = Clone(source, target, &id, progress.Callback());
    }
    if (!st) return Fail(st.message());
    std::printf("new replica %s at %s\n", id.c_str(), target.c_str());
    return 0;
}

int RunSync(const std::string& source, const std::string& target) {
    ExchangeStats s;
    quorvel::Status st;
    {
        auto progress = quorvel::replica_tool::ProgressLine::ForStderr();
        // The callback refers to the progress line, so the options live in the same block and go
        // no further than this exchange.
        ExchangeOptions options;
        options.progress = progress.Callback();
        st = Exchange(source, target, &s, options);
    }
    if (!st) return Fail(st.message());
    std::printf("rows to %s: %lld\n", target.c_str(), static_cast<long long>(s.rows_to_target));
    std::printf("rows to %s: %lld\n", source.c_str(), static_cast<long long>(s.rows_to_source));
    std::printf("conflicts: %lld\n", static_cast<long long>(s.conflicts));
    // Holds the replicas whose format this exchange raised, so it can name none, one or both
    // sides, each on a line of its own.
    for (const std::string& p : s.upgraded)
        std::printf(
            "%s: upgraded to the current replica format (run compact on it once every "
            "replica has exchanged with this version)\n",
            p.c_str());
    return 0;
}

// Only switches compaction on. No record is dropped here, which is why the message speaks of the
// next exchange.
int RunCompact(const std::string& path) {
    quorvel::Status st = EnableCompaction(path);
    if (!st) return Fail(st.message());
    std::printf("%s: compaction on; the next exchange drops what every known replica holds\n",
                path.c_str());
    return 0;
}

int RunStatus(const std::string& path) {
    ReplicaStatus s;
    quorvel::Status st = GetStatus(path, &s);
    if (!st) return Fail(st.message());
    std::printf("replica set: %s\n", s.set_id.c_str());
    std::printf("replica: %s\n", s.replica_id.c_str());
    std::printf("journal mode: %s\n", s.journal_mode.c_str());
    for (const TableCount& t : s.tables)
        std::printf("table %s: %lld rows\n", t.name.c_str(), static_cast<long long>(t.rows));
    // One line for each peer in the status, those lacking 0 changes included.
    for (const PeerLag& p : s.peers)
        std::printf("peer %s lacks %lld of this replica's changes\n", p.replica_id.c_str(),
                    static_cast<long long>(p.missing));
    std::printf("conflicts kept: %lld\n", static_cast<long long>(s.conflicts));
    return 0;
}

// Prints each conflict as the listing delivers it, so a long list is not gathered in memory first.
// If the listing fails midway, the lines already printed stay and the exit status is 1.
int RunConflicts(const std::string& path, bool full, bool all) {
    ConflictListing how;
    how.full_values = full;
    how.include_resolved = all;
    int64_t shown = 0;
    quorvel::Status st = ListConflicts(path, how, [&](const ConflictRecord& c) {
        std::string resolved;
        // An empty resolution means unresolved. With --all, this suffix is what sets the resolved
        // conflicts apart from the others.
        if (!c.resolution.empty())
            resolved =
                "; resolved: " + c.resolution + " by " + c.resolved_by + " at " + c.resolved_time;
        std::printf("%s %s key (%s): won [%s] by %s at %s; lost [%s] by %s at %s; %s%s\n",
                    c.id.c_str(), c.table.c_str(), c.key.c_str(), c.winner.c_str(),
                    c.winner_replica.c_str(), c.winner_time.c_str(), c.loser.c_str(),
                    c.loser_replica.c_str(), c.loser_time.c_str(), c.reason.c_str(),
                    resolved.c_str());
        ++shown;
        // Returning an error ends the listing when output can no longer be written. Output is
        // buffered, so the error may show a few records after the one that hit it.
        return std::ferror(stdout) ? quorvel::Status::Error("cannot write the listing")
                                   : quorvel::Status::Ok();
    });
    if (!st) return Fail(st.message());
    // Without --all, resolved conflicts may still exist, so the wording claims only that no
    // unresolved ones were found.
    if (shown == 0) std::printf(all ? "no conflicts\n" : "no unresolved conflicts\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a command the usage goes to standard error with status 2, so that a pipe does not
    // receive it as output.
    if (argc < 2) {
        Usage(stderr);
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        Usage(stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("quorvel-replica (Quorvel) %s\n", QUORVEL_VERSION);
        return 0;
    }
    // A matching entry is handled to the end inside the loop, as each path below the name test
    // returns. Leaving the loop therefore means that no name matched.
    for (const Command& c : kCommands) {
        if (cmd != c.name) continue;
        std::vector<std::string> args;
        bool full = false;
        bool json = false;
        bool all = false;
        std::string action, actionId;  // conflicts --restore / --dismiss / --dismiss-all
        // Starts at 2, after the program's name and the command. Options and operands may be mixed
        // in any order, and the first bad option ends the run.
        for (int i = 2; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--help" || a == "-h") {
                // Comes before the operand count is checked, so asking for help works without
                // operands.
                std::printf("usage: quorvel-replica %s\n\n%s\n", c.usage, c.help);
                return 0;
            }
            // A command whose entry does not allow --json falls through to the unknown-option
            // branch below.
            if (c.json && a == "--json") {
                json = true;
            } else if (a == "--full" && cmd == "conflicts") {
                full = true;
            } else if (a == "--all" && cmd == "conflicts") {
                all = true;
            } else if (cmd == "conflicts" &&
                       (a == "--restore" || a == "--dismiss" || a.rfind("--restore=", 0) == 0 ||
                        a.rfind("--dismiss=", 0) == 0 || a == "--dismiss-all")) {
                // A non-empty action doubles as the sign that one was given, so a second one is
                // refused even if it is the same.
                if (!action.empty()) {
                    Fail("give one of --restore, --dismiss and --dismiss-all");
                    return c.failure;
                }
                // Takes both spellings apart. In --restore=12 the sign is at index 9, so the
                // action is the 7 characters from index 2, "restore", and the id is "12". Without
                // the sign, the action is all that follows the dashes.
                const size_t eq = a.find('=');
                action = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                if (eq != std::string::npos) {
                    actionId = a.substr(eq + 1);
                } else if (action != "dismiss-all") {
                    // The id is the next argument here, so one must be left. --dismiss-all
                    // concerns every unresolved conflict and takes none.
                    if (i + 1 >= argc) {
                        Fail("--" + action + " takes a conflict id (conflicts lists them)");
                        return c.failure;
                    }
                    // Stepping i past the id keeps it out of args: conflicts DB --restore 7 still
                    // counts as one operand.
                    actionId = argv[++i];
                }
            } else if (a.rfind("--busy-timeout=", 0) == 0) {
                // The prefix is 15 characters long, so --busy-timeout=250 leaves "250".
                std::string ms = a.substr(15);
                char* end = nullptr;
                long long n = std::strtoll(ms.c_str(), &end, 10);
                // end must have reached the end of the text, which refuses 250ms. The empty text
                // needs its own test, because strtoll reads it as 0 and stops at its end.
                if (ms.empty() || *end || n < 0) {
                    Fail("--busy-timeout takes a number of milliseconds");
                    return c.failure;
                }
                // Set while parsing, so it is in force before a command opens a replica, wherever
                // the option stands.
                SetBusyTimeout(std::chrono::milliseconds(n));
            } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
                // Must stay behind the branches for known options, as it takes whatever else
                // begins with two dashes. An argument with a single dash goes on to the operands.
                Fail("unknown option '" + a + "' (try " + c.name + " --help)");
                return c.failure;
            } else {
                args.push_back(a);
            }
        }
        // Checked after the loop, when the operands are complete; too many are refused as well as
        // too few.
        if (static_cast<int>(args.size()) != c.args) {
            Fail(std::string("usage: quorvel-replica ") + c.usage);
            return c.failure;
        }
        // Runs ahead of the machine check below, since serve is itself the far side and its
        // operand is a path here.
        if (cmd == "serve") return RunServe(args[0]);
        // Commands that change a replica's own bookkeeping run where the replica is.
        if (cmd != "sync" && cmd != "clone" && cmd != "status" &&
            !(cmd == "conflicts" && action.empty())) {
            for (const std::string& a : args) {
                std::string host;
                quorvel::Status st = MachineOf(a, &host);
                if (!st) return Fail(st.message());
                // An empty host means this machine. The first operand with a host ends the run,
                // and the message tells where to run the command instead.
                if (host.empty()) continue;
                Fail(cmd + (action.empty() ? "" : " --" + action) +
                     " works on replicas of this machine only; run it on " + host);
                return c.failure;
            }
        }
        if (cmd == "status" && json) return quorvel::replica_tool::RunStatusJson(args[0]);
        // Tested after parsing because the options may come before or after the action: both
        // --json --restore 7 and --restore 7 --json are refused.
        if (!action.empty() && (json || full || all)) {
            Fail("--" + action + " takes no --json, --full or --all");
            return c.failure;
        }
        // Must precede the listing branches for conflicts; behind them, an action would be dropped
        // and the conflicts merely listed.
        if (!action.empty()) return quorvel::replica_tool::RunResolve(args[0], action, actionId);
        if (cmd == "forget") return quorvel::replica_tool::RunForget(args[0], args[1]);
        if (cmd == "reissue") return quorvel::replica_tool::RunReissue(args[0], args[1], args[2]);
        // Only all is handed on; --full affects the line listing alone.
        if (cmd == "conflicts" && json)
            return quorvel::replica_tool::RunConflictsJson(args[0], all);
        if (cmd == "verify") return quorvel::replica_tool::RunVerify(args[0], args[1]);
        if (cmd == "init") return RunInit(args[0]);
        if (cmd == "clone") return RunClone(args[0], args[1]);
        if (cmd == "sync") return RunSync(args[0], args[1]);
        if (cmd == "status") return RunStatus(args[0]);
        if (cmd == "compact") return RunCompact(args[0]);
        // The plain conflicts listing is what remains. A new table entry needs its own branch
        // above this line, or it would run as conflicts on its first operand.
        return RunConflicts(args[0], full, all);
    }
    // Reached only when no entry has the name; the status is 1, as there is no entry to take
    // another from.
    return Fail("unknown command '" + cmd + "' (try --help)");
}
