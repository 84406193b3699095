// Making replicas (init, clone) and reading them (status, conflicts).
#include "replication/admin/Admin.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/posix/PosixFile.h"
#include "replication/Replica.h"
#include "replication/sqlite/Progress.h"
#include "replication/sqlite/Values.h"
#include "replication/store/Format.h"
#include "replication/store/Resolutions.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

using sql::Ident;

namespace {

std::string RandomSetId() { return IdText(RandomId()) + IdText(RandomId()); }

// A replica is a file on disk: names SQLite would take for no file at all, or a folder, are
// refused rather than read literally.
Status CheckNewReplicaPath(const std::string& path) {
    if (path.empty()) return Status::Error("empty path");
    if (path == ":memory:" || path.back() == '/')
        return FileError(path, "not a file path; a replica is a file on disk");
    return Status::Ok();
}

// Starts tracking def's table. recordRows: its existing rows become this replica's changes, to
// reach replicas that lack them; a new set has no other replica, and every replica cloned from
// this file will hold them, so they need no version (a row without a clock row is one every
// known replica holds).
Status TrackTable(sql::Connection& db, TableDef* def, bool recordRows) {
    sql::Statement s;
    Status st = s.Prepare(db, "INSERT INTO main._quorvel_tables(name, shape) VALUES(?1, ?2)");
    if (!st) return st;
    s.BindText(1, def->name);
    s.BindText(2, def->shape);
    if (!(st = s.Run())) return st;
    def->id = sqlite3_last_insert_rowid(db.get());
    if (!(st = CreateTracking(db, *def))) return st;
    if (!recordRows) return Status::Ok();
    // Existing rows count as this replica's inserts.
    std::string keys;
    for (int k : def->key) keys += ", " + Ident(def->columns[k].name);
    ProgressPhase phase("tracking " + def->name, CountIfWatched(db, def->User("main")));
    return db.Exec("INSERT INTO " + def->Pending("main") + " SELECT julianday('now')" + keys +
                   " FROM " + def->User("main") + " WHERE _quorvel_tick()");
}

// Copies the committed content of src's main database (rollback-journal mode, write lock held)
// into fd. It reads through SQLite's own file handle: opening and closing a second descriptor
// on the database would drop the process's POSIX locks on it, the write lock among them.
Status CopyCommittedBytes(sql::Connection& src, int fd) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(src.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        !file || !file->pMethods)
        return Status::Error("cannot reach the source file");
    sqlite3_int64 size = 0;
    int rc = file->pMethods->xFileSize(file, &size);
    if (rc != SQLITE_OK) return Status::Error(sqlite3_errstr(rc));
    constexpr sqlite3_int64 kChunk = 1 << 20;
    ProgressPhase phase("copying", size, "bytes");
    std::vector<char> buf(kChunk);
    for (sqlite3_int64 off = 0; off < size;) {
        int n = static_cast<int>(std::min(kChunk, size - off));
        rc = file->pMethods->xRead(file, buf.data(), n, off);
        if (rc != SQLITE_OK) return Status::Error(sqlite3_errstr(rc));
        if (int error = posix::WriteAll(fd, buf.data(), static_cast<size_t>(n)))
            return Status::Error(std::strerror(error));
        off += n;
        ProgressTick(n);
    }
    return Status::Ok();
}

