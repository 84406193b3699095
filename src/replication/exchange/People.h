// The exchange's part in settling conflicts and forgetting replicas: what each file learns of
// the other's forgotten replicas and resolved records. Each takes the two sides of one exchange
// and, where it writes, calls commit(side) after writing that side's file (a commit point of a
// WAL-mode exchange).
#pragma once

#include <functional>

#include "platform/Status.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

using CommitFn = std::function<Status(const Side&)>;

// Refuses the exchange when either replica has forgotten the other.
Status RefuseForgotten(const sql::Connection& db, const Side& a, const Side& b);
// Whether both files already agree on forgotten replicas and on resolutions (cheap: small tables
// and two index lookups per file, no scan of the conflicts).
Status PeopleInStep(const sql::Connection& db, const Side& a, const Side& b, bool* inStep);
// Before the rounds: each file learns the replicas the other forgot, and stops counting them.
Status CarryForgotten(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit);
// When a file has forgotten the other (and refuses it): it still takes the replicas the other
// forgot, since forgetting only lets go, so that a forgetting made by a replica forgotten before
// it spread reaches the set all the same. b is written only when writeB.
Status TakeFromForgotten(sql::Connection& db, const Side& a, const Side& b, bool writeB,
                         const CommitFn& commit);
// After the conflict records are in both files: resolution marks go where the record is unresolved.
Status CarryResolutions(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit);

}  // namespace quorvel::replication
