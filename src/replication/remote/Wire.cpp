/*
 * Turns typed values into the byte payload of a frame and back, and puts the length and type in
 * front of a finished frame. Writer calls append to one buffer and can be chained. Reader calls
 * advance a shared position, so a payload must be read in the order it was written. A read returns
 * false on short or malformed input and may by then have moved the position or filled part of its
 * output.
 */
#include "replication/remote/Wire.h"

#include <cstring>

namespace quorvel::replication {

std::string EncodeFrame(const Frame& frame) {
    // The length counts the type byte too: a payload of 3 bytes gives 00 00 00 04, the type, then
    // the payload.
    const uint32_t n = static_cast<uint32_t>(frame.payload.size() + 1);
    std::string out;
    out.reserve(n + 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    out.push_back(static_cast<char>(frame.type));
    out += frame.payload;
    return out;
}

// Seven bits per byte, lowest first, the high bit marking that more follow: 300 becomes AC 02.
PayloadWriter& PayloadWriter::Varint(uint64_t v) {
    while (v >= 0x80) {
        data_.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    data_.push_back(static_cast<char>(v));
    return *this;
}

PayloadWriter& PayloadWriter::Int(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    // Folds the sign into the lowest bit so small negatives stay short: 0, -1, 1, -2 become 0, 1,
    // 2, 3.
    return Varint((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
}

PayloadWriter& PayloadWriter::Double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8) data_.push_back(static_cast<char>(bits >> shift));
    return *this;
}

PayloadWriter& PayloadWriter::Bytes(std::string_view s) {
    Varint(s.size());
    data_.append(s);
    return *this;
}

PayloadWriter& PayloadWriter::Value(const replication::Value& v) {
    data_.push_back(static_cast<char>(v.type));
    switch (v.type) {
        case 1:
            return Int(v.i);
        case 2:
            return Double(v.d);
        case 3:
        case 4:
            return Bytes(v.s);
        default:
            return *this;
    }
}

PayloadWriter& PayloadWriter::Row(const replication::Row& row) {
    Varint(row.size());
    for (const replication::Value& v : row) Value(v);
    return *this;
}

bool PayloadReader::Varint(uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos_ >= data_.size()) return false;
        const uint8_t b = static_cast<uint8_t>(data_[pos_++]);
        // The tenth byte has room for bit 63 alone; more would overflow, and a continuation bit
        // would run past 64 bits.
        if (shift == 63 && b > 1) return false;
        v |= uint64_t{b & 0x7fu} << shift;
        if (!(b & 0x80)) {
            *out = v;
            return true;
        }
    }
    return false;
}

bool PayloadReader::Int(int64_t* out) {
    uint64_t u;
    if (!Varint(&u)) return false;
    *out = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
}

bool PayloadReader::Double(double* out) {
    if (data_.size() - pos_ < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(data_[pos_++]);
    std::memcpy(out, &bits, sizeof bits);
    return true;
}

bool PayloadReader::Bytes(std::string* out) {
    uint64_t n;
    // Comparing with what remains, rather than adding n to the position, cannot wrap around on a
    // huge n.
    if (!Varint(&n) || n > data_.size() - pos_) return false;
    out->assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
}

bool PayloadReader::Value(replication::Value* out) {
    if (pos_ >= data_.size()) return false;
    *out = replication::Value{};
    out->type = static_cast<uint8_t>(data_[pos_++]);
    switch (out->type) {
        case 1:
            return Int(&out->i);
        case 2:
            return Double(&out->d);
        case 3:
        case 4:
            return Bytes(&out->s);
        case 5:
            return true;
        default:
            return false;
    }
}

bool PayloadReader::Row(replication::Row* out, size_t maxValues) {
    uint64_t n;
    // Checked before the resize, so a forged count cannot demand a huge allocation.
    if (!Varint(&n) || n > maxValues) return false;
    out->clear();
    out->resize(n);
    for (auto& v : *out)
        if (!Value(&v)) return false;
    return true;
}

}  // namespace quorvel::replication