// Copies source (in WAL mode, whose committed content is partly in the WAL file) into the empty
// file tmp with the backup API, through a reader of its own. The copy is left in rollback mode so
// the source's transaction can include it; it returns to WAL mode once done.
Status CopyThroughBackup(const std::string& source, const std::string& tmp) {
    sql::Connection reader, dst;
    Status st;
    if (!(st = reader.Open(source, SQLITE_OPEN_READONLY)) ||
        !(st = dst.Open(tmp, SQLITE_OPEN_READWRITE)))
        return st;
    ConfigureConnection(reader);
    sqlite3_backup* backup = sqlite3_backup_init(dst.get(), "main", reader.get(), "main");
    if (!backup) return Status::Error(dst.ErrorMessage());
    ProgressPhase phase("copying", 0, "pages");
    int rc = SQLITE_OK;
    // A slice at a time, so progress can be told; the source stays readable throughout.
    while ((rc = sqlite3_backup_step(backup, 1024)) == SQLITE_OK) {
        ProgressSetTotal(sqlite3_backup_pagecount(backup));
        ProgressTick(1024);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return Status::Error(std::string("copy failed: ") + sqlite3_errstr(rc));
    if (!(st = dst.Exec("PRAGMA main.journal_mode = DELETE"))) return st;
    return dst.Close();
}

// Tables of main whose names carry the engine's prefix but that are none of the engine's own:
// its fixed tables and the clock and pending tables of the tracked ones (tracked: name -> id).
Status ListReservedNameTables(const sql::Connection& db,
                              const std::map<std::string, std::pair<int64_t, std::string>>& tracked,
                              std::vector<std::string>* names) {
    std::set<std::string> engine(kStoreTables.begin(), kStoreTables.end());
    for (auto& [name, idShape] : tracked) {
        engine.insert("_quorvel_c" + std::to_string(idShape.first));
        engine.insert("_quorvel_p" + std::to_string(idShape.first));
    }
    sql::Statement s;
    Status st = s.Prepare(db,
                          "SELECT name FROM pragma_table_list WHERE schema = 'main' AND "
                          "type IN ('table', 'virtual') AND substr(name, 1, 9) = '_quorvel_' "
                          "ORDER BY name");
    if (!st) return st;
    names->clear();
    while (s.Step(&st))
        if (!engine.count(s.Text(0))) names->push_back(s.Text(0));
    return st;
}

// The note init gives a table rebuilt since it was tracked.
constexpr const char* kRebuiltNote =
    "rebuilt since it was tracked: its rows are compared with the other replica at the next "
    "sync, and those written meanwhile are recorded as this replica's changes";

// Refuses to end the version history of table name (tracked as id) while a replica this one
// knows of may lack some of its changes: those would be lost or undone by older versions.
// renamedTo names the table name became by ALTER TABLE ... RENAME TO (empty for other changes).
Status RefuseIfUnexchanged(const sql::Connection& db, const Side& side, const std::string& name,
                           int64_t id, const std::string& renamedTo = "") {
    TableDef def;
    def.id = id;
    std::string lacking;
    int64_t pending = 0;
    Status st = sql::QueryInt(db, def.AnyPendingSql("main"), &pending);
    if (!st) return FileError(side.path, name + ": " + st.message());
    sql::Statement newer;
    if (!(st = newer.Prepare(db, "SELECT 1 FROM " + def.Clock("main") +
                                     " WHERE origin = ?1 AND ver > ?2 LIMIT 1")))
        return FileError(side.path, name + ": " + st.message());
    for (auto& [replica, known] : side.peers) {
        if (replica == side.id) continue;
        bool lacks = pending > 0;
        for (auto it = side.vec.begin(); !lacks && it != side.vec.end(); ++it) {
            if (it->second <= At(known, it->first)) continue;
            newer.BindInt(1, it->first);
            newer.BindInt(2, At(known, it->first));
            lacks = newer.Step(&st);
            newer.Reset();
            if (!st) return FileError(side.path, name + ": " + st.message());
        }
        if (lacks) {
            lacking = IdText(replica);
            break;
        }
    }
    if (lacking.empty()) return Status::Ok();
    if (!renamedTo.empty())
        return FileError(side.path, "table " + name + " was renamed to " + renamedTo +
                                        ", which would drop its version history, and replica " +
                                        lacking +
                                        " may lack changes to it; rename it back, exchange with "
                                        "every replica, then rename it on every replica and run "
                                        "init on each");
    return FileError(side.path,
                     "table " + name +
                         " changed more than by added columns, which would drop its version "
                         "history, and replica " +
                         lacking +
                         " may lack changes to it; put the table back as it was (with its rows), "
                         "exchange with every replica, then make the change on every replica and "
                         "run init on each");
}

// Stops tracking the table tracked as id: drops its clock, pending table and triggers and
// removes it from the tracked tables. Its version history ends there.
Status ForgetTable(sql::Connection& db, int64_t id) {
    Status st = DropTracking(db, id);
    if (!st) return st;
    sql::Statement d;
    if (!(st = d.Prepare(db, "DELETE FROM main._quorvel_tables WHERE id = ?1"))) return st;
    d.BindInt(1, id);
    return d.Run();
}

}  // namespace

Status Init(const std::string& path, InitReport* report) { return Init(path, report, {}); }

