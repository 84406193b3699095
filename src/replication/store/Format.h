// The replica file's format: the one place that says what the engine keeps in a replica, which
// format number a file carries, and how a file of an older format is brought up to date.
//
// A replica is the user's SQLite database plus these tables, all named with the prefix
// "_quorvel_" (docs/engine.md maps them):
//   _quorvel_meta       k -> v: format, set, replica (this file's id), clock, compact, tracking
//                       (the version of the tracking triggers), and the
//                       "resolutions:PEER" markers of what two files last knew of each other
//   _quorvel_tables     the tracked tables: id, name, shape (columns and key when tracked)
//   _quorvel_vector     per origin, the highest version this replica holds or has superseded
//   _quorvel_peers      per known replica and origin, the highest version it is known to hold
//                       (origin 0: a replica known to hold nothing yet)
//   _quorvel_collected  per origin, tombstones up to this version were collected
//   _quorvel_conflicts  the kept conflicts: both versions whole, why, when, whom they are still
//                       owed to, and how they were resolved
//   _quorvel_forgotten  replicas forgotten here or by a peer, whose exchanges are refused
// and per tracked table ID (store/Schema.h): _quorvel_cID, the clock rows (key, version,
// origin, deleted, time), and _quorvel_pID, the keys the triggers appended since the last fold.
//
// Format 1 kept a clock row for every key ever seen. Format 2 owes conflict records between
// files and may drop every clock row that all known replicas hold (a missing clock row then
// means "every known replica holds this key's latest version"). Format 3 keeps, beside the
// vector, each origin's history of checkpoints (rows "history:ORIGIN" of _quorvel_meta,
// store/History.h), so that a file restored from an older copy or copied by hand is told from
// the replica it was.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/Status.h"
#include "replication/sqlite/Sqlite.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

// The replica format this version writes; files of a higher one are refused.
inline constexpr int kReplicaFormat = 3;

// The tracking triggers this version makes ("tracking" in _quorvel_meta; files without it have
// those of version 1). Version 2 sees key changes under the key's collation and through the
// rowid, and notes rows a REPLACE may remove with a negative time (see Schema.h), which a fold
// drops while the row stands. The pending rows keep their shape, so a file keeps its format
// number and the upgrade makes the triggers again; an engine of version 1 reading such a file
// takes every note as a change (its time negated), as its own triggers made it do.
inline constexpr int kTrackingTriggers = 2;

// The engine's fixed tables (the per-table clock and pending tables aside).
inline constexpr std::array<const char*, 7> kStoreTables = {
    "_quorvel_meta",      "_quorvel_tables",    "_quorvel_vector",   "_quorvel_peers",
    "_quorvel_collected", "_quorvel_conflicts", "_quorvel_forgotten"};
bool IsStoreTable(const std::string& name);

// Creates the engine's tables, empty, in schema.
Status CreateStoreTables(sql::Connection& db, const std::string& schema);
// Creates the engine's tables in main, for a new replica of set with the given id.
Status CreateStore(sql::Connection& db, const std::string& set, int64_t id);

// The chain of upgrades: brings side's file (its schema of db) to the current format, step by
// step, inside the caller's transaction. *upgraded says whether its format number changed.
// Tables and columns a file of the current format may lack (made before they were added) are
// added too, whatever its number.
Status UpgradeFile(sql::Connection& db, Side& side, bool* upgraded);

// Adds the columns, index and table that resolving and forgetting need to a file made before
// them (one step of the chain, also taken by the commands that resolve and forget).
Status EnsureResolutionColumns(sql::Connection& db, const std::string& schema);

}  // namespace quorvel::replication
