/*
 * Carries one replica's changes to another process as a stream of frames, then checks that both
 * files agree. ReadRequest states what a receiver holds, ExportReplica answers with blocks of rows
 * closed by an end frame, and FillMirror turns that stream into a schema named peer beside the
 * receiver's own tables. The order of blocks matters: the engine's bookkeeping comes first,
 * because the mirror's tables, ids and version limits are read from it. Afterwards ClearDebts
 * drops the conflict records that were delivered, and SendSettledRows and CompareSettledRows walk
 * the exchanged keys and compare what each file holds there.
 */
#include "replication/remote/Transfer.h"

#include <sqlite3.h>

#include <map>
#include <vector>

#include "replication/remote/Protocol.h"
#include "replication/sqlite/Progress.h"
#include "replication/sqlite/Values.h"
#include "replication/store/Format.h"
#include "replication/store/Keys.h"

namespace quorvel::replication {

using sql::Ident;

namespace {

// The payload is the kind, the table, the number of columns and then their names, in the order
// BeginBlock reads them. Row frames name neither table nor kind, so a row belongs to the block
// sent last before it.
Frame Block(const std::string& kind, const std::string& table,
            const std::vector<std::string>& columns) {
    PayloadWriter w;
    w.Bytes(kind).Bytes(table).Varint(columns.size());
    for (const std::string& c : columns) w.Bytes(c);
    return Frame{kBlock, w.Take()};
}

// Sends the rows of query as one block.
Status SendQuery(sql::Connection& db, const std::string& query, const std::string& kind,
                 const std::string& table, const FrameSend& send,
                 const std::vector<std::pair<int, int64_t>>& binds = {}) {
    sql::Statement s;
    Status st = s.Prepare(db, query);
    if (!st) return st;
    std::vector<std::string> columns;
    // The names come from the prepared statement, before any row is read, so a query without rows
    // still sends its block. The receiver depends on that: it notes a table as sent whole when it
    // sees the "rows" block, even if the table is empty.
    for (int c = 0; c < s.Columns(); ++c) columns.push_back(sqlite3_column_name(s.get(), c));
    if (!(st = send(Block(kind, table, columns)))) return st;
    for (auto& [i, v] : binds) s.BindInt(i, v);
    Row row(columns.size());
    // Step returns false both after the last row and on an error. Only st tells the two apart,
    // which is why it is returned after the loop.
    while (s.Step(&st)) {
        for (size_t c = 0; c < row.size(); ++c) row[c] = Value::From(s.Value(static_cast<int>(c)));
        PayloadWriter w;
        w.Row(row);
        if (!(st = send(Frame{kRow, w.Take()}))) return st;
    }
    return st;
}

// Lists the key columns as the clock and pending tables name them, by position and not by the
// user's names: a key of two columns gives "k0, k1".
std::string KeyColumns(const TableDef& d) {
    std::string keys;
    for (size_t k = 0; k < d.key.size(); ++k) keys += (k ? ", k" : "k") + std::to_string(k);
    return keys;
}

// A failed prepare or step gives false, the same answer as a missing table. The schema goes into
// the SQL text as it stands, so it must be a plain schema name, while the table's name is bound.
bool TableExists(const sql::Connection& db, const std::string& schema, const std::string& name) {
    int64_t n = 0;
    sql::Statement s;
    if (!s.Prepare(db, "SELECT count(*) FROM " + schema +
                           ".sqlite_schema WHERE type = 'table' AND name = ?1"))
        return false;
    s.BindText(1, name);
    Status st;
    return s.Step(&st) && (n = s.Int(0)) > 0;
}

// A replica read as of one moment: its connection, a read transaction and its tracked tables.
class ReplicaLook {
public:
    Status Open(const std::string& path) {
        side.schema = "main";
        side.path = path;
        Status st = OpenReplica(path, false, &db);
        if (!st) return st;
        // The transaction begins before the tables are loaded, so that the definitions and the
        // rows read later through db come from one snapshot. A deferred transaction takes that
        // snapshot at its first read, not here.
        if (!(st = look_.Begin("DEFERRED"))) return ReadError(path, db, st);
        return LoadTables(db, &side);
    }

