// conflicts --restore / --dismiss / --dismiss-all, forget and reissue.
#include <cstdio>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"

namespace quorvel::replica_tool {

namespace {

// The exit status of a failed command on a conflict or a replica, by the failure's code.
int StatusFor(const quorvel::Status& st) {
    // Call this only for a failed status: a success would also fall to the default and come out as
    // 1. The two named codes get exit statuses of their own so that scripts can tell them apart
    // from other failures.
    switch (st.code()) {
        case quorvel::StatusCode::kUnknownId:
            return kUnknownId;
        case quorvel::StatusCode::kAlreadyDone:
            return kAlreadyDone;
        default:
            return 1;
    }
}

}  // namespace

// RunConflicts calls this when an action was given. Any action other than "restore" and "dismiss"
// is taken as dismissing all, both here and in the messages below, so a new action needs its own
// branch in both chains.
int RunResolve(const Invocation& call) {
    const std::string &path = call.operands[0], &action = call.action, &id = call.id;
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
        return StatusFor(st);
    }
    // The report is read only after success. The text built from kept_id is a temporary, which
    // lives until the printf call is finished, so its c_str() is still valid there. An empty
    // kept_id means there is no replaced row to mention.
    if (action == "restore")
        std::printf("restored conflict %s: %s key (%s) %s%s; the next exchanges carry it\n",
                    r.id.c_str(), r.table.c_str(), r.key.c_str(),
                    r.deleted ? "deleted again" : "holds the lost version again",
                    r.kept_id.empty()
                        ? ""
                        : ("; the row it replaced is kept as conflict " + r.kept_id).c_str());
    else if (action == "dismiss")
        std::printf("dismissed conflict %s\n", r.id.c_str());
    else
        std::printf("dismissed %lld conflict%s\n", static_cast<long long>(r.count),
                    r.count == 1 ? "" : "s");
    return 0;
}

namespace {

// The first operand is DB and the second the replica to forget; the message uses the id from the
// report rather than the operand as typed.
int RunForget(const Invocation& call) {
    replication::ForgetReport r;
    quorvel::Status st = replication::ForgetReplica(call.operands[0], call.operands[1], &r);
    if (!st) {
        PrintFailure(st.message());
        return StatusFor(st);
    }
    std::printf(
        "forgot replica %s: it no longer holds back the clean-up of tombstones, and its "
        "exchanges are refused from now on\n",
        r.replica.c_str());
    return 0;
}

int RunReissue(const Invocation& call) {
    const std::string &path = call.operands[0], &after = call.operands[2];
    replication::ReissueReport r;
    quorvel::Status st = replication::ReissueVersions(path, call.operands[1], after, &r);
    if (!st) {
        PrintFailure(st.message());
        // The report is read even though the call failed, because it carries its own failure kind.
        // That kind is tested first; anything else is mapped by the status code as for the other
        // commands.
        return r.failure == replication::ResolveFailure::kUnknownId ? kUnknownId : StatusFor(st);
    }
    // Both conditions are needed: when the file took a new id but no versions were re-issued,
    // something did change, and the second message then reports 0 versions together with the new
    // id.
    if (r.versions == 0 && !r.new_id)
        std::printf("nothing to re-issue: %s holds no versions of replica %s after version %s\n",
                    path.c_str(), r.origin.c_str(), after.c_str());
    else
        std::printf(
            "re-issued %lld version%s of replica %s after version %s as changes of "
            "replica %s%s; the next exchanges carry them\n",
            static_cast<long long>(r.versions), r.versions == 1 ? "" : "s", r.origin.c_str(),
            after.c_str(), r.replica.c_str(), r.new_id ? " (this file's new id)" : "");
    return 0;
}

// The operand counts must cover what the handlers index: RunForget reads up to operands[1],
// RunReissue up to operands[2].
const Command kCommands[] = {
    {"forget", "forget DB REPLICA_ID",
     "Forgets a replica that will never exchange again (a lost laptop): it no longer holds\n"
     "back the clean-up of tombstones. The forgetting travels with exchanges, and every replica\n"
     "that has heard of it refuses that replica's exchanges from then on, since they could\n"
     "bring back rows deleted since. There is no undo: make a new replica with clone instead.",
     RunForget, kWaitsForLocks | kHereOnly, 2},
    {"reissue", "reissue DB REPLICA_ID VERSION",
     "Gives DB's versions of replica REPLICA_ID after VERSION new numbers, as changes of DB, so\n"
     "that they travel again. Run it as an exchange that refused says: a file restored from an\n"
     "older copy and then changed, or copied by hand and used as a replica, made versions under\n"
     "numbers its peers hold for other changes. A DB that carries REPLICA_ID itself takes a new\n"
     "id first. Exits 3 when DB holds no versions of REPLICA_ID.",
     RunReissue, kWaitsForLocks | kHereOnly, 3},
};

}  // namespace

std::span<const Command> PeopleCommands() { return kCommands; }

}  // namespace quorvel::replica_tool
