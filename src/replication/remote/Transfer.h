// What one replica sends another in an exchange between two processes, and the mirror the
// receiver builds from it (see replication/Mirror.h).
//
// The sender first records its users' changes as versions, then, in one read, sends blocks: a
// block frame names what follows (one of the engine's own tables, or a replicated table's
// changes, whole rows, clock rows or pending keys) with its columns, row frames follow, and an
// end frame closes the lot. The receiver checks every block and row against what it knows
// before anything reaches the mirror: tables and columns must be the ones both files replicate,
// versions must be ones the sender announced and the receiver asked for, values must fit.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "platform/Status.h"
#include "replication/exchange/Mirror.h"
#include "replication/remote/link/Wire.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

// Frame types of the replica protocol.
enum FrameType : uint8_t {
    kHello = 1,       // protocol versions, how messages name the file (see Protocol.h)
    kError = 2,       // a failure; ends the conversation (see Protocol.h)
    kBye = 3,         // the near side is done
    kPull = 4,        // send me what I lack (an ExportRequest)
    kPush = 5,        // take what follows (an export), then say what you did (kTook)
    kBlock = 6,       // kind, table name, columns: what the row frames after it hold
    kRow = 7,         // one row of the current block
    kEnd = 8,         // the export is complete: the highest conflict record owed to the receiver
    kTook = 9,        // the receiver committed a take: a MirrorTake and its vector
    kPaid = 10,       // the near side committed what a pull brought: clear the debts it paid
    kOk = 11,         // a request done, nothing to say
    kStatus = 12,     // request: the replica's status; reply: the status
    kConflicts = 13,  // request: list conflicts; reply: one record each, then kEnd
    kCloneOut = 14,   // request: clone this replica and send the copy
    kCloneIn = 15,    // request: receive a new replica at the path
    kChunk = 16,      // a piece of a file being sent
    kDetails = 17,    // request: the kept conflicts with exact values; reply: one each, kEnd
    kVerify = 18,     // the rows at the keys an exchange settled: one each, then kEnd
    kWaiting = 19,    // (version 2) the far side still waits for a lock on its file; skipped
};

using FrameSend = std::function<Status(Frame&&)>;
using FrameReceive = std::function<Status(Frame*)>;

struct ExportRequest {
    int64_t for_replica = 0;
    VersionVector have;           // what the receiver holds: only versions above it are sent
    std::set<std::string> whole;  // tables sent whole (the receiver's tracking must be repaired)
};

Frame EncodeRequest(uint8_t type, const ExportRequest& request);
Status DecodeRequest(const Frame& frame, ExportRequest* request);

// Records the changes of the replica at path, then sends what request asks for. *maxOwed is the
// highest conflict record sent that path owes the receiver (0 for none).
Status ExportReplica(const std::string& path, const ExportRequest& request, const FrameSend& send,
                     int64_t* maxOwed);

// Clears path's debts to replica up to record maxOwed, once the receiver has committed them.
// Whether the replica at path holds a resolved conflict record, whose mark the other file of an
// exchange may take.
Status HoldsResolutions(const std::string& path, bool* yes);
Status ClearDebts(const std::string& path, int64_t replica, int64_t maxOwed);

// Fills a mirror (schema "peer" of db) from the frames receive returns, up to the end frame,
// checking each against local and request. peerName names the sender in messages. *maxOwed is
// what the end frame says.
Status FillMirror(sql::Connection& db, const Side& local, const ExportRequest& request,
                  const std::string& peerName, const FrameReceive& receive, int64_t* maxOwed);

// The check that ends an exchange between processes: at every key either side settled by a
// conflict path, both files hold the same row, storage class and bytes alike. Keys a user has
// written since (waiting in the pending tables) are left out; the next exchange carries them.
struct SettledRow {
    std::string table;
    Row key;
    bool present = false;
    Row row;
};
using SettledKeys = std::vector<std::pair<std::string, Row>>;
// Sends the rows of path at keys (those a user has not written since): a frame with their
// count, then one frame each, read in one moment of path and never all held at once.
Status SendSettledRows(const std::string& path, const SettledKeys& keys, const FrameSend& send);
// Takes the count frame first and the row frames after it from receive, comparing them with
// path as they come (a few at a time, so memory holds a batch, never the whole reply); fails,
// naming both files, unless path holds the rows as they are. malformed is the failure for a
// frame that does not read as a settled row.
Status CompareSettledRows(const std::string& path, const std::string& peerName, const Frame& first,
                          const FrameReceive& receive, const std::string& malformed);
Frame EncodeSettledRow(const SettledRow& row);
bool DecodeSettledRow(const Frame& frame, SettledRow* row);

// Reads what an export request of path would ask of a peer: this file's id and vector, and the
// tables whose tracking it lost (the peer sends them whole).
Status ReadRequest(const std::string& path, ExportRequest* request);

}  // namespace quorvel::replication
