// The replica tool's reports as frames: a replica's status and its conflict records, so that
// status and conflicts of a remote replica print exactly what they print of a local one.
#pragma once

#include "replication/Replica.h"
#include "replication/remote/Transfer.h"

namespace quorvel::replication {

// withResolved adds the count of resolved conflicts, for a near side that asks for it (a
// status request with a payload); older near sides read a status without it.
Frame EncodeStatus(const ReplicaStatus& status, bool withResolved);
bool DecodeStatus(const Frame& frame, ReplicaStatus* status);

Frame EncodeListing(const ConflictListing& how);
bool DecodeListing(const Frame& frame, ConflictListing* how);

Frame EncodeConflict(const ConflictRecord& record);
bool DecodeConflict(const Frame& frame, ConflictRecord* record);

// A kept conflict with its exact values (conflicts --json).
Frame EncodeDetail(const ConflictDetail& detail);
bool DecodeDetail(const Frame& frame, ConflictDetail* detail);

}  // namespace quorvel::replication