    sql::Connection db;
    Side side;

private:
    // Declared after db because it points to it: members are destroyed in reverse order, so the
    // transaction goes while the connection still exists.
    sql::Transaction look_{&db};
};

// A foreign key from one replicated table to another, by column names.
struct ParentLink {
    // Both pointers lead into the tables of the Side the link was made from, so that Side must
    // outlive the link and its tables must not be reloaded meanwhile. childCols[i] refers to
    // parentCols[i], and the two lists have the same length in a link that ParentLinks hands out.
    const TableDef* child = nullptr;
    const TableDef* parent = nullptr;
    std::vector<std::string> childCols, parentCols;
};

// SQLite reports a foreign key as one row per column, so the rows are gathered by the key's id.
// Keys whose parent is not among side's tables are dropped, as are keys whose columns cannot be
// paired. links is only appended to.
Status ParentLinks(const sql::Connection& db, const Side& side, std::vector<ParentLink>* links) {
    for (auto& [name, def] : side.tables) {
        sql::Statement s;
        Status st = s.Prepare(db,
                              "SELECT id, \"table\", \"from\", \"to\" FROM "
                              "pragma_foreign_key_list(?1, 'main') ORDER BY id, seq");
        if (!st) return st;
        s.BindText(1, name);
        std::map<int64_t, ParentLink> byId;
        std::map<int64_t, bool> usable;
        while (s.Step(&st)) {
            ParentLink& l = byId[s.Int(0)];
            l.child = &def;
            // The parent is looked up at the first row of each id only. The comparison ignores
            // case because SQLite's table names do: a key may say "Orders" for a table created as
            // "orders".
            if (!usable.count(s.Int(0))) {
                usable[s.Int(0)] = false;
                for (auto& [pn, pd] : side.tables)
                    if (sqlite3_stricmp(pn.c_str(), s.Text(1).c_str()) == 0) {
                        l.parent = &pd;
                        usable[s.Int(0)] = true;
                    }
            }
            if (!l.parent) continue;
            l.childCols.push_back(s.Text(2));
            // A null "to" means that the foreign key names no parent columns and so refers to the
            // parent's primary key, position by position. With a parent key of (a, b), the first
            // row adds a and the second adds b, as the rows come sorted by seq.
            if (s.Type(3) == SQLITE_NULL) {
                const size_t i = l.parentCols.size();
                // More child columns than the parent's key has leaves nothing to pair this one
                // with, so the whole link is marked unusable.
                if (i >= l.parent->key.size()) {
                    usable[s.Int(0)] = false;
                    continue;
                }
                l.parentCols.push_back(l.parent->columns[l.parent->key[i]].name);
            } else {
                l.parentCols.push_back(s.Text(3));
            }
        }
        if (!st) return st;
        for (auto& [id, l] : byId)
            if (usable[id]) links->push_back(std::move(l));
    }
    return Status::Ok();
}

// The parent rows that the child rows of link standing at versions of origin ?1 in (?2, ?3]
// refer to (or, whole, that any child row refers to).
std::string ParentRowsSql(const ParentLink& link, bool whole) {
    const TableDef& c = *link.child;
    std::string on, match;
    // The clock's key and the row's own key may be spelled differently under a collation such as
    // NOCASE. Naming the collation on the left operand makes SQLite compare with it, so such a row
    // is still found.
    for (size_t k = 0; k < c.key.size(); ++k)
        on += std::string(k ? " AND " : "") + "u." + Ident(c.columns[c.key[k]].name) + " COLLATE " +
              c.key_collation[k] + " = x.k" + std::to_string(k);
    for (size_t i = 0; i < link.childCols.size(); ++i)
        match += std::string(i ? " AND " : "") + "p." + Ident(link.parentCols[i]) + " = u." +
                 Ident(link.childCols[i]);
    // For a whole table the child rows are read directly and the query has no parameters.
    // Otherwise the clock picks the children by version. The inner joins drop versions whose row
    // is gone, and also children with a null in the foreign key, since null equals nothing.
    std::string from = whole ? c.User("main") + " AS u"
                             : c.Clock("main") + " AS x JOIN " + c.User("main") + " AS u ON " + on;
    // DISTINCT sends a parent shared by many children once per query. The same parent can still
    // come again for another link or origin, which the receiver's INSERT OR IGNORE absorbs.
    return "SELECT DISTINCT " + link.parent->ColumnList("p.") + " FROM " + from + " JOIN " +
           link.parent->User("main") + " AS p ON " + match +
           (whole ? "" : " WHERE x.origin = ?1 AND x.ver > ?2 AND x.ver <= ?3");
}

}  // namespace

// The order is the replica id, a count with pairs of origin and version, then a count with table
// names. DecodeRequest must read the same order; it does not look at the frame's type, so the
// caller has to tell requests apart by it.
Frame EncodeRequest(uint8_t type, const ExportRequest& request) {
    PayloadWriter w;
    w.Int(request.for_replica).Varint(request.have.size());
    for (auto& [origin, ver] : request.have) w.Int(origin).Int(ver);
    w.Varint(request.whole.size());
    for (const std::string& t : request.whole) w.Bytes(t);
    return Frame{type, w.Take()};
}

Status DecodeRequest(const Frame& frame, ExportRequest* request) {
    *request = ExportRequest{};
    PayloadReader r(frame.payload);
    uint64_t n = 0;
    // Each entry takes at least a byte, so a count larger than the payload cannot be true: 20
    // bytes cannot hold 21 pairs. It is refused before the loop begins.
    bool ok = r.Int(&request->for_replica) && r.Varint(&n) && n <= frame.payload.size();
    for (uint64_t i = 0; ok && i < n; ++i) {
        int64_t origin = 0, ver = 0;
        ok = r.Int(&origin) && r.Int(&ver);
        // If an origin is listed twice, the later version wins.
        request->have[origin] = ver;
    }
    ok = ok && r.Varint(&n) && n <= frame.payload.size();
    for (uint64_t i = 0; ok && i < n; ++i) {
        std::string t;
        ok = r.Bytes(&t);
        request->whole.insert(t);
    }
    // Bytes left over are as malformed as missing ones. On this error request may be partly
    // filled, so callers must not use it.
    if (!ok || !r.AtEnd()) return Status::Error("a malformed request");
    return Status::Ok();
}

// Builds the receiver's request from one look at its file: its id, its version vector, and the
// tables LostTracking reports, which are asked for whole and not by version. Nothing is folded
// here, unlike in ExportReplica.
Status ReadRequest(const std::string& path, ExportRequest* request) {
    *request = ExportRequest{};
    ReplicaLook r;
    Status st = r.Open(path);
    if (!st) return st;
    if (!(st = LoadState(r.db, &r.side))) return ReadError(path, r.db, st);
    request->for_replica = r.side.id;
    request->have = r.side.vec;
    if (!(st = LostTracking(r.db, r.side, &request->whole))) return ReadError(path, r.db, st);
    return Status::Ok();
}

// Works in two transactions: one that writes the pending changes as versions and commits, and one
// that reads everything sent from a single snapshot. maxOwed is given to the caller and also
// travels in the end frame, so both sides know the same limit for ClearDebts. A failed send ends
// the export at once, and the receiver then sees no end frame.
Status ExportReplica(const std::string& path, const ExportRequest& request, const FrameSend& send,
                     int64_t* maxOwed) {
    *maxOwed = 0;
    sql::Connection db;
    Status st = OpenReplica(path, true, &db);
    if (!st) return st;
    Side side;
    side.schema = "main";
    side.path = path;
    int64_t loadedFrom = -1;  // the schema side's tables were loaded from
    {
        // The users' changes become versions first, committed, so that only committed versions
        // leave the file.
        sql::Transaction record(&db);
        int64_t minted = 0;
        // IMMEDIATE takes the write lock at the start, so no other connection can change the state
        // between LoadState and SaveState.
        if (!(st = record.Begin("IMMEDIATE"))) return ReadError(path, db, st);
        if (!(st = LoadTablesAgain(db, &side, &loadedFrom))) return st;
        if (!(st = LoadState(db, &side)) || !(st = Fold(db, &side, &minted)) ||
            !(st = SaveState(db, &side)) || !(st = record.Commit()))
            return FailureIn(db, {{"main", path}}, 0, st);
    }
    sql::Transaction read(&db);
    // Another process may write, or change the schema, between the commit above and this snapshot.
    // Tables and state are therefore loaded again inside it, so that the vector in side matches
    // the rows the queries below find.
    if (!(st = read.Begin("DEFERRED"))) return ReadError(path, db, st);
    if (!(st = LoadTablesAgain(db, &side, &loadedFrom)) || !(st = LoadState(db, &side))) return st;
    auto fail = [&](const Status& e) { return ReadError(path, db, e); };
    // These go ahead of every table's blocks. The receiver makes its mirror tables from them at
    // the first table block and refuses store blocks after that.
    for (const char* t : {"_quorvel_meta", "_quorvel_tables", "_quorvel_vector", "_quorvel_peers",
                          "_quorvel_collected"})
        if (!(st = SendQuery(db, std::string("SELECT * FROM main.") + t, "store", t, send)))
            return fail(st);
    if (TableExists(db, "main", "_quorvel_forgotten") &&
        !(st = SendQuery(db, "SELECT * FROM main._quorvel_forgotten", "store", "_quorvel_forgotten",
                         send)))
        return fail(st);
    // Of the conflict records: those owed to the receiver, those resolved (their marks travel),
    // and the newest, so that the mirror's records end where this file's do.
    const std::string forId = std::to_string(request.for_replica);
    // The conditions are joined with OR into one query, so a record that meets several of them is
    // sent once. For receiver 7 the text may end as "id = (...) OR owed_to = 7 OR resolved_seq IS
    // NOT NULL". In an empty table max(id) is null and matches nothing.
    std::string which = "id = (SELECT max(id) FROM main._quorvel_conflicts)";
    if (HasColumn(db, "main", "_quorvel_conflicts", "owed_to")) {
        which += " OR owed_to = " + forId;
        // Read in the same snapshot as the records themselves, so the highest id is one that is
        // really sent. With nothing owed, coalesce gives 0, which ClearDebts takes as nothing to
        // do.
        if (!(st = sql::QueryInt(db,
                                 "SELECT coalesce(max(id), 0) FROM main._quorvel_conflicts "
                                 "WHERE owed_to = " +
                                     forId,
                                 maxOwed)))
            return fail(st);
    }
    if (HasColumn(db, "main", "_quorvel_conflicts", "resolved_seq"))
        which += " OR resolved_seq IS NOT NULL";
    if (!(st = SendQuery(db, "SELECT * FROM main._quorvel_conflicts WHERE " + which, "store",
                         "_quorvel_conflicts", send)))
        return fail(st);
    std::set<std::string> broken;
    if (!(st = LostTracking(db, side, &broken))) return fail(st);
    if (!(st = send(Block("broken", "", {"name"})))) return st;
    for (const std::string& t : broken) {
        PayloadWriter w;
        w.Row({Value{SQLITE_TEXT, 0, 0, t}});
        if (!(st = send(Frame{kRow, w.Take()}))) return st;
    }
    // A receiver that lacks versions this file no longer keeps records of compares every row
    // with this file's: it gets every table whole (the receiver sees why in _quorvel_collected).
    const bool behind = LacksCollected(request.have, side.collected);
    // Used below for the tables and again for the foreign keys, by child table, so that a child
    // sent whole also gets the parents of all its rows.
    auto whole = [&](const std::string& table) { return behind || request.whole.count(table); };
    for (auto& [table, def] : side.tables) {
        // Pending keys are sent for each table, whether it goes whole, by versions or has nothing
        // new.
        if (!(st = SendQuery(db, def.PendingKeysSql("main"), "pending", table, send)))
            return fail(st);
        if (whole(table)) {
            if (!(st = SendQuery(db, "SELECT " + def.ColumnList("") + " FROM " + def.User("main"),
                                 "rows", table, send)) ||
                !(st = SendQuery(db,
                                 "SELECT " + KeyColumns(def) + ", ver, origin, del, t FROM " +
                                     def.Clock("main"),
                                 "clock", table, send)))
                return fail(st);
            continue;
        }
        for (auto& [origin, ver] : side.vec) {
            const int64_t have = At(request.have, origin);
            // With a vector of {1: 9, 2: 4} here and {1: 6, 2: 4} in the request, origin 1 is
            // queried with the bounds 6 and 9, which covers versions 7 to 9, and origin 2 is
            // skipped.
            if (ver <= have) continue;
            if (!(st = SendQuery(db, def.PullSql("main"), "changes", table, send,
                                 {{1, origin}, {2, have}, {3, ver}})))
                return fail(st);
        }
    }
    // The parents of the children sent, as this file has them: the receiver tells a child whose
    // parent this file still holds from one this file's own client left without a parent.
    std::vector<ParentLink> links;
    if (!(st = ParentLinks(db, side, &links))) return fail(st);
    // Parents follow the rows of all tables on purpose. A parent that was already sent as a change
    // is then ignored by the mirror; the other way round, the plain INSERT of that change would
    // fail on the key the parent row had taken.
    for (const ParentLink& link : links) {
        const std::string& child = link.child->name;
        if (whole(child)) {
            if (!(st =
                      SendQuery(db, ParentRowsSql(link, true), "parents", link.parent->name, send)))
                return fail(st);
            continue;
        }
        // The same ranges as for the changes, applied to the child's versions, so the parents
        // match exactly the children that went out.
        for (auto& [origin, ver] : side.vec) {
            const int64_t have = At(request.have, origin);
            if (ver <= have) continue;
            if (!(st = SendQuery(db, ParentRowsSql(link, false), "parents", link.parent->name, send,
                                 {{1, origin}, {2, have}, {3, ver}})))
                return fail(st);
        }
    }
    // The snapshot is given up before the last send, so the file is not held while that frame is
    // on its way. The transaction only read, so rolling it back loses nothing.
    read.Rollback();
    // FillMirror succeeds only on this frame, so a stream that stops early cannot pass for a
    // complete one.
    PayloadWriter end;
    end.Int(*maxOwed);
    return send(Frame{kEnd, end.Take()});
}

Status HoldsResolutions(const std::string& path, bool* yes) {
    *yes = false;
    sql::Connection db;
    Status st = OpenReplica(path, false, &db);
    // One return serves two cases: a failed open gives its error, and a file without the
    // resolved_seq column gives success with yes left false.
    if (!st || !HasColumn(db, "main", "_quorvel_conflicts", "resolved_seq")) return st;
    int64_t any = 0;
    if (!(st = sql::QueryInt(db,
                             "SELECT EXISTS (SELECT 1 FROM main._quorvel_conflicts WHERE "
                             "resolved_seq IS NOT NULL)",
                             &any)))
        return ReadError(path, db, st);
    *yes = any != 0;
    return Status::Ok();
}

// Marks the records owed to replica as delivered, up to the highest id the export saw. With
// maxOwed 12, a record 13 added for the same replica since then stays owed and goes with the next
// export. Call it only once the receiver has the records, because afterwards they no longer count
// as owed.
Status ClearDebts(const std::string& path, int64_t replica, int64_t maxOwed) {
    if (maxOwed <= 0) return Status::Ok();
    sql::Connection db;
    Status st = OpenReplica(path, true, &db);
    if (!st) return st;
    sql::Statement u;
    if (!(st = u.Prepare(db,
                         "UPDATE main._quorvel_conflicts SET owed_to = NULL WHERE owed_to = ?1 "
                         "AND id <= ?2")))
        return ReadError(path, db, st);
    u.BindInt(1, replica);
    u.BindInt(2, maxOwed);
    if (!(st = u.Run())) return FailureIn(db, {{"main", path}}, 0, st);
    return Status::Ok();
}

namespace {

// The DDL of a mirror's copy of def: its stored columns, key and key collations, and nothing
// else (the mirror is only read and holds only what the sender sent).
std::string MirrorTableSql(const TableDef& def) {
    std::string cols;
    // A lone INTEGER key in a rowid table becomes the rowid itself if it is declared as PRIMARY
    // KEY(id) after the columns, even with a collation. When the definition says its key is not
    // the rowid, it needs the inline form used in the loop below.
    const bool nonAliasIntegerKey =
        !def.without_rowid && !def.rowid_alias_key && def.key.size() == 1 &&
        sqlite3_stricmp(def.columns[def.key[0]].type.c_str(), "INTEGER") == 0;
    for (size_t c = 0; c < def.columns.size(); ++c) {
        cols += (c ? ", " : "") + Ident(def.columns[c].name);
        if (!def.columns[c].type.empty()) cols += " " + def.columns[c].type;
        // "INTEGER PRIMARY KEY DESC" is SQLite's one spelling of an integer key that is not the
        // rowid, as the sender's table has it.
        if (nonAliasIntegerKey && static_cast<int>(c) == def.key[0])
            cols += " PRIMARY KEY DESC COLLATE " + def.key_collation[0];
    }
    // The remaining keys follow the columns. A table t with a text key id and a column body
    // becomes, quoting aside, t(id TEXT, body TEXT, PRIMARY KEY(id COLLATE BINARY)).
    if (!nonAliasIntegerKey) {
        cols += ", PRIMARY KEY(";
        for (size_t k = 0; k < def.key.size(); ++k) {
            cols += (k ? ", " : "") + Ident(def.columns[def.key[k]].name);
            // A rowid key holds only integers, for which a collation changes nothing, so none is
            // written.
            if (!def.rowid_alias_key) cols += " COLLATE " + def.key_collation[k];
        }
        cols += ")";
    }
    return "CREATE TABLE peer." + Ident(def.name) + "(" + cols + ")" +
           (def.without_rowid ? " WITHOUT ROWID" : "");
}

// A key as messages show it: its values as SQL literals.
std::string KeyText(const Row& key) {
    std::string text;
    for (const Value& v : key) text += (text.empty() ? "" : ", ") + Literal(v);
    return text;
}

// Reads the stream as a small state machine. BeginBlock sets the kind, width, table and
// statements, and TakeRow handles the rows that follow by them. MakeTables runs once, between the
// store blocks and the first table block, and checks that the two replicas belong together before
// any user row is taken. Its inserts go to the peer schema, which may be partly filled when Run
// fails and must then be discarded.
class MirrorFiller {
public:
    MirrorFiller(sql::Connection& db, const Side& local, const ExportRequest& request,
                 const std::string& peerName)
        : db_(db), local_(local), request_(request), peer_(peerName) {}

