// The near side's way to a remote replica: ssh, then the replica protocol.
#include "replication/remote/Session.h"

namespace quorvel::replication {

Status ExchangeRemote(const std::string& source, const std::string& target,
                      const ExchangeOptions& options, ExchangeStats* stats) {
    const bool sourceRemote = IsRemoteName(source), targetRemote = IsRemoteName(target);
    if (sourceRemote && targetRemote)
        return Status::Error(source + " and " + target +
                             " are both remote; an exchange needs one replica on this machine");
    const std::string& remote = sourceRemote ? source : target;
    const std::string& local = sourceRemote ? target : source;
    RemoteLocation where;
    Status st = ParseRemoteName(remote, &where);
    if (!st) return st;
    ChannelOptions co;
    co.waiting = options.waiting;
    std::unique_ptr<Channel> ch;
    if (!(st = ConnectRemote(where, co, &ch))) return st;
    return ExchangeOverChannel(local, DisplayName(where), *ch, !sourceRemote, options, stats);
}

}  // namespace quorvel::replication
