// The engine's bookkeeping in one replica file, as loaded into memory for one call.
//
// A Side names one open file of a connection ("main" or "peer") and holds what the engine keeps
// there: ids, the Lamport clock, the version vector (per origin, the highest version this
// replica holds or has superseded), what it knows other replicas hold, and its tracked tables.
// Everything is owned by value; the connection is owned by the caller.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/sqlite/Sqlite.h"
#include "replication/store/History.h"
#include "replication/store/Schema.h"

namespace quorvel::replication {

using VersionVector = std::map<int64_t, int64_t>;

inline int64_t At(const VersionVector& v, int64_t origin) {
    auto it = v.find(origin);
    return it == v.end() ? 0 : it->second;
}

// The origin of the row in _quorvel_peers that records a replica known to hold nothing yet (no
// replica has id 0).
inline constexpr int64_t kKnownPeerOrigin = 0;

struct Side {
    std::string schema;  // "main" or "peer"
    std::string path;
    int64_t id = 0;
    std::string set;
    bool wal = false;
    int format = 1;        // the replica format the file was written in
    bool compact = false;  // clock rows every known replica holds are dropped, not only tombstones
    int64_t clock = 0;
    VersionVector vec;
    std::map<int64_t, VersionVector> peers;
    VersionVector collected;  // per origin, tombstones up to here were collected
    std::map<std::string, TableDef> tables;
    std::map<int64_t, History> hist;     // per origin, its checkpoints (store/History.h)
    std::map<int64_t, History> dropped;  // per origin, the first checkpoints of ways re-issued