    Status Run(const FrameReceive& receive, int64_t* maxOwed) {
        Status st = CreateStoreTables(db_, "peer");
        if (!st) return st;
        for (;;) {
            Frame f;
            if (!(st = receive(&f))) return st;
            if (f.type == kRow) {
                if (!(st = TakeRow(f))) return st;
            } else if (f.type == kBlock) {
                if (!(st = BeginBlock(f))) return st;
            } else if (f.type == kEnd) {
                PayloadReader r(f.payload);
                if (!r.Int(maxOwed) || !r.AtEnd()) return Garbled("a malformed end frame");
                // A stream without any table block has not made the tables yet. Making them here
                // keeps the checks on set, id and table definitions from being skipped.
                if (!tablesMade_ && !(st = MakeTables())) return st;
                // Both steps wait for the last row. Whether every table came whole is known only
                // now, and triggers made earlier would fire on the very inserts that fill the
                // mirror.
                if (!(st = MarkWhole())) return st;
                return MakeTriggers();
            } else if (f.type == kError) {
                // The sender reported a failure of its own, which is passed on as it is and not
                // described as a garbled stream.
                Status failure;
                if (!DecodeError(f, &failure)) return Garbled("a malformed error frame");
                return failure;
            } else {
                return Garbled("a frame of type " + std::to_string(f.type) +
                               " in the middle of its changes");
            }
        }
    }

private:
    Status Garbled(const std::string& what) const {
        return Status::Error(peer_ + ": the replica process there sent " + what +
                             "; nothing was taken from it");
    }

