#include "replication/store/Schema.h"

#include <algorithm>
#include <cctype>

#include "replication/Replica.h"
#include "replication/store/Keys.h"

namespace quorvel::replication {

using sql::Ident;

namespace {

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which plain char can hold for
    // non-ASCII bytes, hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool IsBuiltinCollation(const std::string& c) {
    std::string u = Upper(c);
    return u == "BINARY" || u == "NOCASE" || u == "RTRIM";
}

// The result is already quoted, so callers put only the schema and a dot before it. TriggersLost
// and LostTracking build the same names unquoted to look them up, so the pattern and suffixes must
// stay in step.
std::string TriggerName(int64_t id, const char* what) {
    return Ident("_quorvel_t" + std::to_string(id) + "_" + what);
}

}  // namespace

std::string TableDef::Clock(const std::string& schema) const {
    return schema + "." + Ident("_quorvel_c" + std::to_string(id));
}
std::string TableDef::Pending(const std::string& schema) const {
    return schema + "." + Ident("_quorvel_p" + std::to_string(id));
}
std::string TableDef::User(const std::string& schema) const { return schema + "." + Ident(name); }

std::string TableDef::KeyMatch(const std::string& alias, int first) const {
    std::string s;
    for (size_t k = 0; k < key.size(); ++k) {
        if (k) s += " AND ";
        // The key's collation is spelled out because the column may declare another, under which a
        // different row could match. With first = 3, a two-column key is bound at ?3 and ?4.
        s += alias + Ident(columns[key[k]].name) + " COLLATE " + key_collation[k] + " = ?" +
             std::to_string(first + static_cast<int>(k));
    }
    return s;
}

std::string TableDef::ColumnList(const std::string& alias) const {
    std::string s;
    for (size_t c = 0; c < columns.size(); ++c) {
        if (c) s += ", ";
        s += alias + Ident(columns[c].name);
    }
    return s;
}

std::string TableDef::SlotMatch(int first) const {
    std::string s;
    for (size_t k = 0; k < key.size(); ++k) {
        if (k) s += " AND ";
        s += "k" + std::to_string(k) + " = ?" + std::to_string(first + static_cast<int>(k));
    }
    return s;
}

std::string TableDef::AnyPendingSql(const std::string& schema) const {
    // The inner LIMIT stops at the first row, so the cost does not grow with the backlog, and the
    // outer count still returns a row when the table is empty.
    return "SELECT count(*) FROM (SELECT 1 FROM " + Pending(schema) + " LIMIT 1)";
}

std::string TableDef::PendingKeysSql(const std::string& schema) const {
    std::string keys;
    for (size_t k = 0; k < key.size(); ++k)
        keys += std::string(k ? ", " : "") + "k" + std::to_string(k);
    return "SELECT DISTINCT " + keys + " FROM " + Pending(schema);
}

std::string TableDef::PendingKeySql(const std::string& schema) const {
    return "SELECT 1 FROM " + Pending(schema) + " WHERE " + SlotMatch(1) + " LIMIT 1";
}

std::string TableDef::AsideName(const std::string& schema) const {
    // The schema is part of the name because the tables of both files share the one temp schema,
    // where two tables with id 3 would otherwise collide.
    return "_quorvel_a" + std::to_string(id) + "_" + schema;
}
std::string TableDef::Aside(const std::string& schema) const {
    return "temp." + Ident(AsideName(schema));
}

