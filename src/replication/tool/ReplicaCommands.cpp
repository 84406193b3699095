// init, clone, sync and compact: the commands that make replicas and keep them in step.
#include <algorithm>
#include <cstdio>
#include <string>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"
#include "replication/tool/ProgressLine.h"

namespace quorvel::replica_tool {

namespace {

using namespace quorvel::replication;

// Gathers everything in the report first and prints it only once Init has succeeded.
int RunInit(const Invocation& call) {
    InitReport r;
    quorvel::Status st;
    {
        // The inner block ends the progress line's life before anything is printed: its destructor
        // erases the line, so neither the results nor an error message lands on a half-drawn one.
        // The callback is used only while progress exists.
        auto progress = ProgressLine::ForStderr();
        st = Init(call.operands[0], &r, progress.Callback());
    }
    if (!st) return Failed(st);
    std::printf("%s %s\n", r.created_set ? "new replica set" : "replica set", r.set_id.c_str());
    std::printf("replica %s\n", r.replica_id.c_str());
    for (const TableReport& t : r.tables) {
        // The note has two meanings: for a replicated table it is an optional warning, for any
        // other it is the reason given in parentheses.
        if (t.replicated) {
            std::printf("replicated: %s%s%s\n", t.name.c_str(), t.note.empty() ? "" : " (warning: ",
                        t.note.empty() ? "" : (t.note + ")").c_str());
        } else {
            std::printf("not replicated: %s (%s)\n", t.name.c_str(), t.note.c_str());
        }
    }
    for (const std::string& n : r.newly_tracked) std::printf("now tracking: %s\n", n.c_str());
    for (const std::string& n : r.changed_columns) {
        // changed_columns names both kinds of change, and a table also listed in columns_added
        // only gained columns. Such a table is printed as "columns added" with its history kept,
        // any other as "columns or keys changed" and tracked afresh.
        bool added =
            std::find(r.columns_added.begin(), r.columns_added.end(), n) != r.columns_added.end();
        std::printf("%s: %s (%srun init on every replica of the set)\n",
                    added ? "columns added" : "columns or keys changed", n.c_str(),
                    added ? "its version history is kept; " : "tracked afresh; ");
    }
    for (const std::string& n : r.dropped) std::printf("no longer exists: %s\n", n.c_str());
    return 0;
}

int RunClone(const Invocation& call) {
    const std::string &source = call.operands[0], &target = call.operands[1];
    std::string id;
    quorvel::Status st;
    {
        // Scoped as in RunInit, so the line is gone before the new id or a failure is printed.
        auto progress = ProgressLine::ForStderr();
        st = Clone(source, target, &id, progress.Callback());
    }
    if (!st) return Failed(st);
    std::printf("new replica %s at %s\n", id.c_str(), target.c_str());
    return 0;
}

int RunSync(const Invocation& call) {
    const std::string &source = call.operands[0], &target = call.operands[1];
    ExchangeStats s;
    quorvel::Status st;
    {
        auto progress = ProgressLine::ForStderr();
        ExchangeOptions options;
        // Tests whether a limit was given, not its value, so an explicit 0 is passed on (no limit,
        // by the help text) while leaving the option out keeps the default of ExchangeOptions.
        if (call.exchange_timeout_seconds)
            options.time_limit_seconds = *call.exchange_timeout_seconds;
        // options is declared after progress and so is destroyed before it; the callback it holds
        // cannot outlive the line it draws on.
        options.progress = progress.Callback();
        st = Exchange(source, target, &s, options);
    }
    if (!st) return Failed(st);
    // The target's count comes first. The names are printed as the user typed them, which ties
    // each count to its operand.
    std::printf("rows to %s: %lld\n", target.c_str(), static_cast<long long>(s.rows_to_target));
    std::printf("rows to %s: %lld\n", source.c_str(), static_cast<long long>(s.rows_to_source));
    std::printf("conflicts: %lld\n", static_cast<long long>(s.conflicts));
    for (const std::string& p : s.upgraded)
        std::printf(
            "%s: upgraded to the current replica format (run compact on it once every "
            "replica has exchanged with this version)\n",
            p.c_str());
    return 0;
}

int RunRescan(const Invocation& call) {
    const std::string &db = call.operands[0], &peer = call.operands[1];
    // Needs at least two operands, since begin() + 2 would otherwise pass the end. With just DB
    // and PEER the list is empty, which stands for all replicated tables.
    const std::vector<std::string> tables(call.operands.begin() + 2, call.operands.end());
    ExchangeStats s;
    quorvel::Status st = Rescan(db, peer, tables, &s);
    if (!st) return Failed(st);
    // PEER takes the target's part and DB the source's, hence rows_to_target is printed for peer
    // and rows_to_source for db.
    std::printf("rows to %s: %lld\n", peer.c_str(), static_cast<long long>(s.rows_to_target));
    std::printf("rows to %s: %lld\n", db.c_str(), static_cast<long long>(s.rows_to_source));
    std::printf("conflicts: %lld\n", static_cast<long long>(s.conflicts));
    return 0;
}

// Only switches compaction on; as the message says, records are dropped at the next exchange, so
// the file need not shrink right away.
int RunCompact(const Invocation& call) {
    const std::string& path = call.operands[0];
    quorvel::Status st = EnableCompaction(path);
    if (!st) return Failed(st);
    std::printf("%s: compaction on; the next exchange drops what every known replica holds\n",
                path.c_str());
    return 0;
}

// The count for rescan includes its optional TABLE, which is why it is 3 with kOperandOptional and
// why RunRescan copes with two. kLimitsTime stands only on sync, whose handler is the one here
// that reads the timeout.
const Command kCommands[] = {
    {"init", "init DB",
     "Makes DB (an existing SQLite database, or a new empty one) the first replica of a new\n"
     "replica set and lists the tables replicated and those not, with the reason. Run again on\n"
     "a replica, it starts tracking tables added since and reports tables whose columns\n"
     "changed: a table that only gained columns keeps its version history; any other change\n"
     "is refused while a known replica may lack changes to the table.",
     RunInit, kWaitsForLocks | kHereOnly, 1},
    {"clone", "clone SOURCE NEW",
     "Makes NEW a new replica of SOURCE's set: a consistent copy with its own id, taken safely\n"
     "while SOURCE is in use. NEW must not exist.",
     RunClone, kWaitsForLocks, 2},
    {"sync", "sync SOURCE TARGET",
     "Runs one two-way exchange: afterwards both replicas hold the same rows. Prints the rows\n"
     "that moved each way and the conflicts found. --exchange-timeout=SECONDS: an exchange\n"
     "still running after this long (default 3600; 0: no limit) is stopped, its waits on the\n"
     "network and at a busy remote replica counted; raise it for a first exchange of a large\n"
     "replica over a slow link.",
     RunSync, kWaitsForLocks | kLimitsTime, 2},
    {"rescan", "rescan DB PEER [TABLE]",
     "Recovers from writes the engine cannot see (SQLite's incremental blob I/O, a REPLACE\n"
     "removing rows through a UNIQUE index on an expression, a program that dropped the\n"
     "triggers): compares DB's replicated tables (or TABLE only) with PEER's, records as DB's\n"
     "changes the rows that differ where both hold the same version, and synchronizes DB with\n"
     "PEER. A row PEER changed since they last met keeps PEER's change, so its unexchanged\n"
     "edits are never overturned; DB's row there is kept as the conflict's loser. Run it on\n"
     "the replica that was written. DB must be on this machine; PEER may be an ssh:// name.",
     RunRescan, kWaitsForLocks | kOperandOptional, 3},
    {"compact", "compact DB",
     "Lets DB drop the version record of every row that all replicas it knows of hold, as\n"
     "replicas made by this version do from the start. Run it on a replica made by an older\n"
     "version once every replica of the set has exchanged at least once with this version.",
     RunCompact, kWaitsForLocks | kHereOnly, 1},
};

}  // namespace

// Hands out a view of the static table above, valid for the whole run.
std::span<const Command> ReplicaCommands() { return kCommands; }

}  // namespace quorvel::replica_tool
