// Exact SQLite values held in memory, and their byte encoding for the conflicts table.
//
// A Value keeps its storage class (integer 1, real 1.0, text '1' and blob x'31' stay distinct).
// Rows are plain vectors of values; everything is owned by value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_value;
struct sqlite3_stmt;

namespace quorvel::replication {

struct Value {
    int type = 5;  // SQLITE_INTEGER 1, SQLITE_FLOAT 2, SQLITE_TEXT 3, SQLITE_BLOB 4, SQLITE_NULL 5
    int64_t i = 0;
    double d = 0;
    std::string s;  // text or blob bytes

    static Value From(sqlite3_value* v);
    bool operator==(const Value& o) const;
};

using Row = std::vector<Value>;

void BindValue(sqlite3_stmt* stmt, int index, const Value& v);

// Encodes a row as bytes that decode back to the same values and storage classes.
std::string EncodeRow(const Row& row);
bool DecodeRow(std::string_view bytes, Row* row);

// Renders a value as an SQL literal on one line: NULL, 1, 1.0, 'it''s', X'00FF'. Control
// characters other than a tab (a NUL, a line break) leave the quotes as char() calls joined by
// ||, so the text reads back whole and two different texts never read the same:
// 'a'||char(0)||'b', 'line 1'||char(10)||'line 2'.
std::string Literal(const Value& v);

// Text and blobs longer than this are shown by their size and digest unless asked for in full.
inline constexpr size_t kLargeValueBytes = 1024;

// The SHA-256 digest of data, in lower-case hex.
std::string Sha256Hex(std::string_view data);

// Literal(v), or for a large text or blob (unless full) "<blob of N bytes, sha256 HEX>".
std::string Shown(const Value& v, bool full);

}  // namespace quorvel::replication
