// The bookkeeping of settling conflicts and forgetting replicas, shared by the commands that do
// it and by the exchange that carries it: the state of a file's conflict records, the markers
// two files keep of each other's state, the forgotten replicas, and conflict ids.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/Status.h"
#include "replication/sqlite/Sqlite.h"

namespace quorvel::replication {

// The digits of a conflict id.
inline constexpr size_t kConflictIdDigits = 12;

// The id of a conflict record: 12 hex digits of a digest of its identity. A loser without a
// known version (its clock row was gone) is told apart by its row as well.
std::string ConflictId(const std::string& table, std::string_view pk, int64_t loserOrigin,
                       int64_t loserVer, std::string_view loserRow, bool loserDeleted);

// The columns "resolved time, resolved_by, resolution" of schema's conflicts table, for a SELECT,
// or three NULLs in a file made before records could be resolved.
std::string ResolutionColumns(const sql::Connection& db, const std::string& schema);

// The state of a file's conflicts that a resolution can change: its newest record and its newest
// resolution. Both are read from an index, whatever the number of records.
struct ConflictState {
    int64_t maxId = 0;
    int64_t maxSeq = 0;
    bool operator==(const ConflictState& o) const { return maxId == o.maxId && maxSeq == o.maxSeq; }
};
Status ReadState(const sql::Connection& db, const std::string& schema, ConflictState* out);

// What a file recorded, at the end of its last exchange with peer, about both files' states.
Status ReadMarker(const sql::Connection& db, const std::string& schema, int64_t peer,
                  ConflictState* self, ConflictState* other);
Status WriteMarker(sql::Connection& db, const std::string& schema, int64_t peer,
                   const ConflictState& self, const ConflictState& other);

// A replica forgotten by replica `by`, in the file named `in`, at Julian day `at`.
struct Forgotten {
    int64_t by = 0;
    std::string in;
    double at = 0;
};
Status ReadForgotten(const sql::Connection& db, const std::string& schema,
                     std::map<int64_t, Forgotten>* out);

}  // namespace quorvel::replication
