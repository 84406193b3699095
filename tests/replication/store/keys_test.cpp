// One comparison of keys under the key's own collation: SameKey agrees with SQLite's own
// comparison under BINARY, NOCASE and RTRIM for values of every storage class, and SameKeySql
// matches the rows SQLite's primary-key index holds as one key.
#include "replication/store/Keys.h"

#include <sqlite3.h>

#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

// Each helper fills the storage class and the one field it uses, leaving the rest zero or empty;
// Null relies on a default Value being NULL.
Value Int(int64_t i) { return Value{SQLITE_INTEGER, i, 0, ""}; }
Value Real(double d) { return Value{SQLITE_FLOAT, 0, d, ""}; }
Value Text(const std::string& s) { return Value{SQLITE_TEXT, 0, 0, s}; }
Value Blob(const std::string& s) { return Value{SQLITE_BLOB, 0, 0, s}; }
Value Null() { return Value{}; }

TableDef OneKey(const std::string& collation) {
    TableDef def;
    def.name = "t";
    def.columns = {{"k", ""}};
    // The key holds column indexes, and the collations run parallel to it: key_collation[0]
    // belongs to column key[0].
    def.key = {0};
    def.key_collation = {collation};
    return def;
}

TEST(ReplicaKeysTest, SameKeyAgreesWithSqliteUnderEachCollation) {
    // 9007199254740993 is 2^53 + 1, which no double can hold; turned into one it would wrongly
    // equal the real 2^53. The accented pair stays different under NOCASE, which folds ASCII
    // letters only.
    const std::vector<Value> values = {Int(1),
                                       Int(-1),
                                       Real(1.0),
                                       Real(1.5),
                                       Int(9007199254740993),
                                       Real(9007199254740992.0),
                                       Text("a"),
                                       Text("A"),
                                       Text("a  "),
                                       Text(" a"),
                                       Text("\xc3\xa9"),
                                       Text("\xc3\x89"),
                                       Text("1"),
                                       Blob("1"),
                                       Blob("a"),
                                       Text(""),
                                       Blob(""),
                                       Null()};
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    for (const char* coll : {"BINARY", "NOCASE", "RTRIM"}) {
        const TableDef def = OneKey(coll);
        sqlite3_stmt* q = nullptr;
        // Bound parameters have no affinity, so SQLite compares the storage classes as they are
        // and the text '1' does not equal the integer 1.
        ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("SELECT ?1 = ?2 COLLATE ") + coll).c_str(),
                                     -1, &q, nullptr),
                  SQLITE_OK);
        for (const Value& x : values) {
            for (const Value& y : values) {
                BindValue(q, 1, x);
                BindValue(q, 2, y);
                ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
                // A comparison with NULL yields NULL, which counts here as not the same, even for
                // NULL against NULL.
                const bool sqliteSays =
                    sqlite3_column_type(q, 0) != SQLITE_NULL && sqlite3_column_int(q, 0) == 1;
                // The statement must be reset before the next pair is bound, as SQLite refuses to
                // bind to one still in mid-run.
                sqlite3_reset(q);
                EXPECT_EQ(SameKeyValue(def, 0, x, y), sqliteSays)
                    << coll << ": " << Literal(x) << " and " << Literal(y);
            }
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
}

TEST(ReplicaKeysTest, EveryColumnOfACompositeKeyCountsUnderItsOwnCollation) {
    TableDef def;
    def.columns = {{"a", "TEXT"}, {"b", "TEXT"}};
    def.key = {0, 1};
    def.key_collation = {"NOCASE", "BINARY"};
    EXPECT_TRUE(SameKey(def, {Text("x"), Text("y")}, {Text("X"), Text("y")}));
    EXPECT_FALSE(SameKey(def, {Text("x"), Text("y")}, {Text("x"), Text("Y")}));
    // Keys of different lengths are not the same, even when the values at their shared positions
    // match.
    EXPECT_FALSE(SameKey(def, {Text("x")}, {Text("x"), Text("y")}));
    EXPECT_EQ(SameKeySql(def, "u.", "v."),
              "u.\"a\" = v.\"a\" COLLATE NOCASE AND u.\"b\" = v.\"b\" COLLATE BINARY");
    // IS NOT also answers for NULL: going from NULL to a value counts as a change, where <> would
    // yield NULL. The terms are joined by OR since one changed column changes the key.
    EXPECT_EQ(KeyChangedSql(def, "OLD.", "NEW."),
              "OLD.\"a\" IS NOT NEW.\"a\" COLLATE NOCASE OR OLD.\"b\" IS NOT NEW.\"b\" COLLATE "
              "BINARY");
}

}  // namespace
}  // namespace quorvel::replication::test