    Status BeginBlock(const Frame& f) {
        PayloadReader r(f.payload);
        std::string kind, table;
        uint64_t n = 0;
        // The limit holds before the vector of names is allocated, so a wrong count cannot ask for
        // a huge one.
        if (!r.Bytes(&kind) || !r.Bytes(&table) || !r.Varint(&n) || n > 4096)
            return Garbled("a malformed block");
        std::vector<std::string> cols(n);
        for (auto& c : cols)
            if (!r.Bytes(&c)) return Garbled("a malformed block");
        if (!r.AtEnd()) return Garbled("a malformed block");
        // Drops the statements of the previous block, so that no row of the new one can run
        // through them.
        insert_ = sql::Statement();
        clockInsert_ = sql::Statement();
        kind_ = kind;
        width_ = cols.size();
        Status st;
        if (kind == "broken") {
            // The width is fixed whatever columns the block listed; TakeRow then refuses rows with
            // more or fewer values than one.
            width_ = 1;
            return Status::Ok();
        }
        if (kind == "store") {
            // Once the tables are made, the ids, the vector and the collected versions have been
            // read from the store tables, so later store rows would no longer be reflected in
            // them.
            if (tablesMade_ || !IsStoreTable(table))
                return Garbled("a block for " + table + ", which is no table it may send");
            // The sender chooses which columns it lists, so each must exist in the mirror's own
            // table and appear once. Columns it leaves out take their defaults. A list of a and b
            // gives (a, b) VALUES(?1, ?2).
            std::set<std::string> known, seen;
            sql::Statement q;
            if (!(st = q.Prepare(db_, "SELECT name FROM pragma_table_info(?1, 'peer')"))) return st;
            q.BindText(1, table);
            while (q.Step(&st)) known.insert(q.Text(0));
            if (!st) return st;
            std::string list, params;
            for (size_t i = 0; i < cols.size(); ++i) {
                if (!known.count(cols[i]) || !seen.insert(cols[i]).second)
                    return Garbled("a column " + cols[i] + " that " + table + " does not have");
                list += (i ? ", " : "") + Ident(cols[i]);
                params += (i ? ", ?" : "?") + std::to_string(i + 1);
            }
            return insert_.Prepare(
                db_, "INSERT INTO peer." + Ident(table) + "(" + list + ") VALUES(" + params + ")");
        }
        if (!tablesMade_ && !(st = MakeTables())) return st;
        auto it = mirrored_.find(table);
        if (it == mirrored_.end())
            return Garbled("rows of table " + table + ", which both replicas do not replicate");
        // The pointer stays valid: mirrored_ is filled once, in MakeTables, and a std::map does
        // not move its elements.
        def_ = &it->second;
        const TableDef& d = *def_;
        const size_t nk = d.key.size();
        std::vector<std::string> want;
        const std::string keys = KeyColumns(d);
        std::string keyParams;
        for (size_t k = 0; k < nk; ++k) keyParams += (k ? ", ?" : "?") + std::to_string(k + 1);
        std::string values;
        for (size_t c = 0; c < d.columns.size(); ++c)
            values += (c ? ", ?" : "?") + std::to_string(c + 1);
        const std::string userInsert =
            "INSERT INTO " + d.User("peer") + "(" + d.ColumnList("") + ") VALUES(" + values + ")";
        // The key comes first and then ver, origin, del and t. With a key of two columns, those
        // are ?1 and ?2, followed by ?3 to ?6. TakeRow binds by these positions.
        const std::string clockInsert =
            "INSERT INTO " + d.Clock("peer") + "(" + keys + ", ver, origin, del, t) VALUES(" +
            keyParams + ", ?" + std::to_string(nk + 1) + ", ?" + std::to_string(nk + 2) + ", ?" +
            std::to_string(nk + 3) + ", ?" + std::to_string(nk + 4) + ")";
        if (kind == "pending") {
            // Only the key travels; t is written as 0 for each pending row.
            width_ = nk;
            if (!(st = insert_.Prepare(db_, "INSERT INTO " + d.Pending("peer") + "(t, " + keys +
                                                ") VALUES(0, " + keyParams + ")")))
                return st;
        } else if (kind == "changes") {
            // One row fills two tables, the clock and the user's. For a key of two columns in a
            // table of five it has 4 + 2 + 1 + 5 = 12 values.
            width_ = 4 + nk + 1 + d.columns.size();
            if (!(st = clockInsert_.Prepare(db_, clockInsert)) ||
                !(st = insert_.Prepare(db_, userInsert)))
                return st;
        } else if (kind == "parents") {
            // A parent gets a user row but no clock row, so it carries no version. OR IGNORE keeps
            // the row already there when the parent came before, as a change or through another
            // link.
            width_ = d.columns.size();
            if (!(st = insert_.Prepare(db_, "INSERT OR IGNORE INTO " + d.User("peer") + "(" +
                                                d.ColumnList("") + ") VALUES(" + values + ")")))
                return st;
        } else if (kind == "rows" || kind == "clock") {
            if (!request_.whole.count(table) && !behind_)
                return Garbled("table " + table + " whole, which was not asked for");
            if (kind == "rows") wholeTables_.insert(table);
            width_ = kind == "rows" ? d.columns.size() : nk + 4;
            if (!(st = insert_.Prepare(db_, kind == "rows" ? userInsert : clockInsert))) return st;
        } else {
            return Garbled("a block of unknown kind " + kind);
        }
        // Only the number of columns is compared, not their names, since the values are bound by
        // position.
        if (cols.size() != width_)
            return Garbled("rows of table " + table + " with " + std::to_string(cols.size()) +
                           " columns where " + std::to_string(width_) + " belong");
        return Status::Ok();
    }

