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

#include <functional>
#include <string>

#include "platform/Status.h"
#include "replication/Replica.h"
#include "replication/remote/link/Channel.h"

namespace quorvel::replication {

// Serves the replica at path over channel until the near side says goodbye or goes away.
Status Serve(const std::string& path, Channel& channel);

// An exchange between the local replica at local and the replica the channel reaches, named
// remoteName in messages. localIsSource says which of the two the caller named first, for the
// statistics.
Status ExchangeOverChannel(const std::string& local, const std::string& remoteName,
                           Channel& channel, bool localIsSource, const ExchangeOptions& options,
                           ExchangeStats* stats);

// message with each whole mention of path (the far side's own name for its file) replaced by
// name (the near side's); a mention is whole between a blank or "(" and a blank, ":", ";", ",",
// ")" or the end. Only for a near side of the first protocol version, which reads a failure's
// words alone; from the second on, the file names of a failure travel as data.
std::string Renamed(const std::string& message, const std::string& path, const std::string& name);

// The near side's steps of the conversation.
// Says hello to the far side (name is how it is to name its replica), offering the protocol
// versions this thread speaks, and waits for its answer: the version the pair speaks.
Status Greet(Channel& ch, const std::string& name);
// The next frame, which must be of type; an error frame instead becomes its message.
Status Expect(Channel& ch, uint8_t type, Frame* f);
// The failure an error frame carries, or a complaint about a frame out of turn.
Status Expect(const Frame& f);
Status Malformed(const std::string& name);
// A failed send usually means the far side gave up first: its reason, when it sent one.
Status SendFailed(Channel& ch, const Status& sent);

}  // namespace quorvel::replication
