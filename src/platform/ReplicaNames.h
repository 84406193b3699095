// Replica names as the desktop program passes them on.
//
// A name beginning with "ssh:" names a replica on another machine, ssh://[user@]host[:port]/path
// or ssh://[user@]host[:port]/~/path; only the engine reads it, and no file-system call of the
// program may test, complete or normalise it. Anything else is a local path; a local file whose
// name begins with "ssh:" is named "./ssh:...". The engine's rule (replication/remote/Location.h,
// IsRemoteName) is the same.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

inline bool IsRemoteReplicaName(std::string_view name) { return name.substr(0, 4) == "ssh:"; }

// What a file chooser gives back for the text of its name field: the name of a remote replica as
// typed, since no local folder holds it; any other name as the chooser resolved it to a local
// path (resolvedLocalPath). A bare name without a "/" ("ssh:a.db") is a file of the folder shown:
// that is how the field shows a local file whose name begins with "ssh:" when the user picks it,
// and its resolved path, being absolute, stays a local name.
inline std::string TypedChooserResult(std::string_view typed, std::string resolvedLocalPath) {
    const bool remote = IsRemoteReplicaName(typed) && typed.find('/') != std::string_view::npos;
    return remote ? std::string(typed) : std::move(resolvedLocalPath);
}

}  // namespace quorvel