    // A version is only taken when the sender announced it (its vector holds it) and the
    // receiver asked for it (it lacks it).
    Status CheckVersion(const Value& ver, const Value& origin, const Value& del, bool whole) {
        if (ver.type != SQLITE_INTEGER || origin.type != SQLITE_INTEGER ||
            del.type != SQLITE_INTEGER || (del.i != 0 && del.i != 1))
            return Garbled("a version that is not a number");
        // If the sender announced origin 3 up to 9 and the request had 6, versions 7 to 9 pass,
        // while 6 was not asked for and 10 was not announced. For a table sent whole, 1 to 9 pass.
        if (ver.i <= 0 || ver.i > At(peerVec_, origin.i))
            return Garbled("a version of table " + def_->name + " it did not announce");
        if (!whole && ver.i <= At(request_.have, origin.i))
            return Garbled("a version of table " + def_->name + " that was not asked for");
        return Status::Ok();
    }

    Status TakeRow(const Frame& f) {
        if (kind_.empty()) return Garbled("a row before any block");
        PayloadReader r(f.payload);
        Row row;
        // The width was set for this kind of block, so once this check holds, the fixed positions
        // read from row below are in range.
        if (!r.Row(&row, width_) || !r.AtEnd() || row.size() != width_)
            return Garbled("a malformed row");
        Status st;
        if (kind_ == "broken") {
            if (row[0].type != SQLITE_TEXT) return Garbled("a malformed row");
            broken_.insert(row[0].s);
            return Status::Ok();
        }
        if (kind_ == "store" || kind_ == "pending" || kind_ == "rows" || kind_ == "parents") {
            for (size_t i = 0; i < row.size(); ++i)
                BindValue(insert_.get(), static_cast<int>(i + 1), row[i]);
            return Insert(insert_);
        }
        const size_t nk = def_->key.size();
        if (kind_ == "clock") {
            // Clock rows belong to whole tables, so versions the receiver already holds are
            // expected and allowed. Their values come in the order of the statement and are bound
            // straight through.
            if (!(st = CheckVersion(row[nk], row[nk + 1], row[nk + 2], true))) return st;
            for (size_t i = 0; i < row.size(); ++i)
                BindValue(insert_.get(), static_cast<int>(i + 1), row[i]);
            return Insert(insert_);
        }
        // changes: ver, origin, del, t, the key, whether a row stands there, the row.
        if (!(st = CheckVersion(row[0], row[1], row[2], false))) return st;
        // The row starts with the version and the statement with the key, so the two parts change
        // places. For a key of two columns, row[4] and row[5] go to ?1 and ?2, and row[0] to
        // row[3] go to ?3 to ?6.
        for (size_t k = 0; k < nk; ++k)
            BindValue(clockInsert_.get(), static_cast<int>(k + 1), row[4 + k]);
        for (size_t i = 0; i < 4; ++i)
            BindValue(clockInsert_.get(), static_cast<int>(nk + 1 + i), row[i]);
        if (!(st = Insert(clockInsert_))) return st;
        const Value& has = row[4 + nk];
        if (has.type != SQLITE_INTEGER || (has.i != 0 && has.i != 1))
            return Garbled("a malformed row");
        // Without a row at this key, only the version is recorded and the row's values are
        // ignored.
        if (!has.i) return Status::Ok();
        // The row's own key may differ in spelling (NOCASE, RTRIM) from its clock row's: the
        // mirror joins them under the key's collation, as the sender's file does. A row at
        // another key is not what the version announces: taking it would record the version
        // as held while the row it names never arrived.
        Row versionKey(row.begin() + 4, row.begin() + 4 + static_cast<std::ptrdiff_t>(nk)), rowKey;
        // def_->key holds column numbers, and the row's columns begin after the four version
        // fields, the key and the flag. With a one-column key that is column 2, its value is at 5
        // + 1 + 2 = 8.
        for (int c : def_->key) rowKey.push_back(row[5 + nk + static_cast<size_t>(c)]);
        // NULL keys are kept as NULL on both sides (a NULL key matches only NULL here).
        bool same = versionKey.size() == rowKey.size();
        for (size_t k = 0; same && k < rowKey.size(); ++k)
            same = (versionKey[k].type == SQLITE_NULL && rowKey[k].type == SQLITE_NULL) ||
                   SameKeyValue(*def_, k, versionKey[k], rowKey[k]);
        if (!same)
            return Garbled("a row of table " + def_->name + " at key (" + KeyText(rowKey) +
                           ") for a version of key (" + KeyText(versionKey) + ")");
        for (size_t c = 0; c < def_->columns.size(); ++c)
            BindValue(insert_.get(), static_cast<int>(c + 1), row[5 + nk + c]);
        return Insert(insert_);
    }

