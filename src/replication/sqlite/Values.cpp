/*
 * Moves SQLite values between the database, memory, bytes and readable SQL text without losing
 * their storage class. Value::From copies a value out of SQLite and BindValue puts it back into a
 * statement; EncodeRow and DecodeRow are exact counterparts, so a change to one needs the same
 * change in the other. Literal renders a value as SQL, and Shown chooses between that and a size
 * with a SHA-256 digest. The functions share no mutable state, and the type field decides which of
 * i, d and s counts.
 */
#include "replication/sqlite/Values.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace quorvel::replication {

Value Value::From(sqlite3_value* v) {
    Value out;
    out.type = sqlite3_value_type(v);
    switch (out.type) {
        case SQLITE_INTEGER:
            out.i = sqlite3_value_int64(v);
            break;
        case SQLITE_FLOAT:
            out.d = sqlite3_value_double(v);
            break;
        case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_value_text(v);
            // The pointer is fetched before the length, since sqlite3_value_text may convert the
            // text to UTF-8 and the length must describe the converted bytes.
            out.s.assign(reinterpret_cast<const char*>(p), sqlite3_value_bytes(v));
            break;
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_value_blob(v);
            int n = sqlite3_value_bytes(v);
            // SQLite returns a null pointer for a zero-length blob; s then stays empty and the
            // type still says blob.
            if (p) out.s.assign(static_cast<const char*>(p), n);
            break;
        }
        default:
            out.type = SQLITE_NULL;
    }
    return out;
}

bool Value::operator==(const Value& o) const {
    if (type != o.type) return false;
    switch (type) {
        case SQLITE_INTEGER:
            return i == o.i;
        case SQLITE_FLOAT:
            // Compares bits, not numbers: 0.0 and -0.0 differ, and a NaN equals another with the
            // same bits. This matches what EncodeRow preserves.
            return std::memcmp(&d, &o.d, sizeof d) == 0;
        case SQLITE_TEXT:
        case SQLITE_BLOB:
            return s == o.s;
        default:
            return true;
    }
}

