// The exchange between two replica files on this machine, attached to one connection.
#pragma once

#include <string>

#include "platform/Status.h"
#include "replication/Replica.h"

namespace quorvel::replication {

// Exchange (Replica.h) where both replicas are files of this machine.
Status ExchangeFiles(const std::string& source, const std::string& target,
                     const ExchangeOptions& options, ExchangeStats* stats);

}  // namespace quorvel::replication
