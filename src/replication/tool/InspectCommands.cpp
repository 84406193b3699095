// status and conflicts: what a replica holds, as lines or as one JSON document; conflicts also
// resolves them (PeopleCommands.cpp).
#include <cstdio>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"
#include "replication/tool/Json.h"

namespace quorvel::replica_tool {

namespace {

using namespace quorvel::replication;

// The document is built whole in memory only after GetStatus has succeeded, so a failure leaves
// standard output empty rather than holding the start of a document.
int RunStatusJson(const std::string& path) {
    ReplicaStatus status;
    quorvel::Status st = GetStatus(path, &status);
    if (!st) return Failed(st);
    std::fputs(StatusJson(path, status).c_str(), stdout);
    return 0;
}

// operands[0] is read without a bounds check, so the caller must have supplied DB. The JSON branch
// leaves before anything is read or printed here; the text form reads the status itself.
int RunStatus(const Invocation& call) {
    const std::string& path = call.operands[0];
    if (call.json) return RunStatusJson(path);
    ReplicaStatus s;
    quorvel::Status st = GetStatus(path, &s);
    if (!st) return Failed(st);
    std::printf("replica set: %s\n", s.set_id.c_str());
    std::printf("replica: %s\n", s.replica_id.c_str());
    std::printf("journal mode: %s\n", s.journal_mode.c_str());
    for (const TableCount& t : s.tables)
        std::printf("table %s: %lld rows\n", t.name.c_str(), static_cast<long long>(t.rows));
    for (const PeerLag& p : s.peers)
        std::printf("peer %s lacks %lld of this replica's changes\n", p.replica_id.c_str(),
                    static_cast<long long>(p.missing));
    // A negative count means that there is no number of resolved conflicts to show, and StatusJson
    // writes null for it. With 2 conflicts, -1 gives "conflicts kept: 2", while 0 gives "conflicts
    // kept: 2 unresolved, 0 resolved".
    if (s.resolved_conflicts < 0)
        std::printf("conflicts kept: %lld\n", static_cast<long long>(s.conflicts));
    else
        std::printf("conflicts kept: %lld unresolved, %lld resolved\n",
                    static_cast<long long>(s.conflicts),
                    static_cast<long long>(s.resolved_conflicts));
    return 0;
}

// There is no parameter for --full: that option only shapes the text listing, and the JSON form
// carries the values with their storage classes either way.
int RunConflictsJson(const std::string& path, bool all) {
    std::vector<ConflictDetail> conflicts;
    quorvel::Status st = ReadConflictDetails(path, &conflicts, all);
    if (!st) return Failed(st);
    std::fputs(ConflictsJson(path, conflicts).c_str(), stdout);
    return 0;
}

int RunConflicts(const Invocation& call) {
    // An action takes precedence over listing: --all, --json and --full are not looked at once one
    // is set, and RunResolve takes path and id from the same call.
    if (!call.action.empty()) return RunResolve(call);
    const std::string& path = call.operands[0];
    if (call.json) return RunConflictsJson(path, call.all);
    ConflictListing how;
    how.full_values = call.full;
    how.include_resolved = call.all;
    int64_t shown = 0;
    // Each conflict is printed as ListConflicts hands it over, so nothing is collected here and
    // lines may already be out when an error comes back. The lambda captures shown by reference,
    // which is sound because it is used only during this call.
    quorvel::Status st = ListConflicts(path, how, [&](const ConflictRecord& c) {
        std::string resolved;
        // An empty resolution marks an unresolved conflict; its line then ends right after the
        // reason, because resolved stays empty.
        if (!c.resolution.empty())
            resolved =
                "; resolved: " + c.resolution + " by " + c.resolved_by + " at " + c.resolved_time;
        std::printf("%s %s key (%s): won [%s] by %s at %s; lost [%s] by %s at %s; %s%s\n",
                    c.id.c_str(), c.table.c_str(), c.key.c_str(), c.winner.c_str(),
                    c.winner_replica.c_str(), c.winner_time.c_str(), c.loser.c_str(),
                    c.loser_replica.c_str(), c.loser_time.c_str(), c.reason.c_str(),
                    resolved.c_str());
        ++shown;
        // The stream's error flag stays set once a write has failed, so one check after each line
        // also catches a failure that buffering delayed from an earlier line. The error goes back
        // through ListConflicts as the callback's status.
        return std::ferror(stdout) ? quorvel::Status::Error("cannot write the listing")
                                   : quorvel::Status::Ok();
    });
    if (!st) return Failed(st);
    // This comes after the error check, so an empty listing is never reported for a failed one.
    // The chosen text is itself the format string and must stay free of percent signs.
    if (shown == 0) std::printf(call.all ? "no conflicts\n" : "no unresolved conflicts\n");
    return 0;
}

// Each entry ties a name, usage and help text to its handler, flags and operand count. The
// handlers index operands without checking, so a count must not fall below what its handler reads.
// The conflicts entry covers both listing and resolving, since RunConflicts branches between them.
const Command kCommands[] = {
    {"status", "status [--json] DB",
     "Shows the replica set, the replica's id, the replicated tables with row counts, how many\n"
     "of this replica's changes each known replica lacks, and the number of kept conflicts\n"
     "not yet resolved, with the resolved ones beside it.\n"
     "--json prints one JSON document instead (described in quorvel-replica(1)).",
     RunStatus, kTakesJson | kWaitsForLocks, 1},
    {"conflicts",
     "conflicts [--all] [--json] [--full] DB | DB --restore ID | DB --dismiss ID | DB "
     "--dismiss-all",
     "Lists the unresolved conflicts (all of them with --all), one a line: the conflict's id,\n"
     "table, key, the winning and the losing version, and where and when each was written.\n"
     "Text and blobs over 1 KiB are shown by their size and SHA-256 digest; --full shows them\n"
     "whole. --json prints one JSON document instead, with every value and its storage class\n"
     "(described in quorvel-replica(1)).\n"
     "--restore ID brings the losing version back as a new change of DB (it wins the next\n"
     "exchanges, as any newer change does) and marks the conflict resolved; the row it\n"
     "replaces is kept as a new unresolved conflict. --dismiss ID marks\n"
     "it resolved without changing a row; --dismiss-all marks every unresolved one resolved.\n"
     "The mark travels to the other replica that keeps the conflict at their next exchange.",
     RunConflicts, kTakesJson | kListsConflicts | kResolves | kWaitsForLocks, 1},
};

}  // namespace

// The span points into a static array, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const Command> InspectCommands() { return kCommands; }

}  // namespace quorvel::replica_tool