Status Init(const std::string& path, InitReport* report, const ProgressCallback& progress) {
    ProgressScope watched(progress);
    *report = InitReport();
    Status st = CheckNewReplicaPath(path);
    if (!st) return st;
    struct stat info;
    bool exists = ::stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) return FileError(path, "not a regular file");
    sql::Connection db;
    st = db.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!st) return FileError(path, st.message());
    ConfigureConnection(db);
    int64_t n = 0;
    if (!(st = db.Exec("PRAGMA main.synchronous = FULL")) ||
        !(st = sql::QueryInt(db, "SELECT count(*) FROM main.sqlite_schema", &n)))
        return ReadError(path, db, st);
    if (sqlite3_db_readonly(db.get(), "main") == 1) return FileError(path, "the file is read-only");

    sql::Transaction txn(&db);
    if (!(st = txn.Begin("IMMEDIATE"))) return ReadError(path, db, st);
    RemoveStaleSuperJournals(db);
    bool replica = false;
    if (!(st = IsReplica(db, "main", &replica))) return ReadError(path, db, st);
    if (!replica) {
        report->created_set = true;
        if (!(st = CreateStore(db, RandomSetId(), RandomId())))
            return FileError(path, st.message());
    }
    Side side;
    side.schema = "main";
    side.path = path;
    if (!(st = LoadState(db, &side))) return FileError(path, st.message());
    report->set_id = side.set;
    report->replica_id = IdText(side.id);

    std::map<std::string, std::pair<int64_t, std::string>> tracked;  // name -> id, shape
    {
        sql::Statement s;
        if (!(st = s.Prepare(db, "SELECT id, name, shape FROM main._quorvel_tables"))) return st;
        while (s.Step(&st)) tracked[s.Text(1)] = {s.Int(0), s.Text(2)};
        if (!st) return FileError(path, st.message());
    }
    std::vector<std::string> names;
    if (!(st = ListUserTables(db, "main", &names))) return FileError(path, st.message());
    std::vector<std::string> reserved;
    if (!(st = ListReservedNameTables(db, tracked, &reserved)))
        return FileError(path, st.message());
    for (const std::string& name : reserved)
        report->tables.push_back(
            {name, false,
             std::string("name reserved for the engine, whose tables begin with ") +
                 kReservedPrefix + "; rename it to replicate it"});
    TableKinds kinds;
    if (!(st = ReadTableKinds(db, "main", &kinds))) return FileError(path, st.message());
    for (const std::string& name : names) {
        TableDef def;
        std::string why;
        if (!(st = ReadTableDef(db, "main", name, &def, &why, &kinds)))
            return FileError(path, name + ": " + st.message());
        TableReport tr{name, why.empty(), why};
        auto it = tracked.find(name);
        if (!why.empty()) {
            if (it != tracked.end()) {
                // It lost its key: stop tracking it, which ends its version history.
                if (!(st = RefuseIfUnexchanged(db, side, name, it->second.first))) return st;
                report->changed_columns.push_back(name);
                if (!(st = ForgetTable(db, it->second.first))) return st;
                tracked.erase(it);
            }
            report->tables.push_back(tr);
            continue;
        }
        const std::string* oldShape = it == tracked.end() ? nullptr : &it->second.second;
        if (oldShape && *oldShape != def.shape && def.shape.size() > oldShape->size() &&
            def.shape.compare(0, oldShape->size(), *oldShape) == 0) {
            // Only columns added after the others (ALTER TABLE ... ADD COLUMN): keys and their
            // versions stand, so the history is kept and only the recorded shape changes.
            report->changed_columns.push_back(name);
            report->columns_added.push_back(name);
            sql::Statement u;
            if (!(st = u.Prepare(db, "UPDATE main._quorvel_tables SET shape = ?1 WHERE id = ?2")))
                return st;
            u.BindText(1, def.shape);
            u.BindInt(2, it->second.first);
            if (!(st = u.Run())) return FileError(path, name + ": " + st.message());
        } else if (oldShape && *oldShape != def.shape) {
            // Columns or keys changed otherwise: track it afresh, its rows as this replica's
            // changes. That ends its version history, so it must not hide unexchanged changes.
            if (!(st = RefuseIfUnexchanged(db, side, name, it->second.first))) return st;
            report->changed_columns.push_back(name);
            if (!(st = ForgetTable(db, it->second.first))) return st;
            tracked.erase(it);
            it = tracked.end();
        }
        if (it == tracked.end()) {
            if (!(st = TrackTable(db, &def, !report->created_set)))
                return FileError(path, name + ": " + st.message());
            report->newly_tracked.push_back(name);
        } else {
            def.id = it->second.first;
            tracked.erase(it);
            // Rebuilt since it was tracked (its triggers went with the old table): what was
            // written meanwhile was never recorded. Init has no other file to compare with, so
            // the next exchange compares the rows.
            bool lost = false;
            if (!(st = TriggersLost(db, "main", def, &lost)) ||
                (lost && !(st = MarkForComparison(db, "main", name))))
                return FileError(path, name + ": " + st.message());
            if (lost) tr.note = kRebuiltNote;
        }
        // Triggers are rebuilt every time, so UNIQUE indexes added since are seen.
        if (!(st = CreateTriggers(db, def))) return FileError(path, name + ": " + st.message());
        if (def.rowid_alias_key)
            tr.note = (tr.note.empty() ? "" : tr.note + "; ") +
                      "INTEGER PRIMARY KEY: keys SQLite picks on two replicas can collide; such "
                      "collisions are kept as conflicts. Prefer keys unique across replicas";
        report->tables.push_back(tr);
    }
    for (auto& [name, idShape] : tracked) {
        // A table renamed (ALTER TABLE ... RENAME TO) takes its triggers along: it is tracked
        // afresh under its new name, which ends the old name's version history.
        std::string renamedTo;
        {
            sql::Statement q;
            if (!(st = q.Prepare(db,
                                 "SELECT tbl_name FROM main.sqlite_schema WHERE type = 'trigger' "
                                 "AND name = ?1")))
                return FileError(path, st.message());
            q.BindText(1, "_quorvel_t" + std::to_string(idShape.first) + "_ins");
            if (q.Step(&st)) renamedTo = q.Text(0);
            if (!st) return FileError(path, st.message());
        }
        if (!renamedTo.empty() &&
            !(st = RefuseIfUnexchanged(db, side, name, idShape.first, renamedTo)))
            return st;
        report->dropped.push_back(name);
        if (!(st = ForgetTable(db, idShape.first))) return st;
    }
    // Every tracked table now has the triggers this version makes.
    if (!(st = db.Exec("INSERT OR REPLACE INTO main._quorvel_meta(k, v) VALUES ('tracking', " +
                       std::to_string(kTrackingTriggers) + ")")))
        return FileError(path, st.message());
    std::stable_sort(report->tables.begin(), report->tables.end(),
                     [](const TableReport& x, const TableReport& y) { return x.name < y.name; });
    if (!(st = LoadTables(db, &side))) return st;
    int64_t minted = 0;
    if (!(st = Fold(db, &side, &minted)) || !(st = SaveState(db, &side))) return st;
    if (!(st = txn.Commit())) return ReadError(path, db, st);
    return Status::Ok();
}

