// Read-only looks into replicas for scripts: the kept conflicts with their exact values, and a
// comparison of the replicated tables of two replicas.
//
// Both open the files read-only and never write them, not even the engine's bookkeeping. Values
// keep their storage class (replication/Values.h). Failures come back as a Status with a
// one-line message, as everywhere in the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Status.h"
#include "replication/Values.h"

namespace quorvel::replication {

// One side of a kept conflict.
struct ConflictVersion {
    bool deleted = false;
    Row row;              // the column values, in the order of ConflictDetail::columns
    std::string replica;  // the replica that wrote it, as status shows ids
    std::string time;     // when it was written, ISO 8601 UTC; empty when unknown
};

struct ConflictDetail {
    std::string id;  // the record's id, the same in every file that keeps it (ConflictId)
    std::string table;
    std::vector<std::string> columns;
    Row key;  // the primary key's values in key order
    ConflictVersion winner;
    ConflictVersion loser;
    std::string reason;    // "concurrent change" or the constraint that refused the change
    std::string detected;  // ISO 8601 UTC; empty when unknown
    bool readable = true;  // false when a stored row could not be decoded
    // "restored" or "dismissed" once resolved, by which replica and when; empty before.
    std::string resolution;
    std::string resolved_by;
    std::string resolved_time;
};

// The kept conflicts of the replica at path, oldest first.
Status ReadConflictDetails(const std::string& path, std::vector<ConflictDetail>* conflicts,
                           bool includeResolved = true);

// How one table compares between replicas A and B.
struct TableComparison {
    enum class Kind {
        kCompared,      // replicated in both with the same columns and keys
        kOnlyInA,       // replicated in A only
        kOnlyInB,       // replicated in B only
        kShapeDiffers,  // replicated in both, with different columns or keys
    };
    std::string name;
    Kind kind = Kind::kCompared;
    int64_t rows_a = 0;  // rows with a key (rows whose key is NULL are not replicated)
    int64_t rows_b = 0;
    int64_t only_a = 0;     // keys in A and not in B
    int64_t only_b = 0;     // keys in B and not in A
    int64_t different = 0;  // keys in both whose rows differ in a value or its storage class
    // Up to kSampleKeys keys of each of the three kinds, in key order.
    std::vector<Row> sample_only_a, sample_only_b, sample_different;

    bool identical() const {
        return kind == Kind::kCompared && only_a == 0 && only_b == 0 && different == 0;
    }
};

struct ReplicaComparison {
    std::string set_a, set_b;
    std::string replica_a, replica_b;
    std::vector<TableComparison> tables;  // by name

    bool identical() const {
        for (const TableComparison& t : tables)
            if (!t.identical()) return false;
        return true;
    }
};

inline constexpr int kSampleKeys = 3;

// Compares the replicated tables of the replicas at a and b, reading each as of one moment.
Status CompareReplicas(const std::string& a, const std::string& b, ReplicaComparison* result);

}  // namespace quorvel::replication
