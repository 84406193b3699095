// serve: the far side of an exchange with a replica on another machine.
#include "replication/Replica.h"
#include "replication/tool/Commands.h"

namespace quorvel::replica_tool {

namespace {

using namespace quorvel::replication;

// Standard output carries the protocol's frames only: anything else printed by mistake goes to
// standard error instead.
int RunServe(const Invocation& call) {
    quorvel::Status st = ServeStandardStreams(call.operands[0]);
    if (!st) {
        PrintFailure(st.message());
        return 1;
    }
    return 0;
}

const Command kCommands[] = {
    {"serve", "serve DB",
     "The far side of sync, clone, status and conflicts with a replica named\n"
     "ssh://[user@]host[:port]/path: the near side runs it over ssh and speaks the replica\n"
     "protocol with it on standard input and output. Not for people to run; diagnostics go to\n"
     "standard error.",
     RunServe, kWaitsForLocks, 1},
};

}  // namespace

std::span<const Command> RemoteCommands() { return kCommands; }

}  // namespace quorvel::replica_tool
