// The public calls that reach a replica by name: the one place that tells a replica of this
// machine (a file, handled by exchange/ and admin/) from one of another machine (ssh://...,
// handled by remote/).
#include "replication/Replica.h"

#include "replication/admin/Admin.h"
#include "replication/exchange/Exchange.h"
#include "replication/remote/Remote.h"
#include "replication/remote/link/Location.h"

namespace quorvel::replication {

// One remote name is enough to take the remote path, whichever side it is on; ExchangeFiles sees
// only two local files. Both helpers take options before stats, the reverse of this signature.
Status Exchange(const std::string& source, const std::string& target, ExchangeStats* stats,
                const ExchangeOptions& options) {
    if (IsRemoteName(source) || IsRemoteName(target))
        return ExchangeRemote(source, target, options, stats);
    return ExchangeFiles(source, target, options, stats);
}

Status Exchange(const std::string& source, const std::string& target, ExchangeStats* stats) {
    return Exchange(source, target, stats, ExchangeOptions{});
}

// Checks peer, marks path, then exchanges. The order matters: marking changes path's file, so a
// peer that fails its check must be found while path is still untouched.
Status Rescan(const std::string& path, const std::string& peer,
              const std::vector<std::string>& tables, ExchangeStats* stats) {
    if (IsRemoteName(path)) {
        std::string host;
        Status st = MachineOf(path, &host);
        // A malformed ssh name reports its own parse error; a valid one supplies the host for the
        // message below.
        if (!st) return st;
        return Status::Error("rescan works on replicas of this machine only; run it on " + host);
    }
    Status st = CheckReplica(peer);
    if (!st) return st;
    if (!(st = MarkFileForRescan(path, tables))) return st;
    // The mark is already stored in path by now, so a failure here does not undo it. For a remote
    // peer only the form of the name was checked before, so an unreachable machine shows up at
    // this step.
    return Exchange(path, peer, stats);
}

// The copy is written beside the new replica under a partial name, removed on any failure, and
// takes the new name only once it is complete and committed.
Status Clone(const std::string& source, const std::string& newPath, std::string* newReplicaId,
             const ProgressCallback& progress) {
    if (IsRemoteName(source) || IsRemoteName(newPath))
        return RemoteClone(source, newPath, newReplicaId, progress);
    return CloneFile(source, newPath, newReplicaId, progress);
}

Status Clone(const std::string& source, const std::string& newPath, std::string* newReplicaId) {
    return Clone(source, newPath, newReplicaId, {});
}

// The remote branch resets the result first, so nothing from the caller's earlier use of the
// struct survives a failed connection.
Status GetStatus(const std::string& path, ReplicaStatus* status) {
    if (IsRemoteName(path)) {
        *status = ReplicaStatus();
        return RemoteStatus(path, status);
    }
    return FileStatus(path, status);
}

// Both counts are zeroed before the names are tested, so a refusal leaves 0 and 0. With two remote
// names the message gives a, the first one tested.
Status CountWaiting(const std::string& a, const std::string& b, int64_t* aToB, int64_t* bToA) {
    *aToB = *bToA = 0;
    for (const std::string* name : {&a, &b})
        if (IsRemoteName(*name))
            return Status::Error(StatusCode::kRefused,
                                 *name +
                                     ": counting what waits works on replicas of this machine "
                                     "only");
    return CountFileWaiting(a, b, aToB, bToA);
}

Status ListConflicts(const std::string& path, const ConflictListing& how,
                     const std::function<Status(const ConflictRecord&)>& each) {
    if (IsRemoteName(path)) return RemoteListConflicts(path, how, each);
    return ListFileConflicts(path, how, each);
}

// Collects through the streaming overload with default options, so resolved records are included.
// The callback never fails, so only the listing itself can end early, and the records collected
// until then stay in the vector.
Status ListConflicts(const std::string& path, std::vector<ConflictRecord>* conflicts) {
    conflicts->clear();
    return ListConflicts(path, ConflictListing{}, [&](const ConflictRecord& c) {
        conflicts->push_back(c);
        return Status::Ok();
    });
}

Status ReadConflictDetails(const std::string& path, std::vector<ConflictDetail>* conflicts,
                           bool includeResolved) {
    if (IsRemoteName(path)) {
        conflicts->clear();
        return RemoteConflictDetails(path, conflicts, includeResolved);
    }
    return ReadFileConflictDetails(path, conflicts, includeResolved);
}

// host is cleared first and set only after a successful parse, so it is empty both for a local
// file and on failure; callers must look at the Status to tell these apart.
Status MachineOf(const std::string& name, std::string* host) {
    host->clear();
    if (!IsRemoteName(name)) return Status::Ok();
    RemoteLocation where;
    Status st = ParseRemoteName(name, &where);
    if (st) *host = where.host;
    return st;
}

// Exposes the same test the calls above branch on, so a caller's view of a name agrees with where
// its call goes.
bool IsOnOtherMachine(const std::string& name) { return IsRemoteName(name); }

Status CheckReplica(const std::string& name) {
    if (IsRemoteName(name)) return CheckRemoteName(name);
    return CheckReplicaFile(name);
}

}  // namespace quorvel::replication