    // Runs the bound insert and then clears the bindings, so that no value is carried into the
    // next row. A failure here, such as a second row at the same key, is put down to the sender.
    Status Insert(sql::Statement& s) {
        Status st = s.Run();
        sqlite3_clear_bindings(s.get());
        if (!st) return Garbled("rows the mirror cannot hold (" + st.message() + ")");
        return Status::Ok();
    }

    // Once the engine's tables are in: the sender must be a replica of this set other than this
    // one, replicating the same tables with the same columns and keys. The refusals are the
    // ones a local exchange gives.
    Status MakeTables() {
        // Needs the store blocks to be complete, since everything below is read from them. Setting
        // the flag first closes the door to further store blocks.
        tablesMade_ = true;
        Side peer;
        peer.schema = "peer";
        peer.path = peer_;
        Status st = LoadIds(db_, &peer);
        if (!st) return Garbled("bookkeeping without its ids");
        if (peer.set != local_.set)
            return Status::Error(StatusCode::kOtherSet, {{local_.path, true},
                                                         {" and "},
                                                         {peer_, true},
                                                         {" belong to different replica sets"}});
        if (peer.id == local_.id) {
            // One is a copy of the other; the other file is taken for the copy, as a local
            // exchange takes its target.
            Side mine = local_, theirs = peer;
            mine.schema = "main";
            // Histories and states are loaded only for this refusal, to work out the position the
            // two files share, which the suggested command must name. They go into copies, as
            // local_ is not to be changed.
            if (!(st = LoadHistories(db_, &mine)) || !(st = LoadHistories(db_, &theirs)) ||
                !(st = LoadState(db_, &mine)) || !(st = LoadState(db_, &theirs)))
                return st;
            return Status::Error(StatusCode::kRefused,
                                 local_.path + " and " + peer_ +
                                     " carry the same replica id (a file copy, not a clone); make "
                                     "new replicas with clone, and keep the copy's changes with: "
                                     "quorvel-replica reissue " +
                                     peer_ + " " + IdText(peer.id) + " " +
                                     std::to_string(SharedPosition(mine, theirs, peer.id)));
        }
        // The tables are compared both ways: this pass refuses those missing here or shaped
        // differently, and the next one those the sender lacks. After both, ids holds exactly the
        // names in local_.tables, so the lookup by name below cannot fail.
        sql::Statement q;
        if (!(st = q.Prepare(db_, "SELECT id, name, shape FROM peer._quorvel_tables"))) return st;
        std::map<std::string, int64_t> ids;
        while (q.Step(&st)) {
            const std::string name = q.Text(1);
            auto it = local_.tables.find(name);
            if (it == local_.tables.end())
                return Status::Error(StatusCode::kRefused,
                                     {{"table " + name + " is replicated in "},
                                      {peer_, true},
                                      {" but not in "},
                                      {local_.path, true}});
            if (q.Type(0) != SQLITE_INTEGER || it->second.shape != q.Text(2))
                return Status::Error(StatusCode::kRefused,
                                     {{"table " + name + " has different columns or keys in "},
                                      {local_.path, true},
                                      {" and "},
                                      {peer_, true}});
            ids[name] = q.Int(0);
        }
        if (!st) return st;
        for (auto& [name, def] : local_.tables)
            if (!ids.count(name))
                return Status::Error(StatusCode::kRefused,
                                     {{"table " + name + " is replicated in "},
                                      {local_.path, true},
                                      {" but not in "},
                                      {peer_, true}});
        for (auto& [name, id] : ids) {
            TableDef d = local_.tables.at(name);
            // The shapes are equal, so the local definition serves for the mirror. Only the id is
            // the sender's, as in its own list of tables.
            d.id = id;
            if (!(st = db_.Exec(MirrorTableSql(d))) || !(st = CreateTracking(db_, d, "peer")))
                return st;
            mirrored_[name] = std::move(d);
        }
        sql::Statement v;
        if (!(st = v.Prepare(db_, "SELECT origin, ver FROM peer._quorvel_vector"))) return st;
        while (v.Step(&st)) peerVec_[v.Int(0)] = v.Int(1);
        if (!st) return st;
        // The sender sends every table whole to a receiver that lacks what it collected.
        VersionVector collected;
        if (!(st = v.Prepare(db_, "SELECT origin, ver FROM peer._quorvel_collected"))) return st;
        while (v.Step(&st)) collected[v.Int(0)] = v.Int(1);
        // Evaluates the same function on the same two vectors as the sender does in ExportReplica,
        // so both reach the same answer and whole tables that were not requested are accepted
        // exactly when the sender had to send them.
        behind_ = LacksCollected(request_.have, collected);
        return st;
    }

