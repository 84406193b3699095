/*
 * Reads a sync list, looks at both replicas of each source and target pair in it, and turns the
 * findings into text lines or a JSON document plus an exit status. ReportOnSyncList parses the
 * list and calls LookAt once a pair; LookAt fills a PairReport, which ReportText or ReportJson
 * then renders, and RunReport picks between those two and prints. A pair that fails carries the
 * failure in its own PairReport, so the pairs after it are still looked at; the Status that comes
 * back covers just the list itself. Counts left unset mean not known, which is kept apart from
 * zero throughout.
 */
#include "replication/tool/Report.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "replication/Replica.h"
#include "replication/tool/Commands.h"
#include "replication/tool/Json.h"
#include "settings/Settings.h"

namespace quorvel::replica_tool {

namespace {

using replication::ConflictListing;
using replication::ConflictRecord;
using replication::ReplicaStatus;

// The same words as the desktop program's, which reads the same file.
constexpr const char* kSyncListMissing = "Quorvel.ini（設定ファイル）が見つかりませんでした";
constexpr const char* kSyncListUnreadable = "Quorvel.ini（設定ファイル）を読み込めませんでした";

// A replica name of the sync list as this process reaches it: a relative path of this machine
// is taken from the sync list's folder.
std::string Reachable(const std::string& name, const std::filesystem::path& folder) {
    if (replication::IsOnOtherMachine(name)) return name;
    const std::filesystem::path p(name);
    // The folder is empty when the list was given as a bare file name such as Quorvel.ini; the
    // name then stays relative to the current folder, which is the list's own.
    if (p.is_absolute() || folder.empty()) return name;
    // With the folder /srv/q, data/a.db becomes /srv/q/data/a.db and ../a.db becomes /srv/a.db.
    // The ".." is taken out of the text alone, without asking the file system about symbolic
    // links.
    return (folder / p).lexically_normal().string();
}

// Words for people, in Japanese, for the failures a desk meets; empty where the engine's own
// line says it better.
std::string ReasonText(const Status& failure, const std::string& file, const std::string& source,
                       const std::string& target) {
    // The choice rests on the code, not on the message, so the engine may reword its messages
    // freely. A different replica set is a matter of both files, so that case names source and
    // target and ignores file.
    switch (failure.code()) {
        case StatusCode::kNotFound:
            return file + " が見つかりません";
        case StatusCode::kBusy:
            return file + " はほかのプログラムが使用中です（ロックされています）";
        case StatusCode::kNotReplica:
            return file + " はレプリカではありません";
        case StatusCode::kDamaged:
            return file + " は壊れています";
        case StatusCode::kOtherSet:
            return source + " と " + target + " は別のレプリカセットのレプリカです";
        case StatusCode::kReadOnly:
            return file + " またはそのフォルダーに書き込めません";
        case StatusCode::kIo:
            return file + " を読み書きできません";
        case StatusCode::kTimedOut:
            return file + " の処理が時間内に終わりませんでした";
        // Names the machine rather than the file, since the connection is what failed; the full
        // name is the fallback when no host can be taken from it.
        case StatusCode::kRemote: {
            std::string host;
            if (replication::MachineOf(file, &host).ok() && !host.empty())
                return host + " に接続できません";
            return file + " に接続できません";
        }
        // Empty tells FailureOf to use the engine's message. Codes such as kRefused and
        // kPartlyCommitted end here.
        default:
            return {};
    }
}

// Builds the failure a PairReport carries. An empty file means that the failure is about the pair
// as a whole and not about one replica.
PairFailure FailureOf(const Status& st, const std::string& file, const std::string& source,
                      const std::string& target) {
    PairFailure f;
    f.code = ReasonCodeName(st.code());
    f.file = file;
    f.message = st.message();
    f.text = ReasonText(st, file, source, target);
    if (f.text.empty()) f.text = f.message;
    return f;
}

// Counts by walking the listing with a callback that keeps nothing of the records. After a failure
// count may hold a partial number, so callers use it only when the Status is ok.
Status CountUnresolved(const std::string& name, int64_t* count) {
    *count = 0;
    ConflictListing how;
    how.include_resolved = false;
    return replication::ListConflicts(name, how, [count](const ConflictRecord&) {
        ++*count;
        return Status::Ok();
    });
}

// What side holds of its own that other is not known to hold; unset when side has never met
// other. For a replica on another machine, this is what the report can know.
std::optional<int64_t> Waiting(const ReplicaStatus& side, const ReplicaStatus& other) {
    // For example, 3 recorded changes that the peer lacks plus 2 local ones not yet exchanged make
    // 5 waiting.
    for (const replication::PeerLag& peer : side.peers)
        if (peer.replica_id == other.replica_id)
            return peer.missing + side.unexchanged_local_changes;
    // Not zero: zero would read as nothing to send, while an unset value makes LookAt mark the
    // pair as never exchanged.
    return std::nullopt;
}

// Looks at one pair in steps that depend on each other: both must open, belong to one set and have
// distinct ids before their peer lists can be compared. Each early return leaves the later fields
// unset.
PairReport LookAt(const std::string& source, const std::string& target,
                  const std::filesystem::path& folder) {
    PairReport r;
    r.source = source;
    r.target = target;
    // The resolved paths are for opening files only. The report and its failures keep the names as
    // the sync list writes them, so that a reader can find them there.
    const std::string a = Reachable(source, folder), b = Reachable(target, folder);
    ReplicaStatus sa, sb;
    Status st = replication::GetStatus(a, &sa);
    // When both replicas are out of reach, the source's failure is the one reported, as the target
    // is not tried.
    if (!st) {
        r.failure = FailureOf(st, source, source, target);
        return r;
    }
    if (!(st = replication::GetStatus(b, &sb))) {
        r.failure = FailureOf(st, target, source, target);
        return r;
    }
    if (sa.set_id != sb.set_id) {
        r.failure =
            FailureOf(Status::Error(StatusCode::kOtherSet, source + " and " + target +
                                                               " belong to different replica sets"),
                      "", source, target);
        return r;
    }
    // Peers are looked up by replica id, so two files under one id cannot be told apart and their
    // lag towards each other has no meaning.
    if (sa.replica_id == sb.replica_id) {
        // The initializer follows the field order of PairFailure: code, file, text, message. Three
        // of them are std::string values that could be swapped without a compile error.
        r.failure =
            PairFailure{ReasonCodeName(StatusCode::kRefused), target,
                        source + " と " + target + " は同じレプリカです（ファイルのコピー）",
                        source + " and " + target + " carry the same replica id"};
        return r;
    }
    // The two calls mirror each other: the first argument is the side whose changes wait, the
    // second the side that may lack them.
    r.source_waiting = Waiting(sa, sb);
    r.target_waiting = Waiting(sb, sa);
    r.never_exchanged = !r.source_waiting || !r.target_waiting;
    if (r.never_exchanged) {
        // One side may know the other while the other does not know it yet. Both counts are then
        // cleared, so that half an answer is not shown as a result.
        r.source_waiting = r.target_waiting = std::nullopt;
    } else if (!replication::IsOnOtherMachine(a) && !replication::IsOnOtherMachine(b)) {
        // Two files here: count exactly what an exchange would carry, changes that reached one
        // of them from a third replica included.
        int64_t aToB = 0, bToA = 0;
        // The exact numbers replace those from Waiting. A failure here turns the whole pair into
        // one that cannot be synchronized and returns before conflicts are counted.
        if (Status counted = replication::CountWaiting(a, b, &aToB, &bToA); counted) {
            r.source_waiting = aToB;
            r.target_waiting = bToA;
        } else {
            r.failure = FailureOf(counted, "", source, target);
            return r;
        }
    }
    // Pairs that have never exchanged get here too. A listing that fails leaves its count unset
    // without failing the pair, and n can be shared because CountUnresolved sets it to 0 first.
    int64_t n = 0;
    if (CountUnresolved(a, &n)) r.source_conflicts = n;
    if (CountUnresolved(b, &n)) r.target_conflicts = n;
    return r;
}

std::string Count(int64_t n) { return std::to_string(n) + "件"; }

// A name as a shell reads it back whole.
std::string ShellWord(const std::string& s) {
    // An empty name starts as not plain and comes out as '', since otherwise the argument would
    // vanish from the command.
    bool plain = !s.empty();
    // The loop variable is unsigned because isalnum is undefined for negative values. Bytes from
    // 0x80 up pass as plain, which keeps Japanese names in UTF-8 readable without quotes.
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::strchr("/._-:@+,=", c) || c >= 0x80)) plain = false;
    if (plain) return s;
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's.db becomes 'it'\''s.db'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The command that lists a pair's conflicts: the file that keeps some, the source first.
std::string ConflictsCommand(const PairReport& p) {
    // Gives one command even when both sides keep conflicts. An empty result means neither side is
    // known to keep any, and ReportText takes it as the sign to leave the conflict part out.
    if (p.source_conflicts.value_or(0) > 0)
        return "quorvel-replica conflicts " + ShellWord(p.source);
    if (p.target_conflicts.value_or(0) > 0)
        return "quorvel-replica conflicts " + ShellWord(p.target);
    return {};
}

// Text that came from a file or another machine, on one line and without control characters.
std::string OneLine(const std::string& s) {
    std::string out;
    // Bytes from 0x80 up are left alone, so UTF-8 text survives, while a name holding a line break
    // still takes a single line of the report.
    for (unsigned char c : s) out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    return out;
}

}  // namespace

