// The replica tool's commands: one table entry each, grouped by the files that hold them. The
// command line (CommandLine.cpp) parses the words, checks them against the entry, calls its
// handler and checks that standard output was written. A handler prints its results to standard
// output and its failure as one line on standard error, and returns the exit status.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Status.h"

namespace quorvel::replica_tool {

// Exit status of a command line that is not understood: an unknown command or option, the wrong
// number of operands, an option without its value.
inline constexpr int kUsageError = 2;

// Exit statuses of verify.
inline constexpr int kVerifyIdentical = 0;
inline constexpr int kVerifyDiffer = 1;
inline constexpr int kVerifyError = 2;

// Exit statuses of conflicts --restore / --dismiss and forget, beyond 1 for a failure.
inline constexpr int kUnknownId = 3;    // no conflict or replica of that id
inline constexpr int kAlreadyDone = 4;  // the conflict is resolved, the replica forgotten, already

// What one command line asks of its command, checked against the command's entry.
struct Invocation {
    std::string command;
    std::vector<std::string> operands;
    bool json = false;
    bool full = false;  // conflicts: large values whole
    bool all = false;   // conflicts: resolved ones too
    // conflicts: "restore" or "dismiss" (of conflict id), "dismiss-all", or empty to list them.
    std::string action;
    std::string id;
    // sync: --exchange-timeout, in seconds (0: no limit); unset: the engine's default.
    std::optional<int> exchange_timeout_seconds;
};

// The options a command takes beyond --help, and what the command line checks for it.
enum CommandFlag : unsigned {
    kTakesJson = 1u << 0,       // --json
    kListsConflicts = 1u << 1,  // --all, --full
    kResolves = 1u << 2,        // --restore ID, --dismiss ID, --dismiss-all; these run here only
    kWaitsForLocks = 1u << 3,   // --busy-timeout MS
    // Changes a replica's own bookkeeping, so runs where the replica is: a replica named
    // ssh://... is refused.
    kHereOnly = 1u << 4,
    kOperandOptional = 1u << 5,  // its last operand (in brackets in its usage) may be left out
    kLimitsTime = 1u << 6,       // --exchange-timeout SECONDS
};

struct Command {
    const char* name;
    const char* usage;  // what follows "quorvel-replica "
    const char* help;   // the description that COMMAND --help prints
    int (*handler)(const Invocation&);
    unsigned flags;
    int operands;     // how many operands it takes
    int failure = 1;  // its exit status of a failure
};

// The groups of commands, in the order the general help lists them.
std::span<const Command> ReplicaCommands();  // init, clone, sync, compact
std::span<const Command> InspectCommands();  // status, conflicts
std::span<const Command> PeopleCommands();   // forget, reissue
std::span<const Command> VerifyCommands();   // verify
std::span<const Command> RemoteCommands();   // serve
std::span<const Command> ReportCommands();   // report (Report.cpp)

// Parses argv, runs the command it names and returns the exit status.
int RunCommandLine(int argc, char** argv);

// conflicts --restore / --dismiss / --dismiss-all (in PeopleCommands.cpp).
int RunResolve(const Invocation& call);

// Prints "quorvel-replica: message" on standard error, on one line.
void PrintFailure(const std::string& message);
// Whether PrintFailure has been called: a command prints one failure line at most.
bool FailurePrinted();
// Prints st's message as the command's failure; the exit status of a plain failure, 1.
int Failed(const quorvel::Status& st);

}  // namespace quorvel::replica_tool
