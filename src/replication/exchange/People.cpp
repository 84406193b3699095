/*
 * Carries two kinds of record between the two replicas, each a schema on one connection: which
 * replicas were forgotten, and how conflicts were resolved. The functions read both sides first,
 * then write what one side has and the other lacks, calling commit for each side written, so a
 * failure can leave one file updated and the other not. A later run compares the files afresh and
 * picks up the remainder. PeopleInStep only reads, and lets CarryResolutions return early when the
 * markers show that nothing has changed.
 */
#include "replication/exchange/People.h"

#include <set>
#include <tuple>
#include <vector>

#include "replication/sqlite/Values.h"
#include "replication/store/Format.h"
#include "replication/store/Resolutions.h"

namespace quorvel::replication {

// Tests both directions, since either file may have forgotten the other. The error is filed under
// the path of the forgotten replica, while a failed read is filed under the file being read.
Status RefuseForgotten(const sql::Connection& db, const Side& a, const Side& b) {
    for (auto [s, o] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        std::map<int64_t, Forgotten> forgotten;
        Status st = ReadForgotten(db, s->schema, &forgotten);
        if (!st) return ReadError(s->path, db, st);
        auto it = forgotten.find(o->id);
        if (it == forgotten.end()) continue;
        return FileError(StatusCode::kRefused, o->path,
                         "replica " + IdText(o->id) + " was forgotten by replica " +
                             IdText(it->second.by) + " (" + it->second.in + ") at " +
                             TimeText(it->second.at) +
                             ", so its exchanges are refused (they could bring back rows "
                             "deleted since); make a new replica with clone instead");
    }
    return Status::Ok();
}

Status PeopleInStep(const sql::Connection& db, const Side& a, const Side& b, bool* inStep) {
    *inStep = false;
    std::map<int64_t, Forgotten> fa, fb;
    Status st;
    if (!(st = ReadForgotten(db, a.schema, &fa)) || !(st = ReadForgotten(db, b.schema, &fb)))
        return st;
    // Equal sizes plus every id of one map found in the other prove the same set of ids. Who
    // forgot a replica, and when, is not compared, so differences there do not count as out of
    // step.
    if (fa.size() != fb.size()) return Status::Ok();
    for (auto& [replica, f] : fa)
        if (!fb.count(replica)) return Status::Ok();
    ConflictState sa, sb;
    if (!(st = ReadState(db, a.schema, &sa)) || !(st = ReadState(db, b.schema, &sb))) return st;
    // With no resolution on either side there is nothing to carry, whatever the records.
    if (sa.maxSeq == 0 && sb.maxSeq == 0) {
        *inStep = true;
        return Status::Ok();
    }
    // Each file keeps a marker about the other, holding its own state and the other's as last
    // recorded. All four must equal the present states: a change in either file, or a marker
    // written on one side only, breaks the match.
    ConflictState aSelf, aOther, bSelf, bOther;
    if (!(st = ReadMarker(db, a.schema, b.id, &aSelf, &aOther)) ||
        !(st = ReadMarker(db, b.schema, a.id, &bSelf, &bOther)))
        return st;
    *inStep = aSelf == sa && aOther == sb && bSelf == sb && bOther == sa;
    return Status::Ok();
}

namespace {

// Writes into `to` the replicas `from` forgot that `to` has not, and stops counting them there.
Status CopyForgotten(sql::Connection& db, const std::map<int64_t, Forgotten>& fromSet,
                     const Side& to, const std::map<int64_t, Forgotten>& toSet,
                     const CommitFn& commit) {
    Status st;
    bool wrote = false;
    for (auto& [replica, f] : fromSet) {
        // A file never lists itself as forgotten. TakeFromForgotten can reach this case when each
        // replica has forgotten the other.
        if (toSet.count(replica) || replica == to.id) continue;
        if (!(st = EnsureResolutionColumns(db, to.schema))) return st;
        sql::Statement ins;
        if (!(st = ins.Prepare(db, "INSERT OR IGNORE INTO " + to.schema +
                                       "._quorvel_forgotten(replica, forgotten_by, "
                                       "forgotten_in, at) VALUES(?1, ?2, ?3, ?4)")))
            return st;
        ins.BindInt(1, replica);
        ins.BindInt(2, f.by);
        ins.BindText(3, f.in);
        ins.BindDouble(4, f.at);
        if (!(st = ins.Run()) ||
            !(st = db.Exec("DELETE FROM " + to.schema +
                           "._quorvel_peers WHERE replica = " + std::to_string(replica))))
            return st;
        wrote = true;
    }
    // One commit covers the whole set, and a file that gained nothing is not committed at all.
    if (wrote && !(st = commit(to))) return st;
    return Status::Ok();
}

}  // namespace

// Refusal comes before any write. Both maps are read up front, so the second copy does not see
// what the first one added; those ids came from a and need no return trip.
Status CarryForgotten(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit) {
    Status st = RefuseForgotten(db, a, b);
    if (!st) return st;
    std::map<int64_t, Forgotten> fa, fb;
    if (!(st = ReadForgotten(db, a.schema, &fa)) || !(st = ReadForgotten(db, b.schema, &fb)))
        return st;
    if (!(st = CopyForgotten(db, fa, b, fb, commit))) return st;
    return CopyForgotten(db, fb, a, fa, commit);
}

// For a pair where one has forgotten the other: the side that did the forgetting still learns
// which other replicas its peer forgot. With writeB false, b is left unwritten.
Status TakeFromForgotten(sql::Connection& db, const Side& a, const Side& b, bool writeB,
                         const CommitFn& commit) {
    std::map<int64_t, Forgotten> fa, fb;
    Status st;
    if (!(st = ReadForgotten(db, a.schema, &fa)) || !(st = ReadForgotten(db, b.schema, &fb)))
        return st;
    if (fa.count(b.id) && !(st = CopyForgotten(db, fb, a, fa, commit))) return st;
    if (writeB && fb.count(a.id) && !(st = CopyForgotten(db, fa, b, fb, commit))) return st;
    return Status::Ok();
}

Status CarryResolutions(sql::Connection& db, const Side& a, const Side& b, const CommitFn& commit) {
    bool inStep = false;
    Status st = PeopleInStep(db, a, b, &inStep);
    if (!st || inStep) return st;
    ConflictState sa, sb;
    if (!(st = ReadState(db, a.schema, &sa)) || !(st = ReadState(db, b.schema, &sb))) return st;
    // What each file takes from the other: records resolved there and not here. Both lists are
    // found before either file is written, so each file's final state is known in advance.
    struct Take {
        int64_t row;
        double at;
        int64_t by;
        std::string how;
    };
    std::vector<Take> toA, toB;
    for (auto [from, to, list] : {std::tuple{&a, &b, &toB}, std::tuple{&b, &a, &toA}}) {
        sql::Statement q;
        // Row ids differ between files, so records are paired by table, key and losing version. IS
        // lets two nulls match, which = would not. A loser_ver of 0 does not tell records apart,
        // so the losing row must match too.
        if (!(st = q.Prepare(db, "SELECT x.id, o.resolved, o.resolved_by, o.resolution FROM " +
                                     from->schema + "._quorvel_conflicts AS o JOIN " + to->schema +
                                     "._quorvel_conflicts AS x ON x.tbl = o.tbl AND "
                                     "x.loser_origin IS o.loser_origin AND x.loser_ver IS "
                                     "o.loser_ver AND x.pk = o.pk AND (o.loser_ver <> 0 OR "
                                     "x.loser IS o.loser) WHERE o.resolved_seq IS NOT NULL AND "
                                     "x.resolved IS NULL ORDER BY x.id")))
            return st;
        // The join can give one unresolved row several matches; only the first is kept, so each
        // row uses one sequence number and the list size stays a true count.
        std::set<int64_t> seen;
        while (q.Step(&st))
            if (seen.insert(q.Int(0)).second)
                list->push_back(Take{q.Int(0), q.Double(1), q.Int(2), q.Text(3)});
        if (!st) return st;
    }
    // Each resolution taken uses one number, and no rows are added, so maxId stays. With maxSeq 4
    // and three to take, the final maxSeq is 7.
    const ConflictState finalA{sa.maxId, sa.maxSeq + static_cast<int64_t>(toA.size())};
    const ConflictState finalB{sb.maxId, sb.maxSeq + static_cast<int64_t>(toB.size())};
    // b is written and committed before a. If the run stops between them, b's marker already names
    // a's final state, which a has not reached if it had resolutions to take, so the next run does
    // not count the pair as in step.
    for (auto [side, list, self, other] :
         {std::tuple{&b, &toB, finalB, finalA}, std::tuple{&a, &toA, finalA, finalB}}) {
        sql::Statement u;
        if (!(st = u.Prepare(db, "UPDATE " + side->schema +
                                     "._quorvel_conflicts SET resolved = ?1, resolved_by = ?2, "
                                     "resolution = ?3, resolved_seq = ?4 WHERE id = ?5")))
            return st;
        // Numbering continues from the maxSeq read earlier, so the last row gets exactly the
        // maxSeq promised in the marker: from 4, three rows get 5, 6 and 7.
        int64_t seq = (side == &a ? sa : sb).maxSeq;
        for (const Take& t : *list) {
            u.BindDouble(1, t.at);
            u.BindInt(2, t.by);
            u.BindText(3, t.how);
            u.BindInt(4, ++seq);
            u.BindInt(5, t.row);
            if (!(st = u.Run())) return st;
        }
        const Side& peer = side == &a ? b : a;
        // The marker is written even when the list is empty, or the next PeopleInStep could not
        // match. It shares the commit with the rows it describes.
        if (!(st = WriteMarker(db, side->schema, peer.id, self, other)) || !(st = commit(*side)))
            return st;
    }
    return Status::Ok();
}

}  // namespace quorvel::replication
