// Marking a replica's tables for a rescan: the next exchange compares their rows with the other
// file's and records the rows written where no trigger saw them as this replica's changes.
#include "replication/admin/Admin.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

Status MarkFileForRescan(const std::string& path, const std::vector<std::string>& tables) {
    sql::Connection db;
    Status st = OpenReplica(path, true, &db);
    if (!st) return st;
    Side side;
    side.schema = "main";
    side.path = path;
    sql::Transaction txn(&db);
    if (!(st = txn.Begin("IMMEDIATE"))) return ReadError(path, db, st);
    if (!(st = LoadIds(db, &side)) || !(st = LoadTables(db, &side))) return ReadError(path, db, st);
    std::vector<std::string> names = tables;
    if (names.empty())
        for (auto& [name, def] : side.tables) names.push_back(name);
    for (const std::string& name : names) {
        if (!side.tables.count(name))
            return FileError(path, "no replicated table named " + name +
                                       " (status lists the replicated tables)");
        if (!(st = MarkForComparison(db, "main", name))) return ReadError(path, db, st);
    }
    if (!(st = txn.Commit())) return ReadError(path, db, st);
    return Status::Ok();
}

}  // namespace quorvel::replication
