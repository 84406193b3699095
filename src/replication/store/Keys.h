// One way to tell whether two keys of a tracked table are the same key: under the collation of
// each key column's primary-key index (BINARY, NOCASE or RTRIM), as SQLite itself matches them.
// A key column may declare another collation than its key (k TEXT COLLATE NOCASE, PRIMARY
// KEY(k COLLATE BINARY)); only the key's own counts.
#pragma once

#include <string>

#include "replication/sqlite/Values.h"
#include "replication/store/Schema.h"

namespace quorvel::replication {

// Whether values a and b of key column k of def are the same key value.
bool SameKeyValue(const TableDef& def, size_t k, const Value& a, const Value& b);
// Whether rows a and b (key values in key order) name the same key of def.
bool SameKey(const TableDef& def, const Row& a, const Row& b);

// The SQL condition: the key columns of the row at alias x equal those at alias y (each alias
// with its dot, "u."), under the key's collations.
std::string SameKeySql(const TableDef& def, const std::string& x, const std::string& y);
// The SQL condition: the key of the row at alias x is not the key of the row at alias y
// (NULLs taken as values), under the key's collations; for triggers comparing OLD and NEW.
std::string KeyChangedSql(const TableDef& def, const std::string& x, const std::string& y);

}  // namespace quorvel::replication
