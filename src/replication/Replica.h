// The replication engine's public API: replicas of a set kept in step by two-way exchanges.
//
// A replica is a plain SQLite file. Every table with a declared PRIMARY KEY is tracked by
// triggers stored in the file; the engine's own objects share the prefix "_quorvel_". Every call
// opens the files it needs, does its work and closes them again; callers own nothing but the
// result structs. Failures come back as a Status with a one-line message; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/sqlite/Values.h"

namespace quorvel::replication {

// The prefix shared by every table, index and trigger the engine creates.
inline constexpr const char* kReservedPrefix = "_quorvel_";

// How long a call waits for another program's lock on a replica before it fails; 5 seconds
// unless set. Applies to calls started afterwards, in every thread.
void SetBusyTimeout(std::chrono::milliseconds wait);
std::chrono::milliseconds BusyTimeout();

// Asks every call in progress, in every thread, to stop at once with nothing changed: an
// exchange rolls both files back, closes them and fails as one past its time limit does. A
// program that ends on a signal makes this request from its handler (it is safe there) and ends
// when the call returns, so no hot journal is left behind. The request is never withdrawn.
void RequestInterrupt() noexcept;

// How far a long call has come: done of total units ("rows", or "bytes" for a file copy) in the
// named phase. Totals are estimates made before the work; done never passes total.
struct Progress {
    std::string phase;
    int64_t done = 0;
    int64_t total = 0;
    std::string unit = "rows";
};
// Called now and then (at most about ten times a second) on the calling thread.
using ProgressCallback = std::function<void(const Progress&)>;

struct TableReport {
    std::string name;
    bool replicated = false;
    // Why a table is not replicated, or a warning about one that is (empty when neither).
    std::string note;
};

struct InitReport {
    bool created_set = false;  // false when the file already was a replica
    std::string set_id;
    std::string replica_id;
    std::vector<TableReport> tables;
    std::vector<std::string> newly_tracked;    // tables that began to be tracked by this call
    std::vector<std::string> changed_columns;  // tracked tables whose columns or keys changed
    // Of those, the tables that only gained columns: their version history was kept.
    std::vector<std::string> columns_added;
    std::vector<std::string> dropped;  // tracked tables that no longer exist
};

// Makes the SQLite database at path (created empty when missing) the first replica of a new
// set, or, when it already is a replica, starts tracking tables added since.
Status Init(const std::string& path, InitReport* report);
Status Init(const std::string& path, InitReport* report, const ProgressCallback& progress);

// Makes newPath a new replica of source's set: a consistent copy with its own id. Never
// overwrites an existing file.
Status Clone(const std::string& source, const std::string& newPath, std::string* newReplicaId);
Status Clone(const std::string& source, const std::string& newPath, std::string* newReplicaId,
             const ProgressCallback& progress);

struct ExchangeStats {
    int64_t rows_to_target = 0;  // row versions applied to the target
    int64_t rows_to_source = 0;  // row versions applied to the source
    int64_t conflicts = 0;       // conflicts found (each kept in both files)
    int rounds = 0;              // passes made (more when constraint conflicts sent rows back)
    std::vector<std::string> upgraded;  // files this exchange upgraded to the current format
};

struct ExchangeOptions {
    // An exchange still running after this long is stopped (0: no limit). Nothing in a replica
    // can make the engine's own work run long, so only a damaged or hostile file reaches it.
    int time_limit_seconds = 3600;
    // The fewest versions of one origin that a table takes in a few set-based statements instead
    // of row by row; both ways give the same result (tests lower it to run the set-based path).
    int64_t set_based_from = 200;
    // Called after each commit of an exchange that commits file by file (WAL mode), with the
    // file just committed; tests use it to act between the commits.
    std::function<void(const std::string& path)> after_commit;
    // Told how the exchange comes along (see Progress).
    ProgressCallback progress;
    // Called at least every 50 ms while an exchange waits, for a remote replica on the network
    // or for another connection's lock on a replica (up to the busy timeout), on the calling
    // thread (a desktop program paints its windows there).
    std::function<void()> waiting;
};

// One two-way exchange between the replicas at source and target. Afterwards their replicated
// tables are identical; a version that lost a conflict is kept in both conflicts tables.
Status Exchange(const std::string& source, const std::string& target, ExchangeStats* stats);
Status Exchange(const std::string& source, const std::string& target, ExchangeStats* stats,
                const ExchangeOptions& options);

// Recovers from writes no trigger sees (SQLite's incremental blob I/O, a REPLACE removing rows
// through a UNIQUE index on an expression, a client that dropped the triggers): compares the
// replicated tables of path (every one, or those named) with peer's and records as path's own
// changes the rows that differ where both files hold the same version of the key, then runs
// one exchange of the two, as Exchange does. A row peer changed since the two last met keeps
// peer's change, so peer's unexchanged changes are never overturned; path's row there is kept
// as the conflict's loser. path is a replica of
// this machine; peer may be on another. If the exchange fails, the comparison is made at the
// next exchange of path instead.
Status Rescan(const std::string& path, const std::string& peer,
              const std::vector<std::string>& tables, ExchangeStats* stats);

// Replicas made by the first replica format keep a clock row for every key they ever saw; once
// every replica of the set has exchanged with this version (so that each is registered with its
// peers), EnableCompaction lets path drop the rows every replica it knows of holds, which makes
// exchanges cheaper. New replicas compact from the start.
Status EnableCompaction(const std::string& path);

struct PeerLag {
    std::string replica_id;
    int64_t missing = 0;  // this replica's row changes the peer is not known to hold
};

struct TableCount {
    std::string name;
    int64_t rows = 0;
};

struct ReplicaStatus {
    std::string set_id;
    std::string replica_id;
    std::string journal_mode;
    std::vector<TableCount> tables;
    std::vector<PeerLag> peers;
    int64_t unexchanged_local_changes = 0;  // row changes not yet taken into the change log
    int64_t conflicts = 0;                  // kept conflicts not yet resolved
    // Kept conflicts resolved (restored or dismissed); -1 when a far side of an older version
    // did not tell (its conflicts then counted every kept one).
    int64_t resolved_conflicts = 0;
};

Status GetStatus(const std::string& path, ReplicaStatus* status);

// How many changes each of two replicas of this machine holds that the other lacks, as an
// exchange between them would carry them (their users' changes not yet recorded included, each
// row once). Reads each file as of its own moment and writes neither. A replica named
// ssh://... is refused (its status says what it knows its peers lack).
Status CountWaiting(const std::string& a, const std::string& b, int64_t* aToB, int64_t* bToA);

struct ConflictRecord {
    std::string id;  // stable and the same in every file that keeps the record (ConflictId)
    std::string table;
    std::string key;  // the primary key, rendered as SQL literals
    // Each side's row rendered as column=value pairs, or "(deleted)".
    std::string winner;
    std::string loser;
    std::string winner_replica;
    std::string loser_replica;
    std::string winner_time;  // UTC, ISO 8601
    std::string loser_time;
    std::string detected_time;
    std::string reason;  // "concurrent change" or the constraint that refused the change
    // "restored" or "dismissed" once resolved, by which replica and when; empty before.
    std::string resolution;
    std::string resolved_by;
    std::string resolved_time;
};

struct ConflictListing {
    // Whether text and blobs over 1 KiB are rendered whole; otherwise each is shown as
    // "<blob of N bytes, sha256 HEX>".
    bool full_values = false;
    // Whether records already resolved are listed too.
    bool include_resolved = true;
};

// Hands the kept conflicts to each one at a time, oldest first, holding only one in memory; a
// failure each returns ends the listing and is returned.
Status ListConflicts(const std::string& path, const ConflictListing& how,
                     const std::function<Status(const ConflictRecord&)>& each);

// All kept conflicts at once, large values shown by size and digest.
Status ListConflicts(const std::string& path, std::vector<ConflictRecord>* conflicts);

// ---- Looking into replicas
// Read-only looks into replicas for scripts: the kept conflicts with their exact values, and a
// comparison of the replicated tables of two replicas.
//
// Both open the files read-only and never write them, not even the engine's bookkeeping (a hot
// journal a crash left is played back first, as any writing open does). Values
// keep their storage class (replication/Values.h). Failures come back as a Status with a
// one-line message, as everywhere in the engine.

// One side of a kept conflict.
struct ConflictVersion {
    bool deleted = false;
    Row row;              // the column values, in the order of ConflictDetail::columns
    std::string replica;  // the replica that wrote it, as status shows ids
    std::string time;     // when it was written, ISO 8601 UTC; empty when unknown
};

struct ConflictDetail {
    std::string id;  // the record's id, the same in every file that keeps it (ConflictId)
    std::string table;
    std::vector<std::string> columns;
    Row key;  // the primary key's values in key order
    ConflictVersion winner;
    ConflictVersion loser;
    std::string reason;    // "concurrent change" or the constraint that refused the change
    std::string detected;  // ISO 8601 UTC; empty when unknown
    bool readable = true;  // false when a stored row could not be decoded
    // "restored" or "dismissed" once resolved, by which replica and when; empty before.
    std::string resolution;
    std::string resolved_by;
    std::string resolved_time;
};

// The kept conflicts of the replica at path, oldest first.
Status ReadConflictDetails(const std::string& path, std::vector<ConflictDetail>* conflicts,
                           bool includeResolved = true);

// How one table compares between replicas A and B.
struct TableComparison {
    enum class Kind {
        kCompared,      // replicated in both with the same columns and keys
        kOnlyInA,       // replicated in A only
        kOnlyInB,       // replicated in B only
        kShapeDiffers,  // replicated in both, with different columns or keys
    };
    std::string name;
    Kind kind = Kind::kCompared;
    int64_t rows_a = 0;  // rows with a key (rows whose key is NULL are not replicated)
    int64_t rows_b = 0;
    int64_t only_a = 0;     // keys in A and not in B
    int64_t only_b = 0;     // keys in B and not in A
    int64_t different = 0;  // keys in both whose rows differ in a value or its storage class
    // Up to kSampleKeys keys of each of the three kinds, in key order.
    std::vector<Row> sample_only_a, sample_only_b, sample_different;

