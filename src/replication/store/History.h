// What a replica knows of the history of each origin's versions, so that two files that both
// think they continue one replica's history (a file restored from an older copy and then
// changed, a file copied by hand and used as a replica) are told apart when their versions meet.
//
// An origin marks each batch of versions it makes with a checkpoint: the batch's highest
// version and a running hash of every batch so far, each drawn with fresh randomness, so that two
// files that go on from one state never draw the same hash. Every file keeps, per origin, the
// checkpoints up to its own position (the newest 1024 of them), and takes the newer ones of a peer
// with that peer's versions. When two files meet, the one further on must hold the other's position
// as a checkpoint with the same hash; a position it never passed through, or the same position with
// another hash, is a fork.
//
// A file that re-issued its versions of an origin after a fork keeps the first checkpoint of the
// way it left ("dropped:ORIGIN"), so that it never takes that way up again from a file still on
// it; that file is refused in turn until it re-issues too.
//
// The checkpoints are kept in _quorvel_meta, one row per origin ("history:ORIGIN", text
// "VER:HASH VER:HASH ..." in rising order), which a replica process of an older release that
// is sent them takes into its mirror and ignores. An origin without a row (a file upgraded from
// an older format, or a peer of an older release) is of unknown history: nothing is compared
// for it until its next checkpoint arrives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Status.h"
#include "replication/sqlite/Sqlite.h"

namespace quorvel::replication {

struct Side;
using VersionVector = std::map<int64_t, int64_t>;

// One origin's checkpoints, (version, hash) in rising version order.
using History = std::vector<std::pair<int64_t, uint64_t>>;

// The meta key of origin's history.
std::string HistoryKey(int64_t origin);
std::string EncodeHistory(const History& h);
// False for a malformed text (the origin's history is then taken as unknown).
bool DecodeHistory(const std::string& text, History* h);

// The checkpoint a file upgraded from an older format starts origin's history from at its
// position ver: the same in every file, so that files upgraded at one position agree.
uint64_t BaseHash(int64_t origin, int64_t ver);

// Reads side's histories from its schema of db into side->hist (and hist0).
Status LoadHistories(const sql::Connection& db, Side* side);
// Writes the histories that changed since they were loaded or last saved.
Status SaveHistories(sql::Connection& db, Side* side);

// Marks the versions side made since its last checkpoint (if any) with a new one.
void MarkOwnVersions(Side* side);

// What t knows of o's origins' histories once it takes every version of o it lacks. Call
// before t's vector takes o's.
void LearnHistories(Side& t, const Side& o);

// A fork found between two files.
struct Fork {
    bool found = false;
    int64_t origin = 0;  // whose history forked
    int64_t after = 0;   // the highest version both files agree on (0: none known)
    bool inA = false;    // the file whose versions of origin after `after` are to be re-issued
};

// Compares what a and b know of every origin both hold versions of. The file named for
// re-issuing is the one that carries origin's id if either does, else the one further behind
// (b when both are at the same position).
Fork FindFork(const Side& a, const Side& b);

// The highest version of origin that a and b know of with the same hash (0: none).
int64_t SharedPosition(const Side& a, const Side& b, int64_t origin);

// Whether a file holding `have` lacks versions that a file with `collected` no longer keeps
// records of (tombstones, and in a compacting file every clock row, collected while every replica
// it knew of was further on): a file restored from an older copy, or cloned from a replica that
// was forgotten meanwhile. Such a file is brought up to date by comparing every row with that
// file's (see the exchange's catch-up), not by the versions alone.
bool LacksCollected(const VersionVector& have, const VersionVector& collected);

// The line that refuses an exchange over fork (paths as the user named the files).
std::string ForkMessage(const Fork& fork, const Side& a, const Side& b);

}  // namespace quorvel::replication