namespace {

// The names SQLite may give the partial copy and its journals.
std::vector<std::string> PartialFiles(const std::string& tmp) {
    std::vector<std::string> files;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) files.push_back(tmp + suffix);
    return files;
}

// Clone's first stage. Guarantees that neither the new replica's name nor any name of its
// partial copy is taken: clone never overwrites a file, and a journal left beside an earlier
// partial copy would be played back onto the new one.
Status CheckCloneTarget(const std::string& newPath, const std::string& tmp) {
    if (newPath.empty()) return Status::Error("empty path for the new replica");
    Status st = CheckNewReplicaPath(newPath);
    if (!st) return st;
    struct stat info;
    if (::lstat(newPath.c_str(), &info) == 0)
        return FileError(StatusCode::kRefused, newPath,
                         "already exists; clone never overwrites a file");
    if (!(st = CheckNoJournalLeftovers(newPath))) return st;
    for (const std::string& leftover : PartialFiles(tmp))
        if (::lstat(leftover.c_str(), &info) == 0)
            return FileError(StatusCode::kRefused, leftover, "already exists; remove it first");
    return Status::Ok();
}

// Clone's second stage. Guarantees that *src has source open for writing, source is a replica,
// and *mode is its journal mode.
Status OpenCloneSource(const std::string& source, sql::Connection* src, std::string* mode) {
    Status st = OpenReplicaFile(source, true, src);
    if (!st) return st;
    bool replica = false;
    if (!(st = IsReplica(*src, "main", &replica))) return ReadError(source, *src, st);
    if (!replica)
        return FileError(StatusCode::kNotReplica, source, "not a replica (run init first)");
    if (!(st = JournalMode(*src, "main", mode))) return ReadError(source, *src, st);
    return Status::Ok();
}

