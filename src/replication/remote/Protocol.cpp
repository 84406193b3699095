/*
 * Builds and parses the greeting and failure frames, whose layouts depend on the protocol version,
 * and works out the highest version two lists share. A near side's offered list travels in its
 * hello, the far side's answer carries the agreed number, and that number then picks the layout
 * EncodeError writes. The decoders are not told the version: they recognise the first version's
 * layout by the payload ending right after its fields. An encoder writing for version 1 must
 * therefore append nothing, and the version 2 fields must stay behind the old ones.
 */
#include "replication/remote/Protocol.h"

#include <algorithm>

namespace quorvel::replication {

namespace {

// The most versions a greeting may list, and the most pieces a failure may have: far more than
// any program sends, few enough that a hostile peer cannot make either costly.
constexpr uint64_t kMaxVersions = 64;
constexpr uint64_t kMaxPieces = 256;

ProtocolVersions AllVersions() {
    ProtocolVersions v;
    for (uint64_t i = kFirstProtocolVersion; i <= kProtocolVersion; ++i) v.push_back(i);
    return v;
}

// Each thread starts with its own full list, so an override made on one thread is not seen by
// conversations on another.
thread_local ProtocolVersions t_offered = AllVersions();

void WriteVersions(PayloadWriter& w, const ProtocolVersions& versions) {
    w.Varint(versions.size());
    for (uint64_t v : versions) w.Varint(v);
}

bool ReadVersions(PayloadReader& r, ProtocolVersions* versions) {
    uint64_t n = 0;
    // The count is checked before the loop, so a huge one is refused before anything is read for
    // it. An empty list is refused too.
    if (!r.Varint(&n) || n == 0 || n > kMaxVersions) return false;
    versions->clear();
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t v = 0;
        // Zero cannot be a version, because HighestInCommon returns it to mean that nothing
        // matched.
        if (!r.Varint(&v) || v == 0) return false;
        versions->push_back(v);
    }
    // Restores the lowest-first order that ProtocolVersions promises, whatever order the peer
    // sent. Duplicates stay and do no harm to HighestInCommon.
    std::sort(versions->begin(), versions->end());
    return true;
}

}  // namespace

const ProtocolVersions& OfferedProtocolVersions() { return t_offered; }

// before_ is copied before t_offered is replaced. Nested overrides must end in reverse order and
// on the thread that made them, or the destructor puts back the wrong list.
OfferProtocolVersions::OfferProtocolVersions(ProtocolVersions versions) : before_(t_offered) {
    std::sort(versions.begin(), versions.end());
    t_offered = std::move(versions);
}

OfferProtocolVersions::~OfferProtocolVersions() { t_offered = before_; }

uint64_t HighestInCommon(const ProtocolVersions& a, const ProtocolVersions& b) {
    uint64_t best = 0;
    for (uint64_t v : a)
        if (std::find(b.begin(), b.end(), v) != b.end()) best = std::max(best, v);
    return best;
}

std::string VersionsText(const ProtocolVersions& versions) {
    std::string out;
    // The first position is tested before the last, so a lone version, which is both, gets no "
    // and " in front.
    for (size_t i = 0; i < versions.size(); ++i)
        out += (i == 0                     ? ""
                : i + 1 == versions.size() ? " and "
                                           : ", ") +
               std::to_string(versions[i]);
    return out;
}

Frame EncodeNearHello(const NearHello& hello) {
    PayloadWriter w;
    w.Varint(hello.offered.empty() ? kFirstProtocolVersion : hello.offered.front())
        .Bytes(hello.name);
    // A near side of the first version said no more; what follows is for newer far sides.
    if (!hello.offered.empty() && hello.offered.back() > kFirstProtocolVersion) {
        // The list repeats the lowest version already written: offering 1 and 2 gives 1, the name,
        // the count 2, then 1, 2 and the timeout.
        WriteVersions(w, hello.offered);
        // A varint here is unsigned, so a negative timeout, including the -1 for "not said", goes
        // out as 0.
        w.Varint(static_cast<uint64_t>(std::max<int64_t>(0, hello.busy_timeout_ms)));
    }
    return Frame{kHello, w.Take()};
}

