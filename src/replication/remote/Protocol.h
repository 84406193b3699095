// The versions of the replica protocol, how two processes agree on one, and how a failure
// travels between them.
//
// Each side announces the versions it speaks; the pair speaks the highest both know, and a pair
// with none in common is refused with one line naming both. The near side's greeting starts as
// the first version's did (the lowest version it offers, then how the far side is to name its
// file) and announces the rest after it, where a program that speaks only the first version
// does not look; the far side answers with the version agreed, followed by its own list when
// that is above the first.
//
// Version 1: a failure is an error frame with one line of text, the far side's own file already
// called by the near side's name for it.
// Version 2: the greeting also carries how long to wait for another connection's lock; a
// failure is sent as data: its code, its words with the file names marked, and what it changed
// (nothing, or the files that already committed their part).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/remote/Transfer.h"
#include "replication/remote/link/Channel.h"

namespace quorvel::replication {

inline constexpr uint64_t kFirstProtocolVersion = 1;
// The newest version this program speaks.
inline constexpr uint64_t kProtocolVersion = 2;

// Versions, lowest first.
using ProtocolVersions = std::vector<uint64_t>;

// The versions this thread's conversations offer: every version from the first to the newest,
// unless a test chose others with OfferProtocolVersions.
const ProtocolVersions& OfferedProtocolVersions();

// For tests: while it lives, this thread's conversations offer versions (non-empty, lowest
// first) instead, so that one process can play an older program.
class OfferProtocolVersions {
public:
    explicit OfferProtocolVersions(ProtocolVersions versions);
    ~OfferProtocolVersions();
    OfferProtocolVersions(const OfferProtocolVersions&) = delete;
    OfferProtocolVersions& operator=(const OfferProtocolVersions&) = delete;

private:
    ProtocolVersions before_;
};

// The highest version in both lists; 0 when they have none in common.
uint64_t HighestInCommon(const ProtocolVersions& a, const ProtocolVersions& b);
// "1", "1 and 2", "1, 2 and 3".
std::string VersionsText(const ProtocolVersions& versions);

struct NearHello {
    std::string name;              // how the far side is to name its file in messages
    ProtocolVersions offered;      // what the near side speaks
    int64_t busy_timeout_ms = -1;  // how long to wait for a lock; -1: not said (version 1)
};
Frame EncodeNearHello(const NearHello& hello);
bool DecodeNearHello(const Frame& frame, NearHello* hello);

// The far side's answer: the version agreed and the versions the far side speaks (only the
// agreed one when the far side is of the first version).
Frame EncodeFarHello(uint64_t agreed, const ProtocolVersions& spoken);
bool DecodeFarHello(const Frame& frame, uint64_t* agreed, ProtocolVersions* spoken);

// A far side waiting for a lock on its file says so this often (from version 2 on), so that a
// busy timeout longer than the near side's silence limit is waited out.
inline constexpr std::chrono::seconds kStillWaitingEvery{5};

// The near side's view of a channel to a far side: every frame but the far side's kWaiting.
class NearChannel : public Channel {
public:
    explicit NearChannel(Channel& inner) : inner_(inner) {}
    Status Send(const Frame& frame) override { return inner_.Send(frame); }
    Status Flush() override { return inner_.Flush(); }
    Status Receive(Frame* frame) override;
    Status Close() override { return inner_.Close(); }

private:
    Channel& inner_;
};

// The error frame that carries failure in version (1: its text, 2: its data).
Frame EncodeError(const Status& failure, uint64_t version);
// The failure an error frame carries, in whichever version it came; false when it is malformed.
bool DecodeError(const Frame& frame, Status* failure);

}  // namespace quorvel::replication