// Clone's third stage, inside txn (not yet begun) on src with the empty partial copy attached as
// "copy" and open as out. Guarantees that src holds source's write lock, so nothing changes
// before the bookkeeping commits, that the copy holds source's last commit, and that out is
// closed.
Status CopyUnderWriteLock(sql::Connection& src, sql::Transaction& txn, const std::string& source,
                          const std::string& newPath, const std::string& tmp,
                          const std::string& mode, posix::FileDescriptor& out) {
    Status st;
    if (!(st = txn.Begin("DEFERRED"))) return ReadError(source, src, st);
    // Take the source's write lock (writers wait, readers go on) before the copy is made.
    if (!(st = src.Exec("UPDATE main._quorvel_meta SET v = v WHERE k = 'clock'")))
        return ReadError(source, src, st);
    RemoveStaleSuperJournals(src);
    if (mode == "wal") {
        if (!(st = CopyThroughBackup(source, tmp))) return FileError(newPath, st.message());
    } else {
        // In rollback-journal mode the file itself holds exactly the last commit while the
        // write lock is held, so its bytes are the copy.
        if (!(st = CopyCommittedBytes(src, out.get())))
            return FileError(newPath, "copy failed: " + st.message());
    }
    // Closed before SQLite first locks the copy: closing a descriptor drops the process's locks
    // on the file.
    if (int error = out.close())
        return FileError(newPath, std::string("copy failed: ") + std::strerror(error));
    // The copy was written behind the connection's back; reading its schema once makes the
    // connection see the copied tables.
    int64_t objects = 0;
    if (!(st = sql::QueryInt(src, "SELECT count(*) FROM copy.sqlite_schema", &objects)))
        return FileError(newPath, st.message());
    if (objects == 0) return FileError(newPath, "copy failed: the copy is empty");
    return Status::Ok();
}

// The SQL that makes the copy a replica of its own, id newId, from the source's bookkeeping in
// side: its own changes since clock before, what it knows, and no conflicts yet.
std::string CopyBookkeepingSql(const Side& side, int64_t before, int64_t newId) {
    std::string copySql;
    for (auto& [name, def] : side.tables) {
        copySql += "INSERT OR REPLACE INTO " + def.Clock("copy") + " SELECT * FROM " +
                   def.Clock("main") + " WHERE origin = " + std::to_string(side.id) +
                   " AND ver > " + std::to_string(before) + ";";
        copySql += "DELETE FROM " + def.Pending("copy") + ";";
    }
    copySql +=
        "DELETE FROM copy._quorvel_vector; INSERT INTO copy._quorvel_vector SELECT * FROM "
        "main._quorvel_vector;"
        "DELETE FROM copy._quorvel_peers; INSERT INTO copy._quorvel_peers SELECT * FROM "
        "main._quorvel_peers WHERE replica <> " +
        std::to_string(newId) +
        ";"
        "INSERT OR REPLACE INTO copy._quorvel_peers SELECT " +
        std::to_string(side.id) +
        ", origin, ver FROM main._quorvel_vector;"
        // The source is known to the copy even when it holds nothing yet.
        "INSERT OR IGNORE INTO copy._quorvel_peers VALUES(" +
        std::to_string(side.id) + ", " + std::to_string(kKnownPeerOrigin) +
        ", 0);"
        "DELETE FROM copy._quorvel_collected; INSERT INTO copy._quorvel_collected SELECT * FROM "
        "main._quorvel_collected;"
        "DELETE FROM copy._quorvel_conflicts;"
        "UPDATE copy._quorvel_meta SET v = " +
        std::to_string(side.clock) +
        " WHERE k = 'clock';"
        "UPDATE copy._quorvel_meta SET v = " +
        std::to_string(newId) + " WHERE k = 'replica';";
    return copySql;
}

