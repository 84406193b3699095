// What the engine knows about a user table, and the tracking objects it keeps for it.
//
// TableDef is read from a live schema (main or an attached one) with the pragma table functions;
// names only ever reach SQL quoted as identifiers. For a tracked table with id N the engine owns
// _quorvel_cN (one clock row per key: version, origin, tombstone flag, time), its index
// _quorvel_cN_v on (origin, ver), _quorvel_pN (keys touched by local writes, appended by the
// triggers _quorvel_tN_*), all in the same file as the table. A pending row's t is the time of
// the write; a negative t notes a row that a write may have removed through a UNIQUE index
// (REPLACE): it stands for a change only if the row is gone when the fold comes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/sqlite/Sqlite.h"
#include "replication/sqlite/Values.h"

namespace quorvel::replication {

struct Column {
    std::string name;
    std::string type;
};

struct UniqueIndex {
    std::vector<std::string> columns;
    std::vector<std::string> collations;
};

struct TableDef {
    int64_t id = 0;  // this file's number for the table's tracking objects
    std::string name;
    bool without_rowid = false;
    bool rowid_alias_key = false;  // INTEGER PRIMARY KEY: SQLite picks keys that can collide
    std::vector<Column> columns;   // stored columns in declaration order
    std::vector<int> key;          // indexes into columns, in key order
    std::vector<std::string> key_collation;
    std::vector<UniqueIndex> unique;   // UNIQUE constraints other than the key
    std::vector<std::string> parents;  // tables this one references by foreign key
    std::string shape;                 // columns and keys, compared between replicas

    std::string Clock(const std::string& schema) const;
    std::string Pending(const std::string& schema) const;
    std::string User(const std::string& schema) const;
    // "k0" COLLATE x = ?first AND ... over the key columns of the user table.
    std::string KeyMatch(const std::string& alias, int first) const;
    std::string ColumnList(const std::string& alias) const;
    // k0 = ?first AND ... over the key columns of the clock and pending tables.
    std::string SlotMatch(int first) const;

    // The SQL the engine runs on the tracking tables of schema:
    // Whether anything waits in the pending table: one row, 0 or 1.
    std::string AnyPendingSql(const std::string& schema) const;
    // Each key waiting in the pending table, once: k0, k1, ...
    std::string PendingKeysSql(const std::string& schema) const;
    // Whether the key bound to ?1, ?2, ... waits in the pending table: a row, or none.
    std::string PendingKeySql(const std::string& schema) const;
    // The versions of origin ?1 above ?2 up to ?3, with the rows they name: ver, origin, del, t,
    // the key (k0, ...), whether the user table holds the key, then every stored column (NULL
    // where it does not). A join (" JOIN ... ON ...") and a filter (one more condition) narrow the
    // clock rows c.
    // source names the table to read the clock rows from instead of the clock of schema (it has
    // the clock's columns).
    std::string PullSql(const std::string& schema, const std::string& join = "",
                        const std::string& filter = "", const std::string& source = "") const;
    // A temporary table, with the clock's columns and key, of versions of schema's replica that
    // an exchange carries to the other file and collects before it commits, so that they never
    // need a clock row in the file (see FoldAside).
    std::string Aside(const std::string& schema) const;
    std::string AsideName(const std::string& schema) const;  // its name in the temp schema
};

// What SQLite's table list says of each table of a schema (type "table", "virtual", "view",
// "shadow"; WITHOUT ROWID), by name as written in the schema. Read once for a schema with many
// tables: asked one table at a time, the table list costs a pass over the whole schema each.
struct TableKind {
    std::string type;
    bool without_rowid = false;
};
using TableKinds = std::map<std::string, TableKind>;
Status ReadTableKinds(const sql::Connection& db, const std::string& schema, TableKinds* kinds);

// Reads table name of schema. *why is set (and the status still ok) when the table cannot be
// replicated. kinds, when given, is the schema's table list read beforehand (a name it lacks is
// looked up on its own).
Status ReadTableDef(const sql::Connection& db, const std::string& schema, const std::string& name,
                    TableDef* def, std::string* why, const TableKinds* kinds = nullptr);

// Creates the clock, pending table and index for def (which must carry its id) in schema.
Status CreateTracking(sql::Connection& db, const TableDef& def, const std::string& schema = "main");
// (Re)creates the triggers of def in schema (the table's own).
Status CreateTriggers(sql::Connection& db, const TableDef& def, const std::string& schema = "main");
Status DropTracking(sql::Connection& db, int64_t id);

// The user tables of a schema, in name order, leaving out SQLite's and the engine's own.
Status ListUserTables(const sql::Connection& db, const std::string& schema,
                      std::vector<std::string>* names);

}  // namespace quorvel::replication
