// status --json and conflicts --json: one JSON document on standard output.
#include <cstdio>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"
#include "replication/tool/Json.h"

namespace quorvel::replica_tool {

// A failure is printed and gives exit status 1 before any part of the document is written.
int RunStatusJson(const std::string& path) {
    replication::ReplicaStatus status;
    quorvel::Status st = replication::GetStatus(path, &status);
    if (!st) {
        PrintFailure(st.message());
        return 1;
    }
    std::fputs(StatusJson(path, status).c_str(), stdout);
    // The exit status is whatever FlushOutput returns, so it must come after the document has been
    // written.
    return FlushOutput(0, 1);
}

// Same order as RunStatusJson; all is passed on to the read, and ConflictsJson writes whatever
// conflicts that yields.
int RunConflictsJson(const std::string& path, bool all) {
    std::vector<replication::ConflictDetail> conflicts;
    quorvel::Status st = replication::ReadConflictDetails(path, &conflicts, all);
    if (!st) {
        PrintFailure(st.message());
        return 1;
    }
    std::fputs(ConflictsJson(path, conflicts).c_str(), stdout);
    return FlushOutput(0, 1);
}

}  // namespace quorvel::replica_tool