void BindValue(sqlite3_stmt* stmt, int index, const Value& v) {
    switch (v.type) {
        case SQLITE_INTEGER:
            sqlite3_bind_int64(stmt, index, v.i);
            break;
        case SQLITE_FLOAT:
            sqlite3_bind_double(stmt, index, v.d);
            break;
        case SQLITE_TEXT:
            sqlite3_bind_text64(stmt, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case SQLITE_BLOB:
            // An empty std::string still has a non-null data(), so an empty blob is bound as a
            // zero-length blob and not as NULL.
            sqlite3_bind_blob64(stmt, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
            break;
        default:
            sqlite3_bind_null(stmt, index);
    }
}

namespace {

void PutU64(std::string* out, uint64_t x) {
    // Writes the highest byte first, whatever the machine's byte order: 258 becomes six zero
    // bytes, then 1 and 2.
    for (int k = 7; k >= 0; --k) out->push_back(static_cast<char>((x >> (8 * k)) & 0xff));
}

bool GetU64(std::string_view in, size_t* pos, uint64_t* x) {
    // Requires *pos <= in.size(), or the unsigned subtraction would wrap. On failure neither *pos
    // nor *x changes.
    if (in.size() - *pos < 8) return false;
    *x = 0;
    for (int k = 0; k < 8; ++k) *x = (*x << 8) | static_cast<unsigned char>(in[(*pos)++]);
    return true;
}

}  // namespace

std::string EncodeRow(const Row& row) {
    std::string out;
    for (const Value& v : row) {
        // Each value is its type byte, then 8 bytes for a number, or an 8-byte length and the
        // content for text and blobs. Integer 1 takes 9 bytes, text "ab" takes 1 + 8 + 2 = 11, and
        // NULL takes just its type byte. No count is stored: a row ends where its bytes end.
        out.push_back(static_cast<char>(v.type));
        switch (v.type) {
            case SQLITE_INTEGER:
                PutU64(&out, static_cast<uint64_t>(v.i));
                break;
            case SQLITE_FLOAT: {
                uint64_t bits;
                std::memcpy(&bits, &v.d, sizeof bits);
                PutU64(&out, bits);
                break;
            }
            case SQLITE_TEXT:
            case SQLITE_BLOB:
                PutU64(&out, v.s.size());
                out += v.s;
                break;
            default:
                break;
        }
    }
    return out;
}

bool DecodeRow(std::string_view bytes, Row* row) {
    // Values decoded before a malformed one remain in *row, so its content means nothing when the
    // result is false. Empty input is a valid row of no values.
    row->clear();
    size_t pos = 0;
    while (pos < bytes.size()) {
        Value v;
        v.type = static_cast<unsigned char>(bytes[pos++]);
        uint64_t x = 0;
        switch (v.type) {
            case SQLITE_INTEGER:
                if (!GetU64(bytes, &pos, &x)) return false;
                v.i = static_cast<int64_t>(x);
                break;
            case SQLITE_FLOAT:
                if (!GetU64(bytes, &pos, &x)) return false;
                std::memcpy(&v.d, &x, sizeof x);
                break;
            case SQLITE_TEXT:
            case SQLITE_BLOB:
                // Comparing x with the bytes left, rather than testing pos + x, keeps a huge
                // length from overflowing the sum. The check also comes before the string is
                // allocated.
                if (!GetU64(bytes, &pos, &x) || bytes.size() - pos < x) return false;
                v.s = std::string(bytes.substr(pos, x));
                pos += x;
                break;
            case SQLITE_NULL:
                break;
            default:
                return false;
        }
        row->push_back(std::move(v));
    }
    return true;
}

std::string Literal(const Value& v) {
    switch (v.type) {
        case SQLITE_INTEGER:
            return std::to_string(v.i);
        case SQLITE_FLOAT: {
            // SQL has no word for infinity; 1e999 is beyond the range of a double and reads back
            // as infinity.
            if (std::isinf(v.d)) return v.d > 0 ? "1e999" : "-1e999";
            char buf[40];
            // 17 significant digits are enough for any finite double to read back as the same
            // number.
            std::snprintf(buf, sizeof buf, "%.17g", v.d);
            std::string s = buf;
            // A bare "1" would read back as an integer, so it becomes "1.0". Text such as "0.5" or
            // "1e+20" already reads as a real; the "n" leaves a NaN's text without a suffix.
            if (s.find_first_of(".en") == std::string::npos) s += ".0";
            return s;
        }
        case SQLITE_TEXT: {
            // Runs of plain characters in quotes, runs of control characters as one char() call.
            auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
            std::string s;
            size_t i = 0;
            // Each pass emits one run, and the body runs at least once so that empty text gives
            // ''. For a, CR, LF, b the passes give 'a', char(13,10) and 'b', joined by ||.
            do {
                if (!s.empty()) s += "||";
                if (i < v.s.size() && control(static_cast<unsigned char>(v.s[i]))) {
                    s += "char(";
                    for (bool first = true;
                         i < v.s.size() && control(static_cast<unsigned char>(v.s[i]));
                         ++i, first = false)
                        s +=
                            (first ? "" : ",") + std::to_string(static_cast<unsigned char>(v.s[i]));
                    s += ")";
                    // In a do-while loop this goes to the condition at the bottom, so the loop
                    // ends if the control run was the last thing in the text.
                    continue;
                }
                s += "'";
                // Bytes of 0x80 and above are not control characters here, so multi-byte UTF-8
                // sequences stay whole inside the quotes.
                for (; i < v.s.size() && !control(static_cast<unsigned char>(v.s[i])); ++i) {
                    if (v.s[i] == '\'') s += '\'';
                    s += v.s[i];
                }
                s += "'";
            } while (i < v.s.size());
            return s;
        }
        case SQLITE_BLOB: {
            static const char* hex = "0123456789ABCDEF";
            std::string s = "X'";
            for (unsigned char c : v.s) {
                s += hex[c >> 4];
                s += hex[c & 15];
            }
            return s + "'";
        }
        default:
            return "NULL";
    }
}

namespace {

// n must be from 1 to 31, since shifting a 32-bit value by 32 is undefined.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

std::string Sha256Hex(std::string_view data) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Folds one 64-byte block into h. Blocks must be passed in input order, as each starts from
    // the state the last one left; the sums rely on uint32_t wrapping modulo 2^32.
    auto block = [&](const unsigned char* p) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 |
                   uint32_t{p[4 * i + 2]} << 8 | uint32_t{p[4 * i + 3]};
        // Extends the 16 words read from the block to 64, each built from earlier ones, so the
        // order matters.
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 =
                hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    size_t whole = data.size() / 64 * 64;
    for (size_t off = 0; off < whole; off += 64) block(bytes + off);
    unsigned char tail[128] = {};
    size_t rest = data.size() - whole;
    std::memcpy(tail, bytes + whole, rest);
    tail[rest] = 0x80;
    // The padding needs 9 bytes: the 0x80 marker and an 8-byte length. A rest of 55 fits one block
    // (55 + 9 = 64), while 56 needs two. A rest of 0 still gets a block of padding.
    size_t tailLen = rest + 9 <= 64 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    // Stores the length in bits, big-endian, in the last 8 bytes; for 3 bytes of data the final
    // byte is 24 and the other seven are 0.
    for (int i = 0; i < 8; ++i) tail[tailLen - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t off = 0; off < tailLen; off += 64) block(tail + off);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Takes four bits at a time from the top of each word, so leading zeros are kept and the
    // result is always 64 characters.
    for (uint32_t x : h)
        for (int shift = 28; shift >= 0; shift -= 4) out += hex[(x >> shift) & 15];
    return out;
}

std::string Shown(const Value& v, bool full) {
    // The limit counts bytes, not characters, and is inclusive: 1024 bytes are still written out,
    // 1025 give the digest. Numbers and NULL are always shown as literals.
    if (full || (v.type != SQLITE_TEXT && v.type != SQLITE_BLOB) || v.s.size() <= kLargeValueBytes)
        return Literal(v);
    return std::string(v.type == SQLITE_TEXT ? "<text of " : "<blob of ") +
           std::to_string(v.s.size()) + " bytes, sha256 " + Sha256Hex(v.s) + ">";
}

}  // namespace quorvel::replication
