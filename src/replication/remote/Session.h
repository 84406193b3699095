// The two ends of a conversation between replica processes: the far side ("serve", which owns
// one replica) and the near side, which asks it to exchange, clone or report.
//
// An exchange alternates two steps, each writing one file and committing on its own, as the
// rounds of a WAL-mode exchange do: a pull (the far side sends what the near file lacks, the near
// file takes it from a mirror) and a push (the other way round). Conflict records one file owes
// the other travel with the step towards it; the debt is cleared only once the receiver has
// committed them, so a connection that drops at any moment leaves each file consistent, and the
// next exchange completes the work without losing or repeating anything.
#pragma once

#include <string>

#include "platform/Status.h"
#include "replication/Replica.h"
#include "replication/remote/Channel.h"

namespace quorvel::replication {

// Serves the replica at path over channel until the near side says goodbye or goes away.
Status Serve(const std::string& path, Channel& channel);

// An exchange between the local replica at local and the replica the channel reaches, named
// remoteName in messages. localIsSource says which of the two the caller named first, for the
// statistics.
Status ExchangeOverChannel(const std::string& local, const std::string& remoteName,
                           Channel& channel, bool localIsSource, const ExchangeOptions& options,
                           ExchangeStats* stats);

// Exchange for a pair of which one names a remote replica.
Status ExchangeRemote(const std::string& source, const std::string& target,
                      const ExchangeOptions& options, ExchangeStats* stats);

}  // namespace quorvel::replication
