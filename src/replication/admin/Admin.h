// The calls of Replica.h on replica files of this machine; Replica.cpp sends names of other
// machines to remote/ instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/Replica.h"

namespace quorvel::replication {

Status CloneFile(const std::string& source, const std::string& newPath, std::string* newReplicaId,
                 const ProgressCallback& progress);
Status FileStatus(const std::string& path, ReplicaStatus* status);
// CountWaiting for two files of this machine.
Status CountFileWaiting(const std::string& a, const std::string& b, int64_t* aToB, int64_t* bToA);
Status ListFileConflicts(const std::string& path, const ConflictListing& how,
                         const std::function<Status(const ConflictRecord&)>& each);
Status ReadFileConflictDetails(const std::string& path, std::vector<ConflictDetail>* conflicts,
                               bool includeResolved);
// Marks tables of the replica at path (every replicated one when tables is empty) for the
// comparison a rescan makes at the next exchange (MarkForComparison).
Status MarkFileForRescan(const std::string& path, const std::vector<std::string>& tables);
// Checks that path names a writable replica of this machine, opening and closing it.
Status CheckReplicaFile(const std::string& path);

}  // namespace quorvel::replication
