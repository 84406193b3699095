// reissue: a file whose versions of one replica went a different way from another file's (a file
// restored from an older copy and changed, a file copied by hand and used as a replica) gives its
// versions since the point they share new numbers, as changes of its own.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "replication/Replica.h"
#include "replication/store/Format.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

Status ReissueVersions(const std::string& path, const std::string& replicaId,
                       const std::string& afterText, ReissueReport* report) {
    *report = ReissueReport{};
    std::string want = replicaId;
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (want.size() != 16 || want.find_first_not_of("0123456789abcdef") != std::string::npos) {
        report->failure = ResolveFailure::kUnknownId;
        return FileError(path, "'" + replicaId +
                                   "' is not a replica id (16 hexadecimal digits, as status "
                                   "shows them)");
    }
    const int64_t origin = static_cast<int64_t>(std::strtoull(want.c_str(), nullptr, 16));
    char* end = nullptr;
    const long long after = std::strtoll(afterText.c_str(), &end, 10);
    if (afterText.empty() || *end || after < 0 || after > (int64_t{1} << 60))
        return FileError(path, "'" + afterText + "' is not a version (a number, 0 or more)");
    sql::Connection db;
    Status st = OpenReplica(path, true, &db);
    if (!st) return st;
    sql::Transaction txn(&db);
    if (!(st = txn.Begin("IMMEDIATE"))) return ReadError(path, db, st);
    Side side;
    side.schema = "main";
    side.path = path;
    int64_t minted = 0;
    bool upgraded = false;
    if (!(st = LoadTables(db, &side)) || !(st = LoadState(db, &side)) ||
        !(st = UpgradeFile(db, side, &upgraded)) || !(st = Fold(db, &side, &minted)))
        return ReadError(path, db, st);
    report->origin = want;
    report->replica = IdText(side.id);
    if (!side.vec.count(origin) && side.id != origin) {
        report->failure = ResolveFailure::kUnknownId;
        return FileError(path, "holds no versions of replica " + want);
    }
    const int64_t top = At(side.vec, origin);
    // A copy that made nothing since still takes an id of its own.
    if (top <= after && side.id != origin) {
        if (!(st = SaveState(db, &side)) || !(st = txn.Commit())) return ReadError(path, db, st);
        return Status::Ok();
    }
    // The file that carries the id itself takes a new one: the replica it was copied from goes
    // on under the old id.
    const bool ownId = side.id == origin;
    const int64_t to = ownId ? RandomId() : side.id;
    const int64_t base = std::max(side.clock, At(side.vec, to));
    for (auto& [name, def] : side.tables) {
        sql::Statement count, move;
        if (!(st = count.Prepare(db, "SELECT count(*) FROM " + def.Clock("main") +
                                         " WHERE origin = ?1 AND ver > ?2")) ||
            !(st = move.Prepare(db, "UPDATE " + def.Clock("main") +
                                        " SET origin = ?3, ver = ?4 + ver - ?2 WHERE origin = "
                                        "?1 AND ver > ?2")))
            return ReadError(path, db, st);
        count.BindInt(1, origin);
        count.BindInt(2, after);
        if (!count.Step(&st)) return ReadError(path, db, st);
        report->versions += count.Int(0);
        move.BindInt(1, origin);
        move.BindInt(2, after);
        move.BindInt(3, to);
        move.BindInt(4, base);
        if (!(st = move.Run())) return ReadError(path, db, st);
    }
    // The versions that went under the new numbers lie above base by their distance from after.
    side.clock = base + std::max<int64_t>(0, top - after);
    // Where this file dropped the records of versions of origin after `after` (every replica it
    // knew of held them), which keys they changed is not known any more: every row without a
    // record is re-issued, so that none of them is left behind.
    if (At(side.collected, origin) > after) {
        for (auto& [name, def] : side.tables) {
            std::string keys, cols, match, notNull;
            for (size_t k = 0; k < def.key.size(); ++k) {
                const std::string col = "u." + sql::Ident(def.columns[def.key[k]].name);
                const std::string kn = "k" + std::to_string(k);
                keys += (k ? ", " : "") + col;
                cols += kn + ", ";
                match += std::string(k ? " AND " : "") + col + " COLLATE " + def.key_collation[k] +
                         " = c." + kn;
                notNull += std::string(k ? " AND " : "") + col + " IS NOT NULL";
            }
            sql::Statement add;
            if (!(st = add.Prepare(db, "INSERT INTO " + def.Clock("main") + "(" + cols +
                                           "ver, origin, del, t) SELECT " + keys +
                                           ", ?1 + row_number() OVER (), ?2, 0, julianday('now') "
                                           "FROM " +
                                           def.User("main") + " AS u WHERE " + notNull +
                                           " AND NOT EXISTS (SELECT 1 FROM " + def.Clock("main") +
                                           " AS c WHERE " + match + ")")))
                return ReadError(path, db, st);
            add.BindInt(1, side.clock);
            add.BindInt(2, to);
            if (!(st = add.Run())) return ReadError(path, db, st);
            const int64_t n = sqlite3_changes64(db.get());
            report->versions += n;
            side.clock += n;
        }
    }
    side.vec[to] = side.clock;
    side.vec[origin] = std::min<int64_t>(top, after);
    History& h = side.hist[origin];
    // The way this file leaves is never taken up again.
    auto first = std::upper_bound(h.begin(), h.end(),
                                  std::make_pair(static_cast<int64_t>(after), ~uint64_t{0}));
    if (first != h.end()) {
        History& gone = side.dropped[origin];
        if (!std::binary_search(gone.begin(), gone.end(), *first)) {
            gone.push_back(*first);
            std::sort(gone.begin(), gone.end());
        }
    }
    h.erase(std::upper_bound(h.begin(), h.end(),
                             std::make_pair(static_cast<int64_t>(after), ~uint64_t{0})),
            h.end());
    for (auto& [replica, known] : side.peers)
        if (At(known, origin) > after) known[origin] = after;
    if (At(side.collected, origin) > after) side.collected[origin] = after;
    if (ownId) {
        // The replica this file was taken for is one of its peers now, known to hold its own
        // versions up to the shared point.
        VersionVector& known = side.peers[origin];
        known[origin] = known.count(origin) ? std::min<int64_t>(known[origin], after) : after;
        side.hist[to].clear();
        side.id = to;
        sql::Statement s;
        if (!(st = s.Prepare(db, "UPDATE main._quorvel_meta SET v = ?1 WHERE k = 'replica'")))
            return ReadError(path, db, st);
        s.BindInt(1, to);
        if (!(st = s.Run())) return ReadError(path, db, st);
    }
    report->replica = IdText(to);
    report->new_id = ownId;
    if (!(st = SaveState(db, &side)) || !(st = txn.Commit())) return ReadError(path, db, st);
    return Status::Ok();
}

}  // namespace quorvel::replication