// Clone's fourth stage, in the transaction of the third. Guarantees, once the caller commits,
// that the source's pending changes are versions, the source knows the new replica *newId, and
// the copy carries its own id, clock and knowledge; the commit also makes the copied bytes
// durable. Until then nothing of it is written.
Status RecordCopy(sql::Connection& src, const std::string& source, const std::string& newPath,
                  int64_t* newId) {
    Side side;
    side.schema = "main";
    side.path = source;
    Status st;
    if (!(st = LoadState(src, &side)) || !(st = LoadTables(src, &side)))
        return ReadError(source, src, st);
    int64_t before = side.clock;
    int64_t minted = 0;
    if (!(st = Fold(src, &side, &minted))) return st;
    *newId = RandomId();
    while (*newId == side.id || side.peers.count(*newId)) *newId = RandomId();
    // Registered before the copy exists: no replica may collect a tombstone the copy lacks.
    side.peers[*newId] = side.vec;
    if (!(st = SaveState(src, &side))) return ReadError(source, src, st);
    const std::vector<FileRef> files{{"main", source}, {"copy", newPath}};
    if (!(st = src.Exec(CopyBookkeepingSql(side, before, *newId))))
        return FailureIn(src, files, 1, st);
    return Status::Ok();
}

// Clone's last stage, after the commit. Guarantees that the copy, in the source's journal mode,
// stands at newPath and that its name there is durable; link() fails rather than replace a file
// that appeared meanwhile. On failure newPath is untouched.
Status PublishCopy(sql::Connection& src, const std::string& newPath, const std::string& tmp,
                   const std::string& mode) {
    Status st;
    if (!(st = src.Exec("DETACH copy"))) return FileError(newPath, st.message());
    if (mode == "wal") {
        sql::Connection dst;
        st = dst.Open(tmp, SQLITE_OPEN_READWRITE);
        if (st) st = dst.Exec("PRAGMA main.journal_mode = WAL");
        if (st) st = dst.Close();
        if (!st) return FileError(newPath, st.message());
    }
    if (!(st = CheckNoJournalLeftovers(newPath))) return st;
    if (::link(tmp.c_str(), newPath.c_str()) != 0) {
        int err = errno;
        return FileError(newPath, err == EEXIST ? "already exists; clone never overwrites a file"
                                                : std::strerror(err));
    }
    ::unlink(tmp.c_str());
    posix::SyncFolder(posix::DirectoryOf(newPath));
    return Status::Ok();
}

// Takes back the source's record of a new replica that never came to be.
void Unregister(sql::Connection& src, int64_t newId) {
    sql::Statement d;
    if (d.Prepare(src, "DELETE FROM main._quorvel_peers WHERE replica = ?1")) {
        d.BindInt(1, newId);
        (void)d.Run();
    }
}

}  // namespace

Status ForgetUnbornReplica(const std::string& source, const std::string& replicaId) {
    char* end = nullptr;
    const unsigned long long id = std::strtoull(replicaId.c_str(), &end, 16);
    if (replicaId.empty() || *end) return Status::Error("not a replica id: " + replicaId);
    sql::Connection src;
    Status st = OpenReplica(source, true, &src);
    if (!st) return st;
    Unregister(src, static_cast<int64_t>(id));
    return Status::Ok();
}

// The copy is written beside the new replica under a partial name, removed on any failure, and
// takes the new name only once it is complete and committed.
Status CloneFile(const std::string& source, const std::string& newPath, std::string* newReplicaId,
                 const ProgressCallback& progress) {
    ProgressScope watched(progress);
    const std::string tmp = newPath + ".quorvel-partial";
    Status st = CheckCloneTarget(newPath, tmp);
    if (!st) return st;
    sql::Connection src;
    std::string mode;
    if (!(st = OpenCloneSource(source, &src, &mode))) return st;

    // The copy holds what the source holds, so it is as private as the source: it takes the
    // source's permission bits (within the umask, as cp does), and its journals follow it.
    struct stat info;
    if (!(st = CheckFile(source, &info))) return st;
    const mode_t bits = (info.st_mode & 0777) | S_IRUSR | S_IWUSR;
    posix::FileDescriptor out(posix::OpenRetrying(tmp, O_WRONLY | O_CREAT | O_EXCL, bits));
    if (!out.valid()) return FileError(tmp, std::strerror(errno));
    posix::RemoveOnExit partial(PartialFiles(tmp));

    // The copy joins the source's transaction, so the source's pending changes, its record of
    // the new replica and the copy's own bookkeeping commit together. It is attached while still
    // empty, as ATTACH and the synchronous setting belong outside a transaction.
    if (!(st = AttachReplicaFile(src, tmp, "copy"))) return st;
    sql::Transaction txn(&src);
    int64_t newId = 0;
    if (!(st = CopyUnderWriteLock(src, txn, source, newPath, tmp, mode, out)) ||
        !(st = RecordCopy(src, source, newPath, &newId)))
        return st;
    if (!(st = txn.Commit())) return FailureIn(src, {{"main", source}, {"copy", newPath}}, 0, st);

    if (!(st = PublishCopy(src, newPath, tmp, mode))) {
        Unregister(src, newId);
        return st;
    }
    partial.Keep();
    if (newReplicaId) *newReplicaId = IdText(newId);
    return Status::Ok();
}

