// One half of an exchange with a replica in another process: this file takes what a mirror of
// the other replica carries.
//
// A mirror is a private temporary database, attached to the exchange's connection as "peer",
// that looks to the exchange like the other replica: its bookkeeping whole (ids, version vector,
// what it knows of its peers, forgotten replicas, the conflict records it owes this file or has
// resolved), and of its tables only the versions this file lacks, with their rows, and the keys
// its users changed since it last recorded its changes. A table whose tracking this file lost
// comes whole, so the repair can compare every row. A round then writes this file from the
// mirror exactly as it would from the other file itself; the other process takes this file's
// changes the same way, and each commits on its own, as the rounds of a WAL-mode exchange do.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/Replica.h"
#include "replication/sqlite/Sqlite.h"
#include "replication/sqlite/Values.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

struct MirrorTake {
    bool idle = false;      // neither file had anything for the other; nothing was written
    int64_t applied = 0;    // versions this file took
    int64_t minted = 0;     // versions this file made while settling (they go back)
    int64_t conflicts = 0;  // conflicts found
    bool owes = false;      // this file owes the other conflict records after the take
    // The keys the take settled by a conflict path (table, key): at the end of the exchange
    // both files must hold the same row there.
    std::vector<std::pair<std::string, Row>> settled;
    std::vector<std::string> upgraded;
};

// The key of the mirror's _quorvel_meta row (value 1) that says every table came whole, as a
// sender sends them to a file that lacks versions it no longer keeps records of.
inline constexpr const char* kMirrorWholeKey = "mirror_whole";

// Fills the mirror: creates the engine's tables in schema "peer" of db and writes into them. It
// is given this file's side with its tables loaded, to build the mirror's tables the same way.
using MirrorFill = std::function<Status(sql::Connection& db, const Side& local)>;

// Takes into the replica at path what the mirror that fill makes carries. peerName names the
// other replica in messages. Refuses, as a local exchange does, replicas of other sets, the same
// replica twice and tables that differ.
Status TakeFromMirror(const std::string& path, const std::string& peerName, const MirrorFill& fill,
                      const ExchangeOptions& options, MirrorTake* result);

}  // namespace quorvel::replication
