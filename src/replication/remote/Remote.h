// The calls of Replica.h where a replica is named ssh://...: the near side's way to it (ssh,
// then the replica protocol), and the far side's end on standard streams.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/Replica.h"

namespace quorvel::replication {

Status ExchangeRemote(const std::string& source, const std::string& target,
                      const ExchangeOptions& options, ExchangeStats* stats);
Status RemoteClone(const std::string& source, const std::string& newPath, std::string* newId,
                   const ProgressCallback& progress);
Status RemoteStatus(const std::string& name, ReplicaStatus* status);
Status RemoteConflictDetails(const std::string& name, std::vector<ConflictDetail>* details,
                             bool includeResolved);
Status RemoteListConflicts(const std::string& name, const ConflictListing& how,
                           const std::function<Status(const ConflictRecord&)>& each);
// Checks the form of an ssh:// name without connecting.
Status CheckRemoteName(const std::string& name);

}  // namespace quorvel::replication
