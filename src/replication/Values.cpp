/*
 * Carries SQLite values through C++ without losing their storage class. Value::From reads one from
 * SQLite and BindValue hands it back; EncodeRow and DecodeRow turn a whole row into bytes and
 * back, and Literal writes a value as SQL text. The type field holds SQLite's own type code and
 * decides which of i, d and s counts, so the functions here switch on it first.
 */
#include "replication/Values.h"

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
            // The text call comes before the byte count because it may convert the value to UTF-8,
            // which changes its length.
            const unsigned char* p = sqlite3_value_text(v);
            out.s.assign(reinterpret_cast<const char*>(p), sqlite3_value_bytes(v));
            break;
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_value_blob(v);
            int n = sqlite3_value_bytes(v);
            // SQLite returns a null pointer for a zero-length blob; the value stays an empty blob
            // and does not become NULL.
            if (p) out.s.assign(static_cast<const char*>(p), n);
            break;
        }
        default:
            out.type = SQLITE_NULL;
    }
    return out;
}

// Stricter than SQL on type, as integer 1 and real 1.0 differ, but two NULLs are equal here.
bool Value::operator==(const Value& o) const {
    if (type != o.type) return false;
    switch (type) {
        case SQLITE_INTEGER:
            return i == o.i;
        case SQLITE_FLOAT:
            // Comparing bits makes 0.0 and -0.0 different and a NaN equal to itself when the bits
            // match.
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
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be gone before the statement
            // runs.
            sqlite3_bind_text64(stmt, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        case SQLITE_BLOB:
            sqlite3_bind_blob64(stmt, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
            break;
        default:
            sqlite3_bind_null(stmt, index);
    }
}

namespace {

// Most significant byte first, so the encoding is the same on every machine.
void PutU64(std::string* out, uint64_t x) {
    for (int k = 7; k >= 0; --k) out->push_back(static_cast<char>((x >> (8 * k)) & 0xff));
}

// Needs *pos to be no greater than in.size(), or the unsigned subtraction would wrap.
bool GetU64(const std::string& in, size_t* pos, uint64_t* x) {
    if (in.size() - *pos < 8) return false;
    *x = 0;
    for (int k = 0; k < 8; ++k) *x = (*x << 8) | static_cast<unsigned char>(in[(*pos)++]);
    return true;
}

}  // namespace

// Each value is a type byte, then 8 bytes for a number, or an 8-byte length and the content for
// text and blobs. The row (1, 'ab', NULL) takes 9 + 11 + 1 = 21 bytes. An empty row gives an empty
// string.
std::string EncodeRow(const Row& row) {
    std::string out;
    for (const Value& v : row) {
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

// Returns false on a cut-off value or an unknown type byte; *row then holds the values read before
// it.
bool DecodeRow(const std::string& bytes, Row* row) {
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
                // Compares the length with the bytes left; adding it to pos could overflow for a
                // huge x and let it pass.
                if (!GetU64(bytes, &pos, &x) || bytes.size() - pos < x) return false;
                v.s = bytes.substr(pos, x);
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
            // SQL has no word for infinity, but 1e999 is too large for a double and SQLite reads
            // it as infinity.
            if (std::isinf(v.d)) return v.d > 0 ? "1e999" : "-1e999";
            char buf[40];
            // 17 significant digits are enough to get the same double back.
            std::snprintf(buf, sizeof buf, "%.17g", v.d);
            std::string s = buf;
            // Keeps a whole number real: 2.0 prints as "2" and becomes "2.0", while 1e+20 is left
            // alone because of its e.
            if (s.find_first_of(".en") == std::string::npos) s += ".0";
            return s;
        }
        case SQLITE_TEXT: {
            std::string s = "'";
            for (char c : v.s) {
                // A quote inside the text is doubled, so it's becomes 'it''s'.
                if (c == '\'') s += '\'';
                s += c;
            }
            return s + "'";
        }
        case SQLITE_BLOB: {
            static const char* hex = "0123456789ABCDEF";
            std::string s = "X'";
            // Unsigned, so that bytes from 0x80 up do not give a negative index: 0xAF gives 10 and
            // 15, written AF.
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

}  // namespace quorvel::replication