std::string ReasonCodeName(StatusCode code) {
    // These words go into the JSON document, so changing one breaks programs that compare against
    // it. A code without a case comes out as "other".
    switch (code) {
        case StatusCode::kOk:
            return "ok";
        case StatusCode::kNotFound:
            return "not_found";
        case StatusCode::kNotReplica:
            return "not_replica";
        case StatusCode::kBusy:
            return "busy";
        case StatusCode::kDamaged:
            return "damaged";
        case StatusCode::kOtherSet:
            return "other_set";
        case StatusCode::kRefused:
            return "refused";
        case StatusCode::kPartlyCommitted:
            return "partly_committed";
        case StatusCode::kIo:
            return "io";
        case StatusCode::kReadOnly:
            return "read_only";
        case StatusCode::kTimedOut:
            return "timed_out";
        case StatusCode::kRemote:
            return "remote";
        default:
            return "other";
    }
}

Status ReportOnSyncList(const std::string& syncListPath, std::vector<PairReport>* pairs) {
    // Cleared first, so that after a failure the caller holds no pairs from an earlier call.
    pairs->clear();
    std::error_code ec;
    // The overload with an error code does not throw; it also gives false when the path cannot be
    // examined, which is then reported as not found.
    if (!std::filesystem::exists(syncListPath, ec))
        return Status::Error(StatusCode::kNotFound,
                             std::string(kSyncListMissing) + ": " + syncListPath);
    std::ifstream in(syncListPath, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), {});
    if (!in.good() && !in.eof())
        return Status::Error(StatusCode::kIo,
                             std::string(kSyncListUnreadable) + ": " + syncListPath);
    if (!in.is_open() || std::filesystem::is_directory(syncListPath, ec))
        return Status::Error(StatusCode::kIo,
                             std::string(kSyncListUnreadable) + ": " + syncListPath);
    const std::filesystem::path folder = std::filesystem::path(syncListPath).parent_path();
    // A source with two targets gives two pairs and is opened afresh for each. The pairs keep the
    // order of the list.
    for (const SyncListSource& s : ReadSyncList(contents))
        for (const std::string& target : s.targets)
            pairs->push_back(LookAt(s.source, target, folder));
    return Status::Ok();
}