    bool identical() const {
        return kind == Kind::kCompared && only_a == 0 && only_b == 0 && different == 0;
    }
};

struct ReplicaComparison {
    std::string set_a, set_b;
    std::string replica_a, replica_b;
    std::vector<TableComparison> tables;  // by name

    bool identical() const {
        for (const TableComparison& t : tables)
            if (!t.identical()) return false;
        return true;
    }
};

inline constexpr int kSampleKeys = 3;

// Compares the replicated tables of the replicas at a and b, reading each as of one moment.
Status CompareReplicas(const std::string& a, const std::string& b, ReplicaComparison* result);

// ---- Settling conflicts by hand, forgetting replicas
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

// How a command that names a conflict or a replica failed, beyond a plain failure.
enum class ResolveFailure {
    kNone,
    kUnknownId,        // no record or replica of that id (or an id prefix matching several)
    kAlreadyResolved,  // the record was resolved already, or the replica forgotten already
};

struct ResolveReport {
    std::string id;        // the full id of the record resolved
    std::string table;     // what was restored
    std::string key;       // as SQL literals
    bool deleted = false;  // the restored version was a deletion
    int64_t count = 0;     // records resolved (--dismiss-all)
    // The id of the new, unresolved record a restore made of the row it replaced; empty when it
    // replaced none (the key had no row, or the row already held the restored version).
    std::string kept_id;
    ResolveFailure failure = ResolveFailure::kNone;
};

// Brings the losing version of conflict id (or an unambiguous prefix of it, 4 digits at least)
// back as a new local change of its table, written through the table so that the tracking
// triggers record it, and marks the record restored. The row it replaces is kept as a new
// unresolved conflict record (report->kept_id), owed to the replica that wrote that row (the
// other replica of the record, when this one wrote it) and copied there at their next exchange.
// Fails,
// changing nothing, when a constraint refuses the row.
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

// Re-issuing versions whose history forked.
//
// A file restored from an older copy and then changed, or copied by hand and used as a replica,
// makes versions under numbers that another file already holds for other changes; the exchange
// that finds this refuses and names the replica and the last version both files agree on.
// Re-issuing gives every version of that replica after that point which this file holds new
// numbers, as changes of this file, so that they travel and meet the other file's as any
// concurrent changes do (a loser is kept as a conflict). The file that carries that replica's
// id itself takes a new id first. Pending changes are recorded before.
struct ReissueReport {
    std::string origin;                              // the replica whose versions were re-issued
    std::string replica;                             // the file's id afterwards
    bool new_id = false;                             // the file took a new id
    int64_t versions = 0;                            // versions re-issued
    ResolveFailure failure = ResolveFailure::kNone;  // kUnknownId: no such replica's versions
};
Status ReissueVersions(const std::string& path, const std::string& replicaId,
                       const std::string& after, ReissueReport* report);

// ---- Names
// Whether name names a replica of another machine (ssh://...); every other name is a file here.
bool IsOnOtherMachine(const std::string& name);
// The machine that name is on: empty for this machine, the host of an ssh:// name, or a
// failure for a name that begins with "ssh:" without being a valid ssh:// name.
Status MachineOf(const std::string& name, std::string* host);
// Checks, without changing it, that name can be exchanged with: a writable replica file of this
// machine, or a well-formed ssh:// name (the exchange connects and reports what it finds).
Status CheckReplica(const std::string& name);

// ---- The far side
// Serves the replica at path to a near side on standard input and output, until it says goodbye
// or goes away (quorvel-replica serve). Standard output carries frames only: it is moved aside
// first, and anything else written to it goes to standard error.
Status ServeStandardStreams(const std::string& path);

}  // namespace quorvel::replication