std::string TableDef::PullSql(const std::string& schema, const std::string& join,
                              const std::string& filter, const std::string& source) const {
    // Readers take these columns by position. With a two-column key, ver, origin, del and t are 0
    // to 3, the key is 4 and 5, the presence flag is 6 and the stored columns start at 7.
    // Parameters ?1 to ?3 are taken, so a join or filter with values of its own must number them
    // from ?4.
    std::string sel = "SELECT c.ver, c.origin, c.del, c.t";
    std::string on;
    for (size_t k = 0; k < key.size(); ++k) {
        std::string kn = "c.k" + std::to_string(k);
        sel += ", " + kn;
        on += std::string(k ? " AND " : "") + "u." + Ident(columns[key[k]].name) + " COLLATE " +
              key_collation[k] + " = " + kn;
    }
    // A LEFT JOIN without a match makes every u column NULL, and the join's = never matches a NULL
    // key, so the first key column is non-NULL exactly when the row was found.
    sel += ", u." + Ident(columns[key[0]].name) + " IS NOT NULL";
    for (const Column& c : columns) sel += ", u." + Ident(c.name);
    // The lower bound is exclusive and the upper inclusive: bounds 10 and 12 give versions 11 and
    // 12, so consecutive ranges neither overlap nor leave a gap.
    return sel + " FROM " + (source.empty() ? Clock(schema) : source) + " AS c" + join +
           " LEFT JOIN " + User(schema) + " AS u ON " + on +
           " WHERE c.origin = ?1 AND c.ver > ?2 AND c.ver <= ?3" +
           (filter.empty() ? "" : " AND " + filter);
}

