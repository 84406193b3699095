// A new replica travelling between machines as a file: made by a clone on the side that has the
// source, sent in pieces, and published on the other side the way a local clone publishes its
// copy.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/posix/PosixFile.h"
#include "replication/Replica.h"
#include "replication/remote/link/Channel.h"

namespace quorvel::replication {

// Clones source into a private folder and opens the copy for reading. The copy's name and the
// folder are gone before this returns, so a process killed while sending leaves nothing behind.
Status CloneForSending(const std::string& source, const ProgressCallback& progress,
                       posix::FileDescriptor* copy, std::string* newId);

// Sends what is left of fd in pieces, then the end of the file.
Status SendPieces(Channel& ch, int fd);

// A copy arriving for path: written to path.quorvel-partial (never over what a killed clone left
// there), made durable, checked to be a sound replica (its structure too), and only then given
// path's name, which must still be free. Whatever goes wrong, a signal that ends the process
// among it, the partial files are removed.
class ArrivingReplica {
public:
    explicit ArrivingReplica(std::string path);
    // mode: the source's permission bits, given to the copy within the umask (0600 when the
    // other side does not tell them).
    Status Begin(mode_t mode = kUntoldMode);
    // Gives the copy the source's permission bits once the other side has told them.
    Status SetMode(mode_t mode);
    static constexpr mode_t kUntoldMode = 0600;
    // The pieces up to the end of the file; an error frame instead becomes its message.
    Status Receive(Channel& ch);
    // from names where the copy came from in messages (may be empty).
    Status Publish(const std::string& from);

private:
    std::string path_, partial_;
    posix::FileDescriptor out_;
    // A process ended by SIGTERM or SIGHUP (sshd's, when the connection drops) while the copy
    // arrives takes the partial files with it (declared first, so it outlives remove_).
    std::optional<posix::RemoveOnSignal> removeOnSignal_;
    std::optional<posix::RemoveOnExit> remove_;
};

}  // namespace quorvel::replication
