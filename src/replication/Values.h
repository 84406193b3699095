// Exact SQLite values held in memory, and their byte encoding for the conflicts table.
//
// A Value keeps its storage class (integer 1, real 1.0, text '1' and blob x'31' stay distinct).
// Rows are plain vectors of values; everything is owned by value.
#pragma once

#include <cstdint>
#include <string>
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
bool DecodeRow(const std::string& bytes, Row* row);

// Renders a value as an SQL literal: NULL, 1, 1.0, 'it''s', X'00FF'.
std::string Literal(const Value& v);

}  // namespace quorvel::replication