    // As loaded, so that saving writes only what changed.
    int64_t clock0 = 0;
    VersionVector vec0;
    std::map<int64_t, VersionVector> peers0;
    VersionVector collected0;
    std::map<int64_t, History> hist0, dropped0;
    bool clock_rows_checked = false;  // LoadState checks the clock rows once per Side
};

std::string IdText(int64_t id);
std::string TimeText(double julian);
double NowJulian();
int64_t RandomId();

// "path: message", for errors about one file.
Status FileError(const std::string& path, const std::string& message);
Status FileError(StatusCode code, const std::string& path, const std::string& message);
// Maps an SQLite failure while reading path to a clear message (not a database, damaged, ...).
Status ReadError(const std::string& path, const sql::Connection& db, const Status& st);

// One file of a connection: its schema there ("main", "peer", ...) and the path the user gave.
struct FileRef {
    std::string schema;
    std::string path;
};

// Maps st, the failure of db's last statement, to ReadError's message for the file at fault
// among files: damage is looked for in every file, a full disk by the free space beside each,
// and a lock held by another connection by trying each file's write lock (this ends db's open
// transaction, which a lock failure ends anyway). Otherwise files[likely] is named.
Status FailureIn(sql::Connection& db, const std::vector<FileRef>& files, size_t likely,
                 const Status& st);

// Checks that path names an existing regular file; fills *info.
Status CheckFile(const std::string& path, struct stat* info);

// The engine's settings for every connection to a replica: the busy timeout, and SQLite's
// defensive mode with trusted_schema off, so a file from elsewhere cannot alter the schema
// behind SQLite's back or run risky functions from its triggers and views.
void ConfigureConnection(sql::Connection& db);

// Opens path (literally, never as a URI) as the main database of *db with the engine's
// settings. writable also refuses a file SQLite can only open read-only.
Status OpenReplicaFile(const std::string& path, bool writable, sql::Connection* db);

// Plays back the rollback journal a crash left beside path (a hot journal: path-journal, with
// the write it was undoing cut short), as SQLite does at the first read of a connection that may
// write the file. Read-only connections cannot, and fail as if the file were read-only; the
// engine's read-only looks call this first, so they see the last commit. Without write access
// to the file nothing is done (the read-only open then says what to do).
void PlayBackHotJournal(const std::string& path);

// Fails, naming the leftover, when a -wal or -journal file stands beside path: SQLite would play
// it into a new database made at path. A new replica's name must be free of them as of the file.
Status CheckNoJournalLeftovers(const std::string& path);

// Attaches the existing file at path (literally, never as a URI) to db as schema, with FULL
// sync, and checks that SQLite can read it. Failures name path.
Status AttachReplicaFile(sql::Connection& db, const std::string& path, const std::string& schema);

// Removes super-journals (path-mj...) that SQLite leaves beside the main file of db when a
// multi-file commit is killed before any journal names them; SQLite never reads those again.
// Call while db holds the write lock on its main file: no commit naming that file as main can
// then be under way. One that a journal still names is left for SQLite to play back.
void RemoveStaleSuperJournals(const sql::Connection& db);

Status IsReplica(const sql::Connection& db, const std::string& schema, bool* yes);
// Whether table of schema has the column (files of older formats lack some).
bool HasColumn(const sql::Connection& db, const std::string& schema, const std::string& table,
               const std::string& column);
// The column names of a conflict record, as its cols field keeps them.
std::vector<std::string> SplitColumns(const std::string& names);
// Fails with "path: not a replica (run init or clone first)" unless schema of db is a replica;
// a failure to read it is mapped by ReadError.
Status RequireReplica(const sql::Connection& db, const std::string& schema,
                      const std::string& path);
// OpenReplicaFile, then RequireReplica for main: the way into an existing replica.
Status OpenReplica(const std::string& path, bool writable, sql::Connection* db);
Status JournalMode(const sql::Connection& db, const std::string& schema, std::string* mode);

// Takes back source's record of the replica a clone was making (replicaId as IdText writes
// it), when the copy never came to be.
Status ForgetUnbornReplica(const std::string& source, const std::string& replicaId);

Status LoadIds(const sql::Connection& db, Side* side);
Status LoadState(const sql::Connection& db, Side* side);
Status SaveState(sql::Connection& db, Side* side);
// Reads the tracked tables and checks each still has the shape recorded when it was tracked.
Status LoadTables(const sql::Connection& db, Side* side);
// LoadTables for a side whose tables were loaded before in this connection, when the schema
// was at *schemaVersion (-1: never): while the schema stands, the definitions read then still
// describe the tables, and only the list of tracked tables is read again. *schemaVersion then
// gives the schema this load saw. Call it inside a transaction, as LoadTables.
Status LoadTablesAgain(const sql::Connection& db, Side* side, int64_t* schemaVersion);

// Makes _quorvel_fold_seq(), which FoldTable uses, known to db (ConfigureConnection does it).
void RegisterFoldFunction(sql::Connection& db);
// Lets a fold within an exchange set versions aside (TableDef::Aside) instead of writing clock
// rows that the exchange would collect again before it commits. The exchange allows it for the
// tables in `tables` when it commits both files at once, this side collects every clock row all
// known replicas hold, and neither file knows a third replica: every version set aside then
// reaches the other file in the exchange, and no clock row of it would outlive the commit. A
// table folds aside only while neither file has a clock row for it (no version of the fold can
// meet one of the other file, and none of this file is left older than the fold's) and nothing
// is set aside for it yet.
struct FoldAside {
    const Side* other = nullptr;
    std::set<std::string> tables;             // tables that may fold aside
    std::set<std::string>* folded = nullptr;  // gets the tables that did
};

// Adds to *lost the tracked tables of side missing one of the triggers a tracked table carries
// (a table rebuilt the usual SQLite way -- create a new one, copy, drop the old, rename -- has
// lost them), and those marked for a comparison (MarkForComparison): each needs its rows
// compared with the other file's.
Status LostTracking(const sql::Connection& db, const Side& side, std::set<std::string>* lost);
// Whether def (with its id and name) lacks one of the triggers a tracked table carries in schema.
Status TriggersLost(const sql::Connection& db, const std::string& schema, const TableDef& def,
                    bool* lost);

// Marks table for a comparison of its rows with the other file's at the next exchange, which
// records the rows written where no trigger saw them (rebuilt tables put back by init, writes
// through incremental blob I/O found by a rescan) as this file's changes; see the exchange's
// RepairTracking. The mark ("compare:TABLE" in _quorvel_meta) stays until an exchange made the
// comparison, and LostTracking lists the table meanwhile.
Status MarkForComparison(sql::Connection& db, const std::string& schema, const std::string& table);
Status ClearComparison(sql::Connection& db, const std::string& schema, const std::string& table);

// Turns the keys appended by the triggers into versions of this replica. *minted counts them.
Status Fold(sql::Connection& db, Side* side, int64_t* minted, FoldAside* aside = nullptr);
Status FoldTable(sql::Connection& db, Side* side, const TableDef& def, int64_t* minted,
                 FoldAside* aside = nullptr);

}  // namespace quorvel::replication
