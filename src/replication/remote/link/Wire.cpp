/*
 * Turns frames and SQLite values into bytes and back, and makes foreign text fit for one-line
 * messages. PayloadWriter appends to data_, and PayloadReader walks its data_ with pos_, so fields
 * must be read in the order they were written. Rows are built from values, and values from the
 * integer, double and byte string forms. A read returns false on cut off or malformed input and
 * may already have moved pos_, so reading cannot resume after a failure.
 */
#include "replication/remote/link/Wire.h"

#include <sqlite3.h>

#include <cstring>

namespace quorvel::replication {

namespace {

// A 64-bit number takes at most ten 7-bit groups; the tenth may carry only the top bit.
constexpr int kMaxVarintBytes = 10;

void PutBigEndian64(std::string* out, uint64_t x) {
    for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(x >> shift));
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t k = 0; k < text.size();) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c < 0x80) {
            out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
            ++k;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, each continuation byte checked, and
        // the code point neither overlong, a surrogate, above U+10FFFF nor a C1 control.
        const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        // The lead byte's low bits start the code point and each continuation byte adds six: E2 82
        // AC goes 0x2, 0x82, 0x20AC.
        uint32_t point = length == 4 ? c & 0x07 : length == 3 ? c & 0x0f : c & 0x1f;
        bool sound = length != 0 && k + length <= text.size();
        for (size_t j = 1; sound && j < length; ++j) {
            const auto next = static_cast<unsigned char>(text[k + j]);
            sound = (next & 0xc0) == 0x80;
            point = (point << 6) | (next & 0x3f);
        }
        // Indexed by sequence length: the least code point that needs that many bytes. A smaller
        // one is overlong, as C0 AF is, which would spell the plain "/" (0x2F).
        constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        sound = sound && point >= kLeast[length] && point <= 0x10ffff &&
                !(point >= 0xd800 && point <= 0xdfff);
        if (sound) {
            if (point >= 0x80 && point <= 0x9f)
                out.push_back('?');
            else
                out.append(text.substr(k, length));
            k += length;
        } else {
            out.push_back('?');
            ++k;
        }
    }
    return out;
}

// The length, big-endian, counts the type byte and the payload but not its own four bytes: payload
// "abc" gives 00 00 00 04, the type, then abc. That count must fit in 32 bits.
std::string EncodeFrame(const Frame& frame) {
    const uint32_t length = static_cast<uint32_t>(frame.payload.size() + 1);
    std::string out;
    out.reserve(4 + length);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
    out.push_back(static_cast<char>(frame.type));
    out += frame.payload;
    return out;
}

// Lowest seven bits first, with the high bit set on each byte but the last: 300 becomes AC 02.
PayloadWriter& PayloadWriter::Varint(uint64_t v) {
    while (v >= 0x80) {
        data_.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    data_.push_back(static_cast<char>(v));
    return *this;
}

// Zigzag: the sign moves to the lowest bit so that small negative numbers stay short. -1 becomes
// 1, 1 becomes 2 and -2 becomes 3.
PayloadWriter& PayloadWriter::Int(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    return Varint((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
}

// The bit pattern itself is sent, so -0.0 and NaNs arrive unchanged.
PayloadWriter& PayloadWriter::Double(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutBigEndian64(&data_, bits);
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
        case SQLITE_INTEGER:
            return Int(v.i);
        case SQLITE_FLOAT:
            return Double(v.d);
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return Bytes(v.s);
        // NULL is its type byte alone, with nothing after it.
        default:
            return *this;
    }
}

PayloadWriter& PayloadWriter::Row(const replication::Row& row) {
    Varint(row.size());
    // Inside the class, Value names the method, which is why the type is spelled
    // replication::Value.
    for (const replication::Value& v : row) Value(v);
    return *this;
}

bool PayloadReader::Varint(uint64_t* out) {
    uint64_t v = 0;
    for (int k = 0; k < kMaxVarintBytes; ++k) {
        if (pos_ >= data_.size()) return false;
        const uint8_t byte = static_cast<uint8_t>(data_[pos_++]);
        // The tenth byte lands at bit 63, so it can add one bit and cannot announce another byte.
        if (k == kMaxVarintBytes - 1 && byte > 1) return false;  // more than 64 bits
        v |= static_cast<uint64_t>(byte & 0x7f) << (7 * k);
        if ((byte & 0x80) == 0) {
            *out = v;
            return true;
        }
    }
    return false;
}

// Undoes the zigzag: the low bit becomes a mask of all zeros or all ones, so 3 gives 1 with every
// bit flipped, -2.
bool PayloadReader::Int(int64_t* out) {
    uint64_t u;
    if (!Varint(&u)) return false;
    *out = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
}

bool PayloadReader::Double(double* out) {
    if (data_.size() - pos_ < 8) return false;
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<uint8_t>(data_[pos_++]);
    std::memcpy(out, &bits, sizeof bits);
    return true;
}

bool PayloadReader::Bytes(std::string* out) {
    uint64_t size;
    // Compared with the bytes left, not as pos_ + size, which a huge size could wrap past the
    // check.
    if (!Varint(&size) || size > data_.size() - pos_) return false;
    out->assign(data_.substr(pos_, size));
    pos_ += size;
    return true;
}

bool PayloadReader::Value(replication::Value* out) {
    if (pos_ >= data_.size()) return false;
    *out = replication::Value{};
    // The type comes from the peer's bytes, so one outside SQLite's five fails below.
    out->type = static_cast<uint8_t>(data_[pos_++]);
    switch (out->type) {
        case SQLITE_INTEGER:
            return Int(&out->i);
        case SQLITE_FLOAT:
            return Double(&out->d);
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return Bytes(&out->s);
        case SQLITE_NULL:
            return true;
        default:
            return false;
    }
}

// maxValues bounds the memory a row can claim, since a NULL is one byte here but a whole Value
// once read. If a value fails, out keeps those read before it.
bool PayloadReader::Row(replication::Row* out, size_t maxValues) {
    uint64_t count;
    if (!Varint(&count) || count > maxValues) return false;
    // Every value takes at least its type byte, so a count above the bytes left is malformed;
    // checking it first keeps a garbled count from reserving memory.
    if (count > data_.size() - pos_) return false;
    out->clear();
    out->reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
        replication::Value v;
        if (!Value(&v)) return false;
        out->push_back(std::move(v));
    }
    return true;
}

}  // namespace quorvel::replication
