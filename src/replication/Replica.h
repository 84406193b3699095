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

namespace quorvel::replication {

// The prefix shared by every table, index and trigger the engine creates.
inline constexpr const char* kReservedPrefix = "_quorvel_";

// How long a call waits for another program's lock on a replica before it fails; 5 seconds
// unless set. Applies to calls started afterwards, in every thread.
void SetBusyTimeout(std::chrono::milliseconds wait);
std::chrono::milliseconds BusyTimeout();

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
    // Called about every 50 ms while an exchange with a remote replica waits on the network, on
    // the calling thread (a desktop program paints its windows there).
    std::function<void()> waiting;
};

// One two-way exchange between the replicas at source and target. Afterwards their replicated
// tables are identical; a version that lost a conflict is kept in both conflicts tables.
Status Exchange(const std::string& source, const std::string& target, ExchangeStats* stats);
Status Exchange(const std::string& source, const std::string& target, ExchangeStats* stats,
                const ExchangeOptions& options);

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
    int64_t conflicts = 0;
};

Status GetStatus(const std::string& path, ReplicaStatus* status);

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

}  // namespace quorvel::replication
