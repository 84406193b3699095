// quorvel-replica report: what the desktop program's sync list looks like now, pair by pair.
//
// It reads a sync list (Quorvel.ini) by the rules the desktop program reads it with and looks at
// both replicas of every pair: in step, or how many changes wait on each side; the unresolved
// conflicts each keeps; or why the pair cannot be synchronized now, in Japanese for the common
// reasons (chosen by the failure's code) and in the engine's words otherwise. It never writes a
// replica, and waits on a lock no longer than the busy timeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Status.h"

namespace quorvel::replica_tool {

inline constexpr int kReportInStep = 0;      // every pair in step, no unresolved conflict
inline constexpr int kReportNeedsALook = 1;  // something waits, clashed or failed
inline constexpr const char* kDefaultSyncList = "Quorvel.ini";

// Why a pair cannot be synchronized now.
struct PairFailure {
    std::string code;     // "not_found", "busy", ... (ReasonCodeName)
    std::string file;     // the replica it is about, as the sync list names it; empty: the pair
    std::string text;     // for people, in Japanese where the code has words of its own
    std::string message;  // the engine's line
};

struct PairReport {
    std::string source;  // as the sync list names them
    std::string target;
    // Changes each side holds that the other is not known to hold (its users' changes not yet
    // recorded included); unset when the pair cannot be looked at or has never exchanged.
    std::optional<int64_t> source_waiting, target_waiting;
    bool never_exchanged = false;
    // Unresolved conflicts each file keeps; unset when it cannot be read.
    std::optional<int64_t> source_conflicts, target_conflicts;
    std::optional<PairFailure> failure;

    bool InStep() const {
        return !failure && !never_exchanged && source_waiting == 0 && target_waiting == 0;
    }
    bool NeedsALook() const {
        return !InStep() || source_conflicts.value_or(0) > 0 || target_conflicts.value_or(0) > 0;
    }
};

// The pairs of the sync list at syncListPath, each looked at. Relative replica names are taken
// from the sync list's folder, as the desktop program started there takes them.
Status ReportOnSyncList(const std::string& syncListPath, std::vector<PairReport>* pairs);

// The code's name in the JSON document.
std::string ReasonCodeName(StatusCode code);

// The report as lines (one a pair) and as the JSON document described in quorvel-replica(1).
std::string ReportText(const std::vector<PairReport>& pairs);
std::string ReportJson(const std::string& syncListPath, const std::vector<PairReport>& pairs);

// The command: operands holds the sync list's path or nothing (./Quorvel.ini).
int RunReport(const std::vector<std::string>& operands, bool json);

}  // namespace quorvel::replica_tool