namespace {

// A replica opened for reading as of one moment, its bookkeeping loaded.
struct FileLook {
    sql::Connection db;
    sql::Transaction txn;
    Side side;
};

Status LookInto(const std::string& path, FileLook* look) {
    Status st = OpenReplica(path, false, &look->db);
    if (!st) return st;
    look->txn = sql::Transaction(&look->db);
    if (!(st = look->txn.Begin("DEFERRED"))) return ReadError(path, look->db, st);
    look->side.schema = "main";
    look->side.path = path;
    if (!(st = LoadState(look->db, &look->side))) return ReadError(path, look->db, st);
    return Status::Ok();
}

}  // namespace

Status FileStatus(const std::string& path, ReplicaStatus* out) {
    *out = ReplicaStatus();
    FileLook look;
    Status st = LookInto(path, &look);
    if (!st) return st;
    sql::Connection& db = look.db;
    const Side& side = look.side;
    out->set_id = side.set;
    out->replica_id = IdText(side.id);
    JournalMode(db, "main", &out->journal_mode);
    std::vector<std::pair<int64_t, std::string>> tables;
    {
        sql::Statement s;
        if (!(st = s.Prepare(db, "SELECT id, name FROM main._quorvel_tables ORDER BY name")))
            return st;
        while (s.Step(&st)) tables.push_back({s.Int(0), s.Text(1)});
        if (!st) return ReadError(path, db, st);
    }
    int64_t pendingTotal = 0;
    for (auto& [id, name] : tables) {
        TableDef def;
        def.id = id;
        def.name = name;
        TableCount tc{name, 0};
        if (!(st = sql::QueryInt(db, "SELECT count(*) FROM " + def.User("main"), &tc.rows)))
            return ReadError(path, db, st);
        out->tables.push_back(tc);
        int64_t p = 0;
        if (!(st = sql::QueryInt(db, "SELECT count(*) FROM " + def.Pending("main"), &p)))
            return ReadError(path, db, st);
        pendingTotal += p;
    }
    out->unexchanged_local_changes = pendingTotal;
    for (auto& [replica, known] : side.peers) {
        if (replica == side.id) continue;
        PeerLag lag{IdText(replica), pendingTotal};
        for (auto& [id, name] : tables) {
            TableDef def;
            def.id = id;
            int64_t n = 0;
            sql::Statement s;
            if (!(st = s.Prepare(db, "SELECT count(*) FROM " + def.Clock("main") +
                                         " WHERE origin = ?1 AND ver > ?2")))
                return st;
            s.BindInt(1, side.id);
            s.BindInt(2, At(known, side.id));
            if (s.Step(&st)) n = s.Int(0);
            if (!st) return ReadError(path, db, st);
            lag.missing += n;
        }
        out->peers.push_back(lag);
    }
    // Records a restore or a dismissal settled are kept, but no longer wait for anyone.
    if (!HasColumn(db, "main", "_quorvel_conflicts", "resolved"))
        return sql::QueryInt(db, "SELECT count(*) FROM main._quorvel_conflicts", &out->conflicts);
    sql::Statement c;
    if (!(st = c.Prepare(db,
                         "SELECT count(*) - count(resolved), count(resolved) FROM "
                         "main._quorvel_conflicts")))
        return ReadError(path, db, st);
    if (c.Step(&st)) {
        out->conflicts = c.Int(0);
        out->resolved_conflicts = c.Int(1);
    }
    return st ? st : ReadError(path, db, st);
}

