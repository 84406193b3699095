// Turning compaction on for a replica that was upgraded from the first replica format.
#include "replication/Replica.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

Status EnableCompaction(const std::string& path) {
    sql::Connection db;
    Status st = OpenReplica(path, true, &db);
    if (!st) return st;
    Side side;
    side.schema = "main";
    side.path = path;
    if (!(st = LoadIds(db, &side))) return ReadError(path, db, st);
    if (side.compact) return Status::Ok();
    sql::Transaction txn(&db);
    // The collected horizon so far only covered tombstones: starting it again makes the next
    // exchange drop every clock row already held everywhere.
    if (!(st = txn.Begin("IMMEDIATE")) ||
        !(st = db.Exec("INSERT OR REPLACE INTO main._quorvel_meta(k, v) VALUES ('compact', 1);"
                       "DELETE FROM main._quorvel_collected")) ||
        !(st = txn.Commit()))
        return ReadError(path, db, st);
    return Status::Ok();
}

}  // namespace quorvel::replication
