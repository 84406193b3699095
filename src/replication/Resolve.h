// Settling kept conflicts by hand, and forgetting replicas that will never exchange again.
//
// A conflict record is named by a short id derived from what it records (the table, the key and
// the losing version), so the record has the same id in both files that keep it. Resolving it
// (restoring the lost version, or dismissing it) marks it resolved; the mark travels with the next
// exchange between the files that keep the record, one way only: resolved wins.
//
// Forgetting a replica removes it from what this replica knows others hold, so it no longer holds
// back the collection of tombstones and clock rows. The forgetting is recorded and travels with
// exchanges; every replica that has heard of it refuses that replica's exchanges, since its old
// rows would come back where their tombstones are gone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Status.h"
#include "replication/Store.h"

namespace quorvel::replication {

// How a command that names a conflict or a replica failed, beyond a plain failure.
enum class ResolveFailure {
    kNone,
    kUnknownId,        // no record or replica of that id (or an id prefix matching several)
    kAlreadyResolved,  // the record was resolved already, or the replica forgotten already
};

// The id of a conflict record: 12 hex digits of a digest of its identity. A loser without a
// known version (its clock row was gone) is told apart by its row as well.
std::string ConflictId(const std::string& table, std::string_view pk, int64_t loserOrigin,
                       int64_t loserVer, std::string_view loserRow, bool loserDeleted);

struct ResolveReport {
    std::string id;        // the full id of the record resolved
    std::string table;     // what was restored
    std::string key;       // as SQL literals
    bool deleted = false;  // the restored version was a deletion
    int64_t count = 0;     // records resolved (--dismiss-all)
    ResolveFailure failure = ResolveFailure::kNone;
};

// Brings the losing version of conflict id (or an unambiguous prefix of it, 4 digits at least)
// back as a new local change of its table, written through the table so that the tracking
// triggers record it, and marks the record restored. Fails, changing nothing, when a constraint
// refuses the row.
Status RestoreConflict(const std::string& path, const std::string& id, ResolveReport* report);
// Marks conflict id resolved without changing any row.
Status DismissConflict(const std::string& path, const std::string& id, ResolveReport* report);
// Marks every unresolved conflict resolved; report->count says how many.
Status DismissAllConflicts(const std::string& path, ResolveReport* report);

struct ForgetReport {
    std::string replica;
    ResolveFailure failure = ResolveFailure::kNone;
};

// Forgets the replica whose id (16 hex digits, as status shows it) is replicaId.
Status ForgetReplica(const std::string& path, const std::string& replicaId, ForgetReport* report);

// The columns "resolved time, resolved_by, resolution" of schema's conflicts table, for a SELECT,
// or three NULLs in a file made before records could be resolved.
std::string ResolutionColumns(const sql::Connection& db, const std::string& schema);
// Adds the columns, index and table that resolving and forgetting need to a file made before.
Status EnsureResolutionColumns(sql::Connection& db, const std::string& schema);

// The exchange's part. Each takes the two sides of one exchange and, where it writes, calls
// commit(side) after writing that side's file (a commit point of a WAL-mode exchange).
using CommitFn = std::function<Status(const Side&)>;

// Refuses the exchange when either replica has forgotten the other.
Status RefuseForgotten(const sql::Connection& db, const Side& a, const Side& b);
// Whether both files already agree on forgotten replicas and on resolutions (cheap: small tables
// and two index lookups per file, no scan of the conflicts).
Status PeopleInStep(const sql::Connection& db, const Side& a, const Side& b, bool* inStep);
// Before the rounds: each file learns the replicas the other forgot, and stops counting them.
Status CarryForgotten(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit);
// After the conflict records are in both files: resolution marks go where the record is unresolved.
Status CarryResolutions(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit);

}  // namespace quorvel::replication