namespace {

// What from holds that to lacks: its users' changes not yet recorded (each key once) and its
// versions beyond to's vector, origin by origin, as an exchange would carry them.
Status CountFrom(const std::string& from, const Side& to, int64_t* waiting) {
    *waiting = 0;
    FileLook look;
    Status st = LookInto(from, &look);
    if (!st) return st;
    sql::Connection& db = look.db;
    Side& side = look.side;
    if (!(st = LoadTables(db, &side))) return ReadError(from, db, st);
    for (auto& [name, def] : side.tables) {
        int64_t n = 0;
        if (!(st = sql::QueryInt(db, "SELECT count(*) FROM (" + def.PendingKeysSql("main") + ")",
                                 &n)))
            return ReadError(from, db, st);
        *waiting += n;
        sql::Statement s;
        if (!(st = s.Prepare(db, "SELECT count(*) FROM " + def.Clock("main") +
                                     " WHERE origin = ?1 AND ver > ?2")))
            return ReadError(from, db, st);
        for (auto& [origin, ver] : side.vec) {
            if (ver <= At(to.vec, origin)) continue;
            s.BindInt(1, origin);
            s.BindInt(2, At(to.vec, origin));
            if (s.Step(&st)) *waiting += s.Int(0);
            if (!st) return ReadError(from, db, st);
            s.Reset();
        }
    }
    return Status::Ok();
}

}  // namespace

Status CountFileWaiting(const std::string& a, const std::string& b, int64_t* aToB, int64_t* bToA) {
    Side sa, sb;
    {
        FileLook la, lb;
        Status st;
        if (!(st = LookInto(a, &la)) || !(st = LookInto(b, &lb))) return st;
        sa = la.side;
        sb = lb.side;
    }
    Status st = CountFrom(a, sb, aToB);
    return st ? CountFrom(b, sa, bToA) : st;
}

namespace {

std::string RenderRow(const std::vector<std::string>& cols, const Row& row, bool full) {
    std::string s;
    for (size_t c = 0; c < row.size(); ++c) {
        if (c) s += ", ";
        s += (c < cols.size() ? cols[c] : "?") + "=" + Shown(row[c], full);
    }
    return s;
}

}  // namespace

Status ListFileConflicts(const std::string& path, const ConflictListing& how,
                         const std::function<Status(const ConflictRecord&)>& each) {
    sql::Connection db;
    Status st = OpenReplica(path, false, &db);
    if (!st) return st;
    // One read transaction, so the listing is one consistent state of the file.
    sql::Transaction txn(&db);
    if (!(st = txn.Begin("DEFERRED"))) return ReadError(path, db, st);
    sql::Statement s;
    if (!(st = s.Prepare(db,
                         "SELECT tbl, cols, pk, winner, winner_origin, winner_time, loser, "
                         "loser_origin, loser_time, reason, detected, loser_ver, " +
                             ResolutionColumns(db, "main") +
                             " FROM main._quorvel_conflicts ORDER BY id")))
        return ReadError(path, db, st);
    while (s.Step(&st)) {
        ConflictRecord c;
        if (s.Type(12) != SQLITE_NULL) {
            if (!how.include_resolved) continue;
            c.resolved_time = TimeText(s.Double(12));
            c.resolved_by = IdText(s.Int(13));
            c.resolution = s.Text(14);
        }
        c.id = ConflictId(s.Text(0), s.BlobView(2), s.Int(7), s.Int(11), s.BlobView(6),
                          s.Type(6) == SQLITE_NULL);
        c.table = s.Text(0);
        std::vector<std::string> cols;
        std::string names = s.Text(1);
        for (size_t start = 0;;) {
            size_t end = names.find('\x1f', start);
            cols.push_back(names.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        Row key, row;
        DecodeRow(s.BlobView(2), &key);
        for (size_t k = 0; k < key.size(); ++k)
            c.key += (k ? ", " : "") + Shown(key[k], how.full_values);
        // Each side is decoded straight from SQLite's buffer and dropped once rendered.
        auto side = [&](int col, std::string* text) {
            if (s.Type(col) == SQLITE_NULL) {
                *text = "(deleted)";
            } else if (DecodeRow(s.BlobView(col), &row)) {
                *text = RenderRow(cols, row, how.full_values);
            } else {
                *text = "(unreadable)";
            }
            row.clear();
        };
        side(3, &c.winner);
        c.winner_replica = IdText(s.Int(4));
        c.winner_time = TimeText(s.Double(5));
        side(6, &c.loser);
        c.loser_replica = IdText(s.Int(7));
        c.loser_time = TimeText(s.Double(8));
        c.reason = s.Text(9);
        c.detected_time = TimeText(s.Double(10));
        if (!(st = each(c))) return st;
    }
    return st ? st : ReadError(path, db, st);
}

Status CheckReplicaFile(const std::string& path) {
    sql::Connection db;
    return OpenReplica(path, true, &db);
}

}  // namespace quorvel::replication
