// conflicts --restore / --dismiss / --dismiss-all, forget and reissue.
#include <cstdio>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"

namespace quorvel::replica_tool {

namespace {

int StatusFor(replication::ResolveFailure failure) {
    switch (failure) {
        case replication::ResolveFailure::kUnknownId:
            return kUnknownId;
        case replication::ResolveFailure::kAlreadyResolved:
            return kAlreadyDone;
        default:
            return 1;
    }
}

}  // namespace

int RunResolve(const std::string& path, const std::string& action, const std::string& id) {
    replication::ResolveReport r;
    quorvel::Status st;
    if (action == "restore")
        st = replication::RestoreConflict(path, id, &r);
    else if (action == "dismiss")
        st = replication::DismissConflict(path, id, &r);
    else
        st = replication::DismissAllConflicts(path, &r);
    if (!st) {
        PrintFailure(st.message());
        return StatusFor(r.failure);
    }
    if (action == "restore")
        std::printf("restored conflict %s: %s key (%s) %s; the next exchanges carry it\n",
                    r.id.c_str(), r.table.c_str(), r.key.c_str(),
                    r.deleted ? "deleted again" : "holds the lost version again");
    else if (action == "dismiss")
        std::printf("dismissed conflict %s\n", r.id.c_str());
    else
        std::printf("dismissed %lld conflict%s\n", static_cast<long long>(r.count),
                    r.count == 1 ? "" : "s");
    return FlushOutput(0, 1);
}

int RunForget(const std::string& path, const std::string& replica) {
    replication::ForgetReport r;
    quorvel::Status st = replication::ForgetReplica(path, replica, &r);
    if (!st) {
        PrintFailure(st.message());
        return StatusFor(r.failure);
    }
    std::printf(
        "forgot replica %s: it no longer holds back the clean-up of tombstones, and its "
        "exchanges are refused from now on\n",
        r.replica.c_str());
    return FlushOutput(0, 1);
}

int RunReissue(const std::string& path, const std::string& replica, const std::string& after) {
    replication::ReissueReport r;
    quorvel::Status st = replication::ReissueVersions(path, replica, after, &r);
    if (!st) {
        PrintFailure(st.message());
        return StatusFor(r.failure);
    }
    if (r.versions == 0 && !r.new_id)
        std::printf("nothing to re-issue: %s holds no versions of replica %s after version %s\n",
                    path.c_str(), r.origin.c_str(), after.c_str());
    else
        std::printf(
            "re-issued %lld version%s of replica %s after version %s as changes of "
            "replica %s%s; the next exchanges carry them\n",
            static_cast<long long>(r.versions), r.versions == 1 ? "" : "s", r.origin.c_str(),
            after.c_str(), r.replica.c_str(), r.new_id ? " (this file's new id)" : "");
    return FlushOutput(0, 1);
}

}  // namespace quorvel::replica_tool
