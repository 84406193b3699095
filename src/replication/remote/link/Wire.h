// Frames and their payloads: the byte format two replica processes speak over a channel.
//
// A frame is a 4-byte big-endian length (of what follows), a type byte and the payload. A payload
// is a sequence of fields written by PayloadWriter and read back by PayloadReader in the same
// order; every read checks its bounds, so a truncated or garbled payload reads as a failure,
// never past its end.
//
// Fields: a Varint is unsigned LEB128 (7 bits a byte, low bits first, at most 10 bytes); an Int
// is the Varint of its zigzag form; a Double is the 8 bytes of its IEEE 754 bits, big-endian;
// Bytes are a Varint length and the bytes; a Value is its SQLite type byte (1 to 5) and then an
// Int, a Double, Bytes (text and blob) or nothing (null); a Row is a Varint count and the values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "replication/sqlite/Values.h"

namespace quorvel::replication {

// The largest frame accepted: one row as large as SQLite allows (10^9 bytes), with room for its
// key and bookkeeping. A length above it is refused before anything is allocated for it.
inline constexpr uint32_t kMaxFrameBytes = 1000000000u + (1u << 20);

struct Frame {
    uint8_t type = 0;
    std::string payload;
};

// The bytes of a whole frame as sent. The payload is below kMaxFrameBytes (Channel::Send refuses
// a larger one).
std::string EncodeFrame(const Frame& frame);

// Text that came from a peer (a message, a name, a value) as it may be shown in a terminal or a
// window: control characters (the C0 set, DEL, the C1 set) and bytes that are not UTF-8 become
// '?', so the peer can neither move the cursor, clear the screen, ring the bell nor begin a
// line. Other text, Japanese among it, stays as it is.
std::string Printable(std::string_view text);

class PayloadWriter {
public:
    PayloadWriter& Varint(uint64_t v);
    PayloadWriter& Int(int64_t v);  // zigzag, so small negative numbers stay short
    PayloadWriter& Double(double v);
    PayloadWriter& Bytes(std::string_view s);  // length, then the bytes
    PayloadWriter& Value(const replication::Value& v);
    PayloadWriter& Row(const replication::Row& row);  // count, then each value

    const std::string& data() const { return data_; }
    std::string Take() { return std::move(data_); }

private:
    std::string data_;
};

class PayloadReader {
public:
    explicit PayloadReader(std::string_view data) : data_(data) {}

    // Each returns false, leaving *out unspecified, when the payload ends or is malformed.
    bool Varint(uint64_t* out);
    bool Int(int64_t* out);
    bool Double(double* out);
    bool Bytes(std::string* out);
    bool Value(replication::Value* out);
    // At most maxValues values; a row claiming more is malformed.
    bool Row(replication::Row* out, size_t maxValues);
    bool AtEnd() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace quorvel::replication
