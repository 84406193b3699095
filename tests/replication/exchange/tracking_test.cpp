// What the tracking triggers record: every real change of a row (a key changed under its own
// collation or through the rowid, a value changed only in its storage class), and nothing for
// writes that change nothing (INSERT OR IGNORE, ON CONFLICT DO NOTHING, rows outside a partial
// UNIQUE index), so that no phantom version overturns another replica's real edit.
#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

struct TrackingCase {
    const char* name;
    const char* schema;  // with the rows both replicas start from
    const char* atA;     // a's write
    const char* atB;     // b's concurrent write ("" for none)
    const char* both;    // Dump of both files after the exchange
};

const TrackingCase kCases[] = {
    {"KeyCaseUnderBinaryKeyOfNocaseColumn",
     "CREATE TABLE t(k TEXT COLLATE NOCASE, v, PRIMARY KEY(k COLLATE BINARY));"
     "INSERT INTO t VALUES ('a', 1);",
     "UPDATE t SET k = 'A' WHERE k = 'a';", "", "[t]\nt:A|i:1\n"},
    {"KeyTrailingBlanksUnderBinaryKeyOfRtrimColumn",
     "CREATE TABLE t(k TEXT COLLATE RTRIM, v, PRIMARY KEY(k COLLATE BINARY));"
     "INSERT INTO t VALUES ('a  ', 1);",
     "UPDATE t SET k = 'a' WHERE k = 'a';", "", "[t]\nt:a|i:1\n"},
    {"KeyCaseUnderNocaseKey",
     "CREATE TABLE t(k TEXT COLLATE NOCASE PRIMARY KEY, v); INSERT INTO t VALUES ('a', 1);",
     "UPDATE t SET k = 'A';", "", "[t]\nt:A|i:1\n"},
    {"RowidAliasKeyThroughRowid",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'x'), (2, 'y');",
     "UPDATE t SET rowid = 10 WHERE id = 1;", "", "[t]\ni:10|t:x\ni:2|t:y\n"},
    {"RowidAliasKeyThroughOid",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'x');",
     "UPDATE t SET oid = 11;", "", "[t]\ni:11|t:x\n"},
    {"RowidAliasKeyThroughUnderscoreRowid",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'x');",
     "UPDATE t SET _rowid_ = 12;", "", "[t]\ni:12|t:x\n"},
    {"RowidAliasKeyThroughAnUpsert",
     "CREATE TABLE t(id INTEGER PRIMARY KEY, v); INSERT INTO t VALUES (1, 'x');",
     "INSERT INTO t VALUES (1, 'y') ON CONFLICT(id) DO UPDATE SET rowid = 20;", "",
     "[t]\ni:20|t:x\n"},
    {"InsertOrIgnoreOnAUniqueValue",
     "CREATE TABLE t(id TEXT PRIMARY KEY, e TEXT UNIQUE, v); INSERT INTO t VALUES ('x', 'ex', 1);",
     "INSERT OR IGNORE INTO t VALUES ('y', 'ex', 2);", "UPDATE t SET v = 5 WHERE id = 'x';",
     "[t]\nt:x|t:ex|i:5\n"},
    {"OnConflictDoNothing",
     "CREATE TABLE t(id TEXT PRIMARY KEY, e TEXT UNIQUE, v); INSERT INTO t VALUES ('x', 'ex', 1);",
     "INSERT INTO t VALUES ('y', 'ex', 2) ON CONFLICT DO NOTHING;"
     "INSERT INTO t VALUES ('x', 'other', 2) ON CONFLICT DO NOTHING;",
     "UPDATE t SET v = 5 WHERE id = 'x';", "[t]\nt:x|t:ex|i:5\n"},
    {"AnInsertBesideARowOutsideAPartialUniqueIndex",
     "CREATE TABLE t(id TEXT PRIMARY KEY, f INT, v); CREATE UNIQUE INDEX t_f ON t(f) WHERE f > 0;"
     "INSERT INTO t VALUES ('y', -1, 1);",
     "INSERT INTO t VALUES ('z', -1, 2);", "UPDATE t SET v = 5 WHERE id = 'y';",
     "[t]\nt:y|i:-1|i:5\nt:z|i:-1|i:2\n"},
    // Real changes still travel.
    {"AChangeOfStorageClassOnly",
     "CREATE TABLE t(id TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('x', 1);",
     "UPDATE t SET v = 1.0;", "", "[t]\nt:x|r:1\n"},
    {"AChangeOfCaseInANocaseColumn",
     "CREATE TABLE t(id TEXT PRIMARY KEY, v TEXT COLLATE NOCASE); INSERT INTO t VALUES ('x', 'a');",
     "UPDATE t SET v = 'A';", "", "[t]\nt:x|t:A\n"},
    {"AReplaceRemovingARowThroughAUniqueValue",
     "CREATE TABLE t(id TEXT PRIMARY KEY, e TEXT UNIQUE, v); INSERT INTO t VALUES ('x', 'ex', 1),"
     "('w', 'dub', 1);",
     "REPLACE INTO t VALUES ('y', 'ex', 2); UPDATE OR REPLACE t SET e = 'dub' WHERE id = 'y';", "",
     "[t]\nt:y|t:dub|i:2\n"},
    {"AReplaceThroughAPartialUniqueIndex",
     "CREATE TABLE t(id TEXT PRIMARY KEY, f INT, v); CREATE UNIQUE INDEX t_f ON t(f) WHERE f > 0;"
     "INSERT INTO t VALUES ('x', 1, 1);",
     "REPLACE INTO t VALUES ('y', 1, 2);", "", "[t]\nt:y|i:1|i:2\n"},
};

class ReplicaTrackingTest : public ::testing::TestWithParam<TrackingCase> {};

TEST_P(ReplicaTrackingTest, RecordsRealChangesOnlyAndBothFilesEndTheSame) {
    const TrackingCase& c = GetParam();
    TempDir dir;
    const std::string a = dir.File("a.db"), b = dir.File("b.db");
    Sql(a, c.schema);
    MustInit(a);
    MustClone(a, b);
    Sql(a, c.atA);
    if (*c.atB) Sql(b, c.atB);
    ExchangeStats s = MustSync(a, b);
    EXPECT_EQ(s.conflicts, 0);
    EXPECT_EQ(Dump(a), c.both);
    EXPECT_EQ(Dump(b), c.both);
    EXPECT_EQ(ConflictCount(a) + ConflictCount(b), 0);
    ExchangeStats again = MustSync(b, a);
    EXPECT_EQ(again.rows_to_source + again.rows_to_target + again.conflicts, 0);
}

INSTANTIATE_TEST_SUITE_P(Writes, ReplicaTrackingTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::replication::test
