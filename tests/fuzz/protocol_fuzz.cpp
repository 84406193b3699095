// Fuzzes what a peer says of itself in the replica protocol: the two greetings and the error
// frame. Each either fails to read or reads back to something that encodes and reads the same;
// nothing reads past its bytes or takes memory beyond their size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "replication/remote/Protocol.h"

using namespace quorvel;
using namespace quorvel::replication;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    NearHello near;
    if (DecodeNearHello(Frame{kHello, bytes}, &near)) {
        NearHello again;
        Check(DecodeNearHello(EncodeNearHello(near), &again));
        Check(again.name == near.name && again.offered == near.offered);
    }
    uint64_t agreed = 0;
    ProtocolVersions spoken;
    if (DecodeFarHello(Frame{kHello, bytes}, &agreed, &spoken)) {
        Check(!spoken.empty());
        (void)HighestInCommon(spoken, OfferedProtocolVersions());
        (void)VersionsText(spoken);
    }
    Status failure;
    if (DecodeError(Frame{kError, bytes}, &failure)) {
        Check(!failure.ok());
        Status again;
        Check(DecodeError(EncodeError(failure, kProtocolVersion), &again));
        Check(again.message() == failure.message() && again.code() == failure.code());
        Check(DecodeError(EncodeError(failure, kFirstProtocolVersion), &again));
        Check(again.message() == failure.message());
    }
    return 0;
}