Status ListUserTables(const sql::Connection& db, const std::string& schema,
                      std::vector<std::string>* names) {
    // An underscore in LIKE matches any character, so without the escape a user table such as
    // sqlite3data would be left out along with SQLite's own. The engine's prefix is compared with
    // substr, which has no wildcards.
    sql::Statement s;
    Status st = s.Prepare(db,
                          "SELECT name FROM pragma_table_list WHERE schema = ?1 AND "
                          "type IN ('table', 'virtual') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                          "AND substr(name, 1, 9) <> '_quorvel_' ORDER BY name");
    if (!st) return st;
    s.BindText(1, schema);
    names->clear();
    while (s.Step(&st)) names->push_back(s.Text(0));
    return st;
}

Status ReadTableKinds(const sql::Connection& db, const std::string& schema, TableKinds* kinds) {
    kinds->clear();
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT name, type, wr FROM pragma_table_list WHERE schema = ?1");
    if (!st) return st;
    s.BindText(1, schema);
    while (s.Step(&st)) (*kinds)[s.Text(0)] = TableKind{s.Text(1), s.Int(2) != 0};
    return st;
}

Status ReadTableDef(const sql::Connection& db, const std::string& schema, const std::string& name,
                    TableDef* def, std::string* why, const TableKinds* kinds) {
    *def = TableDef();
    // There are three outcomes: a failed status, an ok status with *why set, or an ok status with
    // *why empty. Only in the last is def complete; the early returns leave it filled up to the
    // point where the table was turned down.
    def->name = name;
    why->clear();
    sql::Statement s;
    Status st;
    std::string type;
    if (auto known = kinds ? kinds->find(name) : TableKinds::const_iterator();
        kinds && known != kinds->end()) {
        type = known->second.type;
        def->without_rowid = known->second.without_rowid;
    } else {
        // Named as the pragma's argument, the table list looks at the one table.
        st = s.Prepare(db, "SELECT type, wr FROM pragma_table_list(?1) WHERE schema = ?2");
        if (!st) return st;
        s.BindText(1, name);
        s.BindText(2, schema);
        // Step returning false with st still ok means no row came, so the table does not exist; a
        // failed st is passed on as it is.
        if (!s.Step(&st)) return st ? Status::Error("no such table: " + name) : st;
        type = s.Text(0);
        def->without_rowid = s.Int(1) != 0;
    }
    if (type == "virtual") {
        *why = "virtual table";
        return Status::Ok();
    }
    if (type != "table") {
        *why = type + " table";
        return Status::Ok();
    }

    // pk gives the position in the key (1-based); hidden columns (generated or virtual-table
    // hidden) are computed, never stored, so they do not travel.
    st =
        s.Prepare(db, "SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1, ?2) ORDER BY cid");
    if (!st) return st;
    s.BindText(1, name);
    s.BindText(2, schema);
    std::vector<std::pair<int, int>> keyPos;
    while (s.Step(&st)) {
        if (s.Int(3) != 0) continue;
        int pk = static_cast<int>(s.Int(2));
        // The index is the column's place among the stored columns, not its cid, since skipped
        // hidden columns leave gaps: with a, generated g and key b, b has cid 2 but index 1.
        if (pk > 0) keyPos.push_back({pk, static_cast<int>(def->columns.size())});
        def->columns.push_back({s.Text(0), s.Text(1)});
    }
    if (!st) return st;
    if (keyPos.empty()) {
        *why = "no PRIMARY KEY";
        return Status::Ok();
    }
    // Rows arrive in declaration order, while the key has its own. For columns (a, b) with PRIMARY
    // KEY(b, a) the pairs are {2, 0} and {1, 1}; sorting by position gives key = {1, 0}.
    std::sort(keyPos.begin(), keyPos.end());
    for (auto& [pos, col] : keyPos) def->key.push_back(col);
    def->key_collation.assign(def->key.size(), "BINARY");
    // SQLite makes a rowid alias only of a sole key column typed exactly INTEGER, in any letter
    // case; INT does not count. Such a key has no index of its own, so it keeps the BINARY
    // assigned above.
    def->rowid_alias_key = !def->without_rowid && def->key.size() == 1 &&
                           Upper(def->columns[def->key[0]].type) == "INTEGER";

    // Key collations come from the primary-key index (none for a rowid alias); other UNIQUE
    // indexes are remembered so the triggers can see rows a REPLACE removes through them.
    sql::Statement idx;
    st = idx.Prepare(db,
                     "SELECT name, origin, \"unique\" FROM pragma_index_list(?1, ?2) "
                     "WHERE \"unique\" = 1 ORDER BY name");
    if (!st) return st;
    idx.BindText(1, name);
    idx.BindText(2, schema);
    sql::Statement cols;
    st = cols.Prepare(db,
                      "SELECT cid, name, coll FROM pragma_index_xinfo(?1, ?2) WHERE key = 1 "
                      "ORDER BY seqno");
    if (!st) return st;
    while (idx.Step(&st)) {
        std::string iname = idx.Text(0);
        bool isPk = idx.Text(1) == "pk";
        cols.BindText(1, iname);
        cols.BindText(2, schema);
        UniqueIndex u;
        bool usable = true;
        Status cst;
        while (cols.Step(&cst)) {
            if (cols.Int(0) < 0) usable = false;  // an expression or the rowid
            u.columns.push_back(cols.Text(1));
            u.collations.push_back(cols.Text(2));
        }
        // The statement is shared by all indexes, so it is reset before the next one binds its
        // name, and before a failed read is reported.
        cols.Reset();
        if (!cst) return cst;
        // The index columns come in seqno order, which is key order, so position k in both lists
        // is the same key column.
        if (isPk) {
            for (size_t k = 0; k < u.collations.size() && k < def->key.size(); ++k)
                def->key_collation[k] = Upper(u.collations[k]);
        } else if (usable) {
            def->unique.push_back(std::move(u));
        }
    }
    if (!st) return st;
    for (const std::string& c : def->key_collation) {
        if (!IsBuiltinCollation(c)) {
            *why = "key uses collation " + c + ", which plain SQLite clients do not have";
            return Status::Ok();
        }
    }
    // These names end up in trigger bodies, which clients without a custom collation also have to
    // run, so only the three built-in ones are kept.
    for (UniqueIndex& u : def->unique)
        for (std::string& c : u.collations) c = IsBuiltinCollation(c) ? Upper(c) : "BINARY";

    // A foreign key over several columns has one row per column in this list, so DISTINCT keeps
    // its parent from being added repeatedly.
    st = s.Prepare(db, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?1, ?2)");
    if (!st) return st;
    s.BindText(1, name);
    s.BindText(2, schema);
    while (s.Step(&st)) def->parents.push_back(s.Text(0));
    if (!st) return st;

    // A table with id INTEGER PRIMARY KEY and name text gives "rowid;id INTEGER key1 BINARY;name
    // TEXT;". ReadTables compares this with the string stored when tracking began, so any change
    // to the format makes tracked tables look altered. UNIQUE indexes and foreign keys are left
    // out, so changing those does not count.
    std::string shape = def->without_rowid ? "without rowid;" : "rowid;";
    for (size_t c = 0; c < def->columns.size(); ++c) {
        shape += def->columns[c].name + " " + Upper(def->columns[c].type);
        for (size_t k = 0; k < def->key.size(); ++k)
            if (def->key[k] == static_cast<int>(c))
                shape += " key" + std::to_string(k + 1) + " " + def->key_collation[k];
        shape += ";";
    }
    def->shape = shape;
    return Status::Ok();
}

Status CreateTracking(sql::Connection& db, const TableDef& def, const std::string& schema) {
    std::string keys, keyCols, pend;
    for (size_t k = 0; k < def.key.size(); ++k) {
        std::string kn = "k" + std::to_string(k);
        keys += (k ? ", " : "") + kn;
        keyCols += kn + " COLLATE " + def.key_collation[k] + ", ";
        pend += ", " + kn;
    }
    std::string n = std::to_string(def.id);
    // The clock's key columns carry the key's collations, so 'Ab' and 'ab' share one clock row
    // under NOCASE. They have no declared type, so SQLite stores key values without converting
    // them. The pending table keeps its rowid, which FoldTable relies on for the order of writes.
    // Nothing here says IF NOT EXISTS: leftover tracking tables with this id make the call fail.
    std::string sqlText = "CREATE TABLE " + def.Clock(schema) + "(" + keyCols +
                          "ver INTEGER NOT NULL, origin INTEGER NOT NULL, del INTEGER NOT NULL, "
                          "t REAL, PRIMARY KEY(" +
                          keys +
                          ")) WITHOUT ROWID;"
                          "CREATE INDEX " +
                          schema + "." + Ident("_quorvel_c" + n + "_v") + " ON " +
                          Ident("_quorvel_c" + n) +
                          "(origin, ver);"
                          "CREATE TABLE " +
                          def.Pending(schema) + "(t" + pend + ");";
    return db.Exec(sqlText);
}

Status DropTracking(sql::Connection& db, int64_t id) {
    std::string n = std::to_string(id);
    std::string s = "DROP TABLE IF EXISTS main." + Ident("_quorvel_c" + n) +
                    "; DROP TABLE IF EXISTS main." + Ident("_quorvel_p" + n) + ";";
    // The triggers belong to the user's table and outlive the pending table dropped above; one
    // left behind would make the user's writes fail on the missing table.
    for (const char* t : {"ins", "upd", "updk", "del", "bins", "bupd"})
        s += "DROP TRIGGER IF EXISTS main." + TriggerName(id, t) + ";";
    return db.Exec(s);
}

Status CreateTriggers(sql::Connection& db, const TableDef& def, const std::string& schema) {
    const std::string in = schema + ".";
    std::string drop;
    // All six are dropped even when def has no UNIQUE index now, since an earlier definition may
    // have had one and left its BEFORE triggers.
    for (const char* t : {"ins", "upd", "updk", "del", "bins", "bupd"})
        drop += "DROP TRIGGER IF EXISTS " + in + TriggerName(def.id, t) + ";";
    Status st = db.Exec(drop);
    if (!st) return st;

    // Trigger bodies use core SQL only, so every SQLite client keeps tracking without the
    // engine. They append the touched key; the engine works out what happened later.
    const std::string pending = Ident("_quorvel_p" + std::to_string(def.id));
    // Table names stay unqualified: SQLite does not accept a schema name on the target of an
    // INSERT inside a trigger body, and resolves it in the trigger's own schema.
    const std::string table = Ident(def.name);
    auto keysOf = [&](const char* row) {
        std::string s;
        // Each column brings its own leading comma because the time always comes first, as in
        // VALUES(julianday('now'), NEW."id").
        for (int k : def.key) s += std::string(", ") + row + "." + Ident(def.columns[k].name);
        return s;
    };
    std::string keyColsOf;  // the key columns as written in an UPDATE OF list
    for (size_t k = 0; k < def.key.size(); ++k)
        keyColsOf += (k ? ", " : "") + Ident(def.columns[def.key[k]].name);
    // The key changed under its own collation (not the column's, which may differ).
    const std::string keyChanged = KeyChangedSql(def, "OLD.", "NEW.");
    std::string now = "julianday('now')";
    std::string s;
    s += "CREATE TRIGGER " + in + TriggerName(def.id, "ins") + " AFTER INSERT ON " + table +
         " BEGIN INSERT INTO " + pending + " VALUES(" + now + keysOf("NEW") + "); END;";
    // Only key columns are named: a trigger naming a column would keep ALTER TABLE from
    // dropping it, and would not see columns added after it was made.
    s += "CREATE TRIGGER " + in + TriggerName(def.id, "upd") + " AFTER UPDATE ON " + table +
         " BEGIN INSERT INTO " + pending + " VALUES(" + now + keysOf("NEW") + "); END;";
    // A rowid alias key also changes through rowid, oid or _rowid_, which no UPDATE OF list
    // names: its trigger watches every update.
    const std::string ofKey = def.rowid_alias_key ? "" : " OF " + keyColsOf;
    // When a key goes from 5 to 7, the upd trigger notes 7 and this one notes 5, so the fold finds
    // 5 gone and gives it a tombstone. Without the WHEN condition, updates that keep the key would
    // be noted twice.
    s += "CREATE TRIGGER " + in + TriggerName(def.id, "updk") + " AFTER UPDATE" + ofKey + " ON " +
         table + " WHEN " + keyChanged + " BEGIN INSERT INTO " + pending + " VALUES(" + now +
         keysOf("OLD") + "); END;";
    s += "CREATE TRIGGER " + in + TriggerName(def.id, "del") + " AFTER DELETE ON " + table +
         " BEGIN INSERT INTO " + pending + " VALUES(" + now + keysOf("OLD") + "); END;";

    // A REPLACE removes rows that clash on a UNIQUE constraint without firing delete triggers
    // (recursive triggers are off by default). Before the write, note every row it may remove,
    // with its time negated: the write may as well keep it (INSERT OR IGNORE, ON
    // CONFLICT DO NOTHING, a row outside a partial index), and the fold then drops the note.
    if (!def.unique.empty()) {
        // UNIQUE(a) and UNIQUE(b, c) give (a matches) OR (b matches AND c matches), each against
        // NEW. A NULL in NEW matches nothing, as UNIQUE itself lets NULLs repeat. A clash on the
        // primary key needs no note here, because the ins or upd trigger records that key anyway.
        std::string victims, columnsOf;
        for (const UniqueIndex& u : def.unique) {
            victims += victims.empty() ? "(" : " OR (";
            for (size_t c = 0; c < u.columns.size(); ++c) {
                std::string col = Ident(u.columns[c]);
                victims += std::string(c ? " AND " : "") + col + " COLLATE " + u.collations[c] +
                           " = NEW." + col;
                if (columnsOf.find(col) == std::string::npos)
                    columnsOf += (columnsOf.empty() ? "" : ", ") + col;
            }
            victims += ")";
        }
        std::string keySel;
        for (int k : def.key) keySel += ", " + Ident(def.columns[k].name);
        // The minus sign marks the note as tentative, and the selected columns follow the pending
        // table's order. On an update the row being changed can match its own unique values; it is
        // noted too, and the fold discards the note if its key is still there.
        std::string body = " BEGIN INSERT INTO " + pending + " SELECT -" + now + keySel + " FROM " +
                           table + " WHERE " + victims + "; END;";
        s += "CREATE TRIGGER " + in + TriggerName(def.id, "bins") + " BEFORE INSERT ON " + table +
             body;
        // Only a write to a column of some UNIQUE index can cause such a clash, so other updates
        // skip the search for victims.
        s += "CREATE TRIGGER " + in + TriggerName(def.id, "bupd") + " BEFORE UPDATE OF " +
             columnsOf + " ON " + table + body;
    }
    return db.Exec(s);
}

}  // namespace quorvel::replication