std::string ReportText(const std::vector<PairReport>& pairs) {
    std::string out;
    if (pairs.empty()) return "同期リストに同期する組がありません\n";
    for (const PairReport& p : pairs) {
        std::string line = OneLine(p.source) + " → " + OneLine(p.target) + ": ";
        // The order of the tests matters: the last branch reads both waiting counts without a
        // check, which holds because LookAt sets them whenever there is neither a failure nor a
        // never-exchanged mark.
        if (p.failure) {
            line += "同期できません（" + OneLine(p.failure->text) + "）";
        } else if (p.never_exchanged) {
            line += "まだ一度も同期していません";
        } else if (p.InStep()) {
            line += "同期済み";
        } else {
            line += "未同期の変更 " + OneLine(p.source) + " " + Count(*p.source_waiting) + "、" +
                    OneLine(p.target) + " " + Count(*p.target_waiting);
        }
        // Added to whatever state came before, since a pair in step can still keep unresolved
        // conflicts.
        if (std::string command = ConflictsCommand(p); !command.empty()) {
            line += "。未解決の競合 " + OneLine(p.source) + " " +
                    Count(p.source_conflicts.value_or(0)) + "、" + OneLine(p.target) + " " +
                    Count(p.target_conflicts.value_or(0)) + "（一覧: " + OneLine(command) + "）";
        }
        out += line + "\n";
    }
    return out;
}

