// Commands of the replica tool that live in files of their own. Each prints its results to
// standard output and its failure as one line on standard error, and returns the exit status.
#pragma once

#include <string>

namespace quorvel::replica_tool {

// Exit statuses of verify.
inline constexpr int kVerifyIdentical = 0;
inline constexpr int kVerifyDiffer = 1;
inline constexpr int kVerifyError = 2;

// Exit statuses of conflicts --restore / --dismiss and forget, beyond 1 for a failure.
inline constexpr int kUnknownId = 3;    // no conflict or replica of that id
inline constexpr int kAlreadyDone = 4;  // the conflict is resolved, the replica forgotten, already

int RunVerify(const std::string& a, const std::string& b);
int RunStatusJson(const std::string& path);
// The unresolved conflicts, or all of them.
int RunConflictsJson(const std::string& path, bool all);
// action is "restore", "dismiss" (of conflict id) or "dismiss-all".
int RunResolve(const std::string& path, const std::string& action, const std::string& id);
int RunForget(const std::string& path, const std::string& replica);
int RunReissue(const std::string& path, const std::string& replica, const std::string& after);

// Prints "quorvel-replica: message" on standard error, on one line.
void PrintFailure(const std::string& message);
// Flushes standard output: status when that works, failure (after saying so) when the output
// could not be written (a full disk, a closed pipe).
int FlushOutput(int status, int failure);

}  // namespace quorvel::replica_tool
