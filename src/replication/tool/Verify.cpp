// verify A B: the replicated tables of two replicas compared row by row, read-only.
#include <cstdio>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"

namespace quorvel::replica_tool {

using replication::Row;
using replication::TableComparison;

namespace {

// Writes a key of one or more columns in parentheses: one value gives (v), two give (v, w). The
// separator goes before each value but the first.
std::string KeyText(const Row& key) {
    std::string s = "(";
    for (size_t k = 0; k < key.size(); ++k) s += (k ? ", " : "") + replication::Literal(key[k]);
    return s + ")";
}

// Prints the keys of one kind of difference, indented below the table's line. The sample may hold
// fewer keys than count says.
void PrintSample(const char* label, const std::string& where, int64_t count,
                 const std::vector<Row>& sample) {
    // A table that differs need not differ in all three ways, so kinds with nothing to show are
    // left out.
    if (count == 0) return;
    std::string keys;
    for (const Row& key : sample) keys += (keys.empty() ? "" : " ") + KeyText(key);
    // With a count of 12 and a sample of 10 keys, the line ends in " ..." to say that it is not
    // the full list.
    if (count > static_cast<int64_t>(sample.size())) keys += " ...";
    std::printf("  %s%s: %s\n", label, where.c_str(), keys.c_str());
}

void PrintTable(const TableComparison& t, const std::string& a, const std::string& b) {
    using Kind = TableComparison::Kind;
    const char* name = t.name.c_str();
    // The first three kinds return at once because no rows were compared for them; only kCompared
    // goes on to the row counts.
    switch (t.kind) {
        case Kind::kOnlyInA:
            std::printf("%s: replicated in %s only\n", name, a.c_str());
            return;
        case Kind::kOnlyInB:
            std::printf("%s: replicated in %s only\n", name, b.c_str());
            return;
        case Kind::kShapeDiffers:
            std::printf("%s: different columns or keys\n", name);
            return;
        case Kind::kCompared:
            break;
    }
    if (t.identical()) {
        // One number stands for both sides here, taken from A.
        std::printf("%s: same, %lld rows\n", name, static_cast<long long>(t.rows_a));
        return;
    }
    std::printf("%s: %lld only in %s, %lld only in %s, %lld different (%lld and %lld rows)\n", name,
                static_cast<long long>(t.only_a), a.c_str(), static_cast<long long>(t.only_b),
                b.c_str(), static_cast<long long>(t.different), static_cast<long long>(t.rows_a),
                static_cast<long long>(t.rows_b));
    PrintSample("only in ", a, t.only_a, t.sample_only_a);
    PrintSample("only in ", b, t.only_b, t.sample_only_b);
    PrintSample("different", "", t.different, t.sample_different);
}

// Relies on the command table having asked for exactly two operands, as it indexes both without a
// check.
int RunVerify(const Invocation& call) {
    const std::string &a = call.operands[0], &b = call.operands[1];
    replication::ReplicaComparison result;
    quorvel::Status st = replication::CompareReplicas(a, b, &result);
    if (!st) {
        PrintFailure(st.message());
        // An error has a status of its own, so that a script does not take a failed comparison for
        // a difference.
        return kVerifyError;
    }
    // Only a note: the rows are still compared and the exit status does not depend on it.
    if (result.set_a != result.set_b)
        std::printf("note: %s and %s belong to different replica sets\n", a.c_str(), b.c_str());
    size_t differing = 0;
    for (const TableComparison& t : result.tables) {
        PrintTable(t, a, b);
        // Counted here and not in PrintTable, so the closing line and the exit status rest on the
        // same identical() test.
        if (!t.identical()) ++differing;
    }
    if (differing == 0) {
        std::printf("%s and %s hold the same rows in %zu %s\n", a.c_str(), b.c_str(),
                    result.tables.size(), result.tables.size() == 1 ? "table" : "tables");
        return kVerifyIdentical;
    }
    std::printf("%s and %s differ in %zu of %zu %s\n", a.c_str(), b.c_str(), differing,
                result.tables.size(), result.tables.size() == 1 ? "table" : "tables");
    return kVerifyDiffer;
}

// The last value makes failures end with kVerifyError, since 1 already means that the replicas
// differ.
const Command kCommands[] = {
    {"verify", "verify A B",
     "Compares the replicated tables of replicas A and B row by row, without writing either,\n"
     "and prints a line for each table: the same, or how many keys are only in A, only in B,\n"
     "and in both with different values. Exits 0 when they hold the same rows, 1 when they\n"
     "differ, 2 on error.",
     RunVerify, kWaitsForLocks | kHereOnly, 2, kVerifyError},
};

}  // namespace

std::span<const Command> VerifyCommands() { return kCommands; }

}  // namespace quorvel::replica_tool