    // A mirror that came with every table whole says so (kMirrorWholeKey), so that the
    // exchange may compare every row with it; a sender of an older release sends only versions.
    Status MarkWhole() {
        if (!behind_) return Status::Ok();
        // One table that did not come whole is enough to leave the mark off, because it speaks for
        // the entire mirror.
        for (auto& [name, def] : mirrored_)
            if (!wholeTables_.count(name)) return Status::Ok();
        return db_.Exec(std::string("INSERT OR REPLACE INTO peer._quorvel_meta(k, v) VALUES('") +
                        kMirrorWholeKey + "', 1)");
    }

    // The mirror carries the sender's tracking triggers where the sender has them, so that a
    // table the sender lost them on is noticed as it would be in a local exchange.
    Status MakeTriggers() {
        Status st;
        for (auto& [name, def] : mirrored_)
            if (!broken_.count(name) && !(st = CreateTriggers(db_, def, "peer"))) return st;
        return Status::Ok();
    }

    // The three references are not copies: the connection, the local side and the request must
    // outlive the filler.
    sql::Connection& db_;
    const Side& local_;
    const ExportRequest& request_;
    const std::string peer_;
    bool tablesMade_ = false;
    bool behind_ = false;  // this file lacks versions the sender collected: tables come whole
    std::set<std::string> wholeTables_;  // tables whose rows came whole
    std::map<std::string, TableDef> mirrored_;
    std::set<std::string> broken_;  // tables whose tracking the sender lost
    // The highest version the sender announced for each origin; CheckVersion accepts nothing above
    // it.
    VersionVector peerVec_;
    std::string kind_;
    size_t width_ = 0;
    // Null until the first table block. TakeRow uses it only for the kinds "clock" and "changes",
    // whose blocks have set it.
    const TableDef* def_ = nullptr;
    sql::Statement insert_, clockInsert_;
};

}  // namespace

// The connection must already have a schema named peer, since nothing here attaches one. maxOwed
// is to be used only on success, when the end frame has supplied it.
Status FillMirror(sql::Connection& db, const Side& local, const ExportRequest& request,
                  const std::string& peerName, const FrameReceive& receive, int64_t* maxOwed) {
    MirrorFiller filler(db, local, request, peerName);
    return filler.Run(receive, maxOwed);
}

}  // namespace quorvel::replication

