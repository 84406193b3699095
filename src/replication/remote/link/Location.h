// Names of replicas: a local path, or a replica on another machine reached over SSH.
//
// A name beginning with "ssh:" names a remote replica and must have the form
// ssh://[user@]host[:port]/absolute/path or ssh://[user@]host[:port]/~/path (relative to the
// remote home). Anything else is a local path; a local file whose name begins with "ssh:" is
// named "./ssh:...". A host beginning with "-" is refused, since ssh would read it as an option.
#pragma once

#include <string>
#include <string_view>

#include "platform/Status.h"

namespace quorvel::replication {

struct RemoteLocation {
    std::string user;  // empty: ssh's own choice (its configuration, then the local user)
    std::string host;  // as given; an IPv6 address without its brackets
    int port = 0;      // 0: ssh's own choice
    // The path on the remote machine: absolute ("/srv/a.db"), or relative to the remote home
    // ("a.db" for ssh://h/~/a.db).
    std::string path;
};

// Whether name names a remote replica (it begins with "ssh:").
bool IsRemoteName(std::string_view name);

// Parses a remote name; a malformed one gets a one-line message saying what is wrong.
Status ParseRemoteName(std::string_view name, RemoteLocation* location);

// How messages name the replica: "host:/srv/a.db" or "host:~/a.db".
std::string DisplayName(const RemoteLocation& location);

}  // namespace quorvel::replication
