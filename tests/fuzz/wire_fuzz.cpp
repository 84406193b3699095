// Fuzzes the reading side of the frame format with arbitrary bytes: as a payload, each reader
// either fails or stays inside the bytes, and a row it reads encodes back to a row that reads the
// same; as a stream on a channel, frames come out until a clear failure, never a crash or a wait.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "replication/remote/link/Channel.h"
#include "replication/remote/link/Wire.h"

using namespace quorvel::replication;

namespace {

void ReadPayload(std::string_view bytes) {
    PayloadReader reader(bytes);
    for (size_t step = 0; !reader.AtEnd(); ++step) {
        bool ok = false;
        switch (step % 6) {
            case 0: {
                uint64_t v;
                ok = reader.Varint(&v);
                break;
            }
            case 1: {
                int64_t v;
                ok = reader.Int(&v);
                break;
            }
            case 2: {
                double v;
                ok = reader.Double(&v);
                break;
            }
            case 3: {
                std::string v;
                ok = reader.Bytes(&v);
                if (ok && v.size() > bytes.size()) std::abort();
                break;
            }
            case 4: {
                Value v;
                ok = reader.Value(&v);
                if (ok && (v.type < 1 || v.type > 5)) std::abort();
                break;
            }
            default: {
                Row row;
                ok = reader.Row(&row, 64);
                if (!ok) break;
                if (row.size() > 64) std::abort();
                PayloadWriter writer;
                writer.Row(row);
                PayloadReader again(writer.data());
                Row back;
                if (!again.Row(&back, 64) || !again.AtEnd() || back.size() != row.size())
                    std::abort();
                for (size_t k = 0; k < row.size(); ++k)
                    if (back[k].type != row[k].type || back[k].s != row[k].s) std::abort();
                break;
            }
        }
        if (!ok) return;
    }
}

void ReadStream(std::string_view bytes) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    if (write(pair[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    close(pair[1]);
    ChannelOptions options;
    options.silence = std::chrono::milliseconds(2000);
    auto channel = MakeFdChannel(pair[0], pair[0], "fuzz", options);
    Frame frame;
    size_t delivered = 0;
    while (channel->Receive(&frame).ok()) {
        delivered += 5 + frame.payload.size();
        if (delivered > bytes.size()) std::abort();
    }
    close(pair[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ReadPayload(bytes);
    ReadStream(bytes);
    return 0;
}