bool DecodeNearHello(const Frame& frame, NearHello* hello) {
    PayloadReader r(frame.payload);
    uint64_t first = 0;
    if (frame.type != kHello || !r.Varint(&first) || !r.Bytes(&hello->name)) return false;
    hello->busy_timeout_ms = -1;
    if (r.AtEnd()) {
        hello->offered = {first};
        return true;
    }
    uint64_t busy = 0;
    if (!ReadVersions(r, &hello->offered) || !r.Varint(&busy)) return false;
    // Capped before the cast, so a huge number cannot turn negative and be taken for the -1 that
    // means "not said".
    hello->busy_timeout_ms = static_cast<int64_t>(std::min<uint64_t>(busy, INT32_MAX));
    // Later versions may say more here.
    return true;
}

Frame EncodeFarHello(uint64_t agreed, const ProtocolVersions& spoken) {
    PayloadWriter w;
    w.Varint(agreed);
    if (agreed > kFirstProtocolVersion) WriteVersions(w, spoken);
    return Frame{kHello, w.Take()};
}

bool DecodeFarHello(const Frame& frame, uint64_t* agreed, ProtocolVersions* spoken) {
    PayloadReader r(frame.payload);
    if (!r.Varint(agreed)) return false;
    if (r.AtEnd()) {
        *spoken = {*agreed};
        return true;
    }
    return ReadVersions(r, spoken);
}

// Swallows any run of kWaiting frames and returns the first other frame. The status is tested
// first, since after a failure the frame's type means nothing.
Status NearChannel::Receive(Frame* frame) {
    for (;;) {
        Status st = inner_.Receive(frame);
        if (!st || frame->type != kWaiting) return st;
    }
}

Frame EncodeError(const Status& failure, uint64_t version) {
    PayloadWriter w;
    if (version <= kFirstProtocolVersion) {
        w.Bytes(failure.message());
        return Frame{kError, w.Take()};
    }
    // No text of its own: a reader of the first version never gets this frame.
    w.Bytes("");
    // The enum values themselves are the wire format, so renumbering StatusCode or StatusChanges
    // would change what another program reads.
    w.Varint(static_cast<uint64_t>(failure.code()))
        .Varint(static_cast<uint64_t>(failure.changes()));
    w.Varint(failure.pieces().size());
    for (const Status::Piece& p : failure.pieces()) w.Varint(p.file).Bytes(p.text);
    w.Varint(failure.committedOn().size());
    for (const std::string& f : failure.committedOn()) w.Bytes(f);
    return Frame{kError, w.Take()};
}

bool DecodeError(const Frame& frame, Status* failure) {
    PayloadReader r(frame.payload);
    std::string text;
    if (frame.type != kError || !r.Bytes(&text)) return false;
    if (r.AtEnd()) {
        *failure = Status::Error(StatusCode::kOther, text);
        return true;
    }
    uint64_t code = 0, changes = 0, n = 0;
    // A failure needs at least one piece of text; n is reused below for the committed files, where
    // zero is allowed.
    if (!r.Varint(&code) || !r.Varint(&changes) || !r.Varint(&n) || n == 0 || n > kMaxPieces)
        return false;
    std::vector<Status::Piece> pieces;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t file = 0;
        Status::Piece p;
        if (!r.Varint(&file) || file > 1 || !r.Bytes(&p.text)) return false;
        p.file = file != 0;
        pieces.push_back(std::move(p));
    }
    std::vector<std::string> committed;
    if (!r.Varint(&n) || n > kMaxPieces) return false;
    for (uint64_t i = 0; i < n; ++i) {
        std::string f;
        if (!r.Bytes(&f)) return false;
        committed.push_back(std::move(f));
    }
    // Unlike the near greeting, extra bytes make this frame malformed, so adding a field takes a
    // new version. The bound on changes keeps the later cast within the enum and relies on
    // kCommittedOn being its highest value. Only after this check is *failure written.
    if (!r.AtEnd() || changes > static_cast<uint64_t>(StatusChanges::kCommittedOn)) return false;
    // A code this program does not know yet is a failure all the same.
    const StatusCode known = code == 0 || code > static_cast<uint64_t>(StatusCode::kUnknownId)
                                 ? StatusCode::kOther
                                 : static_cast<StatusCode>(code);
    *failure = Status::Error(known, std::move(pieces))
                   .WithChanges(static_cast<StatusChanges>(changes), std::move(committed));
    return true;
}

}  // namespace quorvel::replication
