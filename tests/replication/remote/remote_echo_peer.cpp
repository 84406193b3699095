// A far side for the ssh tests: a channel on its standard input and output, as the replica
// tool's serve command has, that sends every frame back with its type plus one, and closes when
// the near side does. Exits 0 after a clean close; what went wrong goes to standard error.
#include <cstdio>

#include "replication/remote/link/Channel.h"

using namespace quorvel::replication;

int main() {
    ChannelOptions options;
    options.silence = std::chrono::seconds(30);
    auto channel = MakeFdChannel(0, 1, "the near side", options);
    for (;;) {
        Frame frame;
        const quorvel::Status got = channel->Receive(&frame);
        if (!got.ok()) {
            if (got.message() == "the near side closed the connection") break;
            std::fprintf(stderr, "echo peer: %s\n", got.message().c_str());
            return 3;
        }
        ++frame.type;
        if (const quorvel::Status sent = channel->Send(frame); !sent.ok()) {
            std::fprintf(stderr, "echo peer: %s\n", sent.message().c_str());
            return 4;
        }
    }
    if (const quorvel::Status closed = channel->Close(); !closed.ok()) {
        std::fprintf(stderr, "echo peer: %s\n", closed.message().c_str());
        return 5;
    }
    return 0;
}