namespace quorvel::replication {

namespace {

using SettledEach = std::function<Status(const std::string& table, const Row& key, bool pending,
                                         bool present, const Row& row)>;

// Reads, in the moment r looks at, the row at each key, or whether a user's write waits there.
Status ForEachSettled(ReplicaLook& r, const std::string& path,
                      const std::vector<std::pair<std::string, Row>>& keys,
                      const SettledEach& each) {
    // Calls each once per key, in the order of keys, and stops at the first failure. Callers that
    // count or index along with the calls depend on that order. A key's pending mark and its row
    // come from the same snapshot.
    Status st;
    const sql::Connection& db = r.db;
    const Side& side = r.side;
    for (auto& [table, key] : keys) {
        auto it = side.tables.find(table);
        if (it == side.tables.end())
            return FileError(StatusCode::kRemote, path, "no replicated table " + table);
        const TableDef& d = it->second;
        // Every key column must be bound: a shorter key would leave parameters null and match
        // nothing, so the row would look absent.
        if (key.size() != d.key.size()) return Status::Error("a malformed key of table " + table);
        sql::Statement pend, get;
        if (!(st = pend.Prepare(db, d.PendingKeySql("main"))) ||
            !(st = get.Prepare(db, "SELECT " + d.ColumnList("") + " FROM " + d.User("main") +
                                       " WHERE " + d.KeyMatch("", 1))))
            return ReadError(path, db, st);
        for (size_t k = 0; k < key.size(); ++k) {
            BindValue(pend.get(), static_cast<int>(k + 1), key[k]);
            BindValue(get.get(), static_cast<int>(k + 1), key[k]);
        }
        const bool pending = pend.Step(&st);
        if (!st) return ReadError(path, db, st);
        Row row;
        const bool present = get.Step(&st);
        if (!st) return ReadError(path, db, st);
        // For an absent row, row stays empty and present is what callers must go by.
        if (present)
            for (int c = 0; c < get.Columns(); ++c) row.push_back(Value::From(get.Value(c)));
        if (!(st = each(table, key, pending, present, row))) return st;
    }
    return Status::Ok();
}

Status ForEachSettled(const std::string& path, const SettledKeys& keys, const SettledEach& each) {
    // Opens a new look for each call, so separate calls may see the file at different moments.
    ReplicaLook r;
    Status st = r.Open(path);
    if (!st) return st;
    return ForEachSettled(r, path, keys, each);
}

// Fails, naming both files, unless path holds rows as they are.
Status CompareSettledBatch(const std::string& path, const std::string& peerName,
                           const std::vector<SettledRow>& rows) {
    SettledKeys keys;
    for (const SettledRow& r : rows) keys.emplace_back(r.table, r.key);
    size_t i = 0;
    return ForEachSettled(
        path, keys,
        [&](const std::string& table, const Row& key, bool pending, bool present, const Row& row) {
            // The index advances on each call, before the pending test, to stay in step with the
            // keys built from rows above.
            const SettledRow& theirs = rows[i++];
            // A key where a user's write waits may rightly differ by now, so it is passed over.
            // Otherwise both sides must lack the row, or both must have it with equal values; a
            // row on one side only is a difference.
            if (pending || (present == theirs.present && (!present || row == theirs.row)))
                return Status::Ok();
            std::string k;
            for (const Value& v : key) k += (k.empty() ? "" : ", ") + Literal(v);
            return Status::Error(StatusCode::kDamaged,
                                 {{"the exchange left "},
                                  {path, true},
                                  {" and "},
                                  {peerName, true},
                                  {" different in table " + table + " at key (" + k + ")"}});
        });
}

// How many settled rows are compared in one look at the file: the rows of a batch are held in
// memory, so a batch ends early once its rows are this large (a single row may be larger).
constexpr size_t kSettledBatchRows = 256;
// 4 << 20 is 4,194,304 bytes, measured on the frames' payloads and not on the decoded rows.
constexpr size_t kSettledBatchBytes = 4 << 20;

}  // namespace

Status SendSettledRows(const std::string& path, const SettledKeys& keys, const FrameSend& send) {
    // One look for both passes: the count sent first must be the number of rows that follow.
    ReplicaLook r;
    Status st = r.Open(path);
    if (!st) return st;
    uint64_t count = 0;
    // The first pass only counts. Its test for pending must stay the same as the one in the second
    // pass, or the receiver would wait for rows that never come or leave some unread.
    if (!(st = ForEachSettled(r, path, keys,
                              [&](const std::string&, const Row&, bool pending, bool, const Row&) {
                                  count += !pending;
                                  return Status::Ok();
                              })))
        return st;
    PayloadWriter head;
    head.Varint(count);
    // The count travels in a frame of the same type as the rows, so the receiver knows it only by
    // its place at the front.
    if (!(st = send(Frame{kVerify, head.Take()}))) return st;
    return ForEachSettled(
        r, path, keys,
        [&](const std::string& table, const Row& key, bool pending, bool present, const Row& row) {
            if (pending) return Status::Ok();
            return send(EncodeSettledRow(SettledRow{table, key, present, row}));
        });
}

// first is the frame with the count, which the caller has already received. The count only drives
// the loop and nothing is sized by it. A count of 0 succeeds without opening the file.
Status CompareSettledRows(const std::string& path, const std::string& peerName, const Frame& first,
                          const FrameReceive& receive, const std::string& malformed) {
    PayloadReader r(first.payload);
    uint64_t n = 0;
    if (!r.Varint(&n) || !r.AtEnd()) return Status::Error(malformed);
    std::vector<SettledRow> batch;
    size_t bytes = 0;
    for (uint64_t i = 0; i < n; ++i) {
        Frame f;
        Status st = receive(&f);
        if (!st) return st;
        SettledRow row;
        if (!DecodeSettledRow(f, &row)) return Status::Error(malformed);
        bytes += f.payload.size();
        batch.push_back(std::move(row));
        // With 600 small rows the batches are 256, 256 and 88, the last one ended by i + 1 == n.
        // The size is tested after a row is added, so a batch can pass the byte limit by its last
        // row.
        if (batch.size() >= kSettledBatchRows || bytes >= kSettledBatchBytes || i + 1 == n) {
            if (!(st = CompareSettledBatch(path, peerName, batch))) return st;
            batch.clear();
            bytes = 0;
        }
    }
    return Status::Ok();
}

// An absent row is still written, as an empty list of values, so the layout is the same either way
// and the flag tells the two apart.
Frame EncodeSettledRow(const SettledRow& r) {
    PayloadWriter w;
    w.Bytes(r.table).Row(r.key).Varint(r.present).Row(r.row);
    return Frame{kVerify, w.Take()};
}

bool DecodeSettledRow(const Frame& f, SettledRow* r) {
    PayloadReader p(f.payload);
    uint64_t present = 0;
    // The reads must follow the order EncodeSettledRow writes. The payload's size serves as the
    // upper limit for the number of values in a row. On false, r may be partly filled.
    if (f.type != kVerify || !p.Bytes(&r->table) || !p.Row(&r->key, f.payload.size()) ||
        !p.Varint(&present) || !p.Row(&r->row, f.payload.size()) || !p.AtEnd())
        return false;
    r->present = present != 0;
    return true;
}

}  // namespace quorvel::replication
