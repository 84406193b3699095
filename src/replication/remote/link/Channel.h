// A channel carries frames between this process and a replica process elsewhere: the replica
// tool's "serve" command on another machine, reached through ssh, or the near side as "serve"
// sees it on its standard input and output.
//
// Receive waits for the next frame. While it waits it calls the waiting callback now and then
// (so a desktop program keeps painting), and it fails after a stretch of silence, so a peer that
// stops answering never leaves the caller hanging. Failures are one-line messages naming the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/remote/link/Location.h"
#include "replication/remote/link/Wire.h"

namespace quorvel::replication {

struct ChannelOptions {
    // Receive fails when nothing arrives for this long.
    std::chrono::milliseconds silence{60000};
    // Beyond the silence limit, a frame must arrive (or, sent, be taken) at no less than this
    // many bytes a second averaged over its length: a frame of N bytes may take the silence
    // limit plus N / min_rate seconds, so a peer that trickles a byte now and then cannot keep
    // the conversation alive. 0: no such limit.
    uint64_t min_rate = 64 * 1024;
    // The whole conversation, counted from the channel's start and every wait on the network
    // included, fails once it has lasted this long. 0: no such limit.
    std::chrono::milliseconds limit{0};
    // Called about every 50 ms while Send or Receive waits; may be empty.
    std::function<void()> waiting;
};

class Channel {
public:
    virtual ~Channel() = default;

    // Queues a frame; it may sit in a buffer until Flush or the next Receive.
    virtual Status Send(const Frame& frame) = 0;
    virtual Status Flush() = 0;
    // The next frame. Fails on silence, on a frame above kMaxFrameBytes, on a truncated frame,
    // or when the peer went away (with what its process said, for a remote one).
    virtual Status Receive(Frame* frame) = 0;
    // Ends the conversation: closes the sending side and waits (up to the silence limit) for the
    // peer to finish; for a remote peer, reaps its process.
    virtual Status Close() = 0;
};

// Frames over two open file descriptors (not owned): what "serve" uses on 0 and 1. name is how
// failures name the other side. Close ends the sending side while leaving the descriptor
// open: a socket is shut down for writing, any other descriptor is pointed at /dev/null. A
// frame the peer sent before it went away is still received after a Send to it failed.
std::unique_ptr<Channel> MakeFdChannel(int in, int out, std::string name,
                                       const ChannelOptions& options);

// The command line that reaches location: the words of QUORVEL_SSH (split as a shell would) or
// "ssh", then -o BatchMode=yes, -p PORT and -l USER when given, "--", the host, and the remote
// command: QUORVEL_REMOTE_REPLICA or "quorvel-replica", "serve" and the path quoted for the
// remote shell (a path relative to the remote home stays relative: the remote shell starts there).
// Fails when QUORVEL_SSH cannot be split (an unclosed quote) or is empty.
Status RemoteCommandLine(const RemoteLocation& location, std::vector<std::string>* argv);

// Starts RemoteCommandLine(location) joined to this process by a channel. When the process ends
// early, the failure says why in one line naming the host: the tool missing there (exit 127), a
// host that cannot be reached, a host key that is unknown or changed, a login that would need a
// password, or the last line ssh wrote to its standard error.
Status ConnectRemote(const RemoteLocation& location, const ChannelOptions& options,
                     std::unique_ptr<Channel>* channel);

}  // namespace quorvel::replication