std::string ReportJson(const std::string& syncListPath, const std::vector<PairReport>& pairs) {
    JsonWriter w;
    // Gathered with the same NeedsALook test that RunReport uses for the exit status, so the
    // document and the status agree.
    bool needsALook = false;
    w.BeginObject();
    w.Key("format");
    w.Int(kJsonFormat);
    w.Key("sync_list");
    w.String(syncListPath);
    w.Key("pairs");
    w.BeginArray();
    // Writes null for a count that is not known, so that a reader can tell it from a real 0.
    auto countOrNull = [&w](const std::optional<int64_t>& n) {
        if (n)
            w.Int(*n);
        else
            w.Null();
    };
    for (const PairReport& p : pairs) {
        needsALook = needsALook || p.NeedsALook();
        w.BeginObject();
        w.Key("source");
        w.String(p.source);
        w.Key("target");
        w.String(p.target);
        w.Key("state");
        // Tests in the same order as ReportText, so both forms give a pair the same state.
        w.String(p.failure           ? "cannot_sync"
                 : p.never_exchanged ? "never_exchanged"
                 : p.InStep()        ? "in_step"
                                     : "waiting");
        w.Key("source_waiting");
        countOrNull(p.source_waiting);
        w.Key("target_waiting");
        countOrNull(p.target_waiting);
        w.Key("source_conflicts");
        countOrNull(p.source_conflicts);
        w.Key("target_conflicts");
        countOrNull(p.target_conflicts);
        w.Key("conflicts_command");
        w.StringOrNull(ConflictsCommand(p));
        w.Key("failure");
        if (p.failure) {
            w.BeginObject();
            w.Key("code");
            w.String(p.failure->code);
            w.Key("file");
            w.StringOrNull(p.failure->file);
            w.Key("text");
            w.String(p.failure->text);
            w.Key("message");
            w.String(p.failure->message);
            w.EndObject();
        } else {
            w.Null();
        }
        w.EndObject();
    }
    w.EndArray();
    w.Key("needs_a_look");
    w.Bool(needsALook);
    w.EndObject();
    return w.Finish();
}

int RunReport(const std::vector<std::string>& operands, bool json) {
    const std::string path = operands.empty() ? kDefaultSyncList : operands[0];
    std::vector<PairReport> pairs;
    // Returns before anything is written, so with --json a list that cannot be read leaves
    // standard output empty.
    if (Status st = ReportOnSyncList(path, &pairs); !st) {
        PrintFailure(OneLine(st.message()));
        return kReportNeedsALook;
    }
    std::string absolute = path;
    std::error_code ec;
    // Only the JSON document shows this path. From /srv, lists/../Quorvel.ini becomes
    // /srv/Quorvel.ini; if the current folder cannot be determined, the path stays as given.
    if (auto p = std::filesystem::absolute(path, ec); !ec) absolute = p.lexically_normal();
    const std::string out = json ? ReportJson(absolute, pairs) : ReportText(pairs);
    // fwrite may merely fill the buffer, so a full disk can first show at fflush; both are checked
    // before the exit status claims that the report was delivered.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        PrintFailure(std::string("standard output: ") + std::strerror(errno));
        return kReportNeedsALook;
    }
    // A list without pairs passes through this loop and exits with kReportInStep.
    for (const PairReport& p : pairs)
        if (p.NeedsALook()) return kReportNeedsALook;
    return kReportInStep;
}

namespace {

int RunReportCommand(const Invocation& call) { return RunReport(call.operands, call.json); }

// The operand is optional and at most one, which matches RunReport: it reads operands[0] or falls
// back to the default name.
const Command kCommands[] = {
    {"report", "report [--json] [SYNC_LIST]",
     "Reads a sync list of the desktop program (default ./Quorvel.ini) and prints a line for\n"
     "every pair of a source and a target: in step, how many changes wait on each side, the\n"
     "unresolved conflicts each keeps and the command that lists them, or why the pair cannot\n"
     "be synchronized now. Relative names are taken from the sync list's folder. It writes no\n"
     "replica. --json prints one JSON document instead (described in quorvel-replica(1)).\n"
     "Exits 0 when every pair is in step with no unresolved conflict, 1 when something needs a\n"
     "look, 2 for a command line it does not understand.",
     RunReportCommand, kTakesJson | kWaitsForLocks | kOperandOptional, 1},
};

}  // namespace

// The span refers to the static table above, so it stays valid for the whole run.
std::span<const Command> ReportCommands() { return kCommands; }

}  // namespace quorvel::replica_tool
