// The replica tool as scripts use it: --version, the JSON documents of status and conflicts
// (read back with an independent JSON parser), and verify with its three exit statuses.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "ToolRunner.h"

namespace quorvel::replication::test {
namespace {

using nlohmann::json;

using Result = ToolResult;

Result Tool(const TempDir& dir, const std::vector<std::string>& args) { return RunTool(dir, args); }

// With exceptions turned off in the parser, output that is not JSON gives a discarded value
// instead of a throw. The check then prints the raw output but does not stop the test, so a caller
// that goes on to index the result by name gets a type error there.
json ParseOrFail(const Result& r) {
    json doc = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc;
}

// Collects six bits per character and emits a byte as soon as eight are waiting, stopping at the
// first padding sign. For "AP+A" the values are 0, 15, 62 and 0: the second character completes
// 0x00 with 4 bits left over, the third 0xff with 2 left, the fourth 0x80 with none.
std::string Decode64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        // Bits already emitted are not cleared. They move up and fall off the top of the unsigned
        // value, and the 0xff mask below keeps them out of the next byte.
        bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(c));
        // count is the number of bits not yet emitted. Two characters give 12 bits, so one byte
        // goes out and 4 bits stay; leftovers at the end of the text are dropped.
        if ((count += 6) >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// Checks the shape only, not the ranges of month or hour. Used with regex_match, which must cover
// the whole string, so fractional seconds or an offset in place of Z would fail.
const std::regex kIsoUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
const std::regex kReplicaId("[0-9a-f]{16}");

TEST(ScriptToolTest, VersionIsTheProgramVersion) {
    TempDir dir;
    Result r = Tool(dir, {"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("quorvel-replica (Quorvel) ") + QUORVEL_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(ScriptToolTest, StatusJsonHoldsWhatStatusShows) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    {
        // The second table's name contains a space and double quotes, doubled for SQL and escaped
        // again for C++. It reads odd "name" in the database, and the JSON writer has to escape it
        // once more. The block ends the client's life before the file is made a replica.
        Client c(a);
        c.Exec(
            "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT); CREATE TABLE \"odd \"\"name\"\"\"("
            "k INTEGER PRIMARY KEY); INSERT INTO notes VALUES ('n1', 'x'), ('n2', 'y')");
    }
    MustInit(a);
    MustClone(a, b);
    {
        // Written after the clone and never exchanged: this one row is why the status below must
        // show 3 rows in notes, a peer that lacks 1 and 1 unexchanged local change.
        Client c(a);
        c.Exec("INSERT INTO notes VALUES ('n3', 'z')");
    }
    Result r = Tool(dir, {"status", "--json", a});
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = ParseOrFail(r);
    EXPECT_EQ(doc["format"], 1);
    EXPECT_EQ(doc["file"], a);
    EXPECT_TRUE(
        std::regex_match(doc["replica_set"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(std::regex_match(doc["replica"].get<std::string>(), kReplicaId));
    EXPECT_EQ(doc["journal_mode"], "delete");
    // Arrays compare element by element in order, so notes must come before the other table. The
    // raw string leaves the backslashes for the JSON parser to read.
    EXPECT_EQ(doc["tables"], json::parse(R"([{"name": "notes", "rows": 3},
                                              {"name": "odd \"name\"", "rows": 0}])"));
    // Fatal, because the lines below index the first peer.
    ASSERT_EQ(doc["peers"].size(), 1u);
    EXPECT_TRUE(doc["peers"][0]["replica"].is_string());
    EXPECT_EQ(doc["peers"][0]["lacks"], 1);
    EXPECT_EQ(doc["unexchanged_local_changes"], 1);
    EXPECT_EQ(doc["conflicts"], 0);

    // The same facts as the text form.
    Result text = Tool(dir, {"status", a});
    // The ids searched for come from the JSON document, so this fails if the two forms name
    // different replicas or count differently.
    EXPECT_NE(text.out.find("replica: " + doc["replica"].get<std::string>()), std::string::npos);
    EXPECT_NE(text.out.find("peer " + doc["peers"][0]["replica"].get<std::string>() + " lacks 1"),
              std::string::npos)
        << text.out;
}

// A conflict between two updates whose rows hold every storage class, and one between an
// update and a delete.
TEST(ScriptToolTest, ConflictsJsonKeepsEveryValueWithItsStorageClass) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    {
        Client c(a);
        // The columns i to n have no declared type, so SQLite converts nothing on insert: 1.0
        // stays real, '1' stays text and x'31' stays a blob. With a declared type, affinity could
        // change the class this test is about.
        c.Exec(
            "CREATE TABLE t(k1 TEXT, k2 INTEGER, i, r, s, x, n, PRIMARY KEY(k1, k2));"
            "INSERT INTO t VALUES ('key', 1, 1, 1.0, '1', x'31', NULL), ('gone', 2, 0, 0, 0, 0, "
            "0)");
    }
    MustInit(a);
    MustClone(a, b);
    {
        // Both replicas change the same two keys before they meet, so the exchange finds two
        // concurrent changes: update against update for 'key', delete against update for 'gone'.
        Client ca(a), cb(b);
        ca.Exec(
            "UPDATE t SET i = -9223372036854775808, r = 0.1, s = 'say \"hi\"' || char(10) || "
            "'日本',"
            " x = x'00ff80', n = NULL WHERE k1 = 'key';"
            "DELETE FROM t WHERE k1 = 'gone'");
        // The byte ff cannot occur in UTF-8, so this cast makes a text value that a JSON string
        // cannot carry as it is. zeroblob(0) is a blob of length zero, which is not the same as
        // NULL.
        cb.Exec(
            "UPDATE t SET i = 2, r = 2.5, s = CAST(x'ff41' AS TEXT), x = zeroblob(0) WHERE k1 = "
            "'key'; UPDATE t SET i = 5 WHERE k1 = 'gone'");
    }
    MustSync(a, b);
    ASSERT_EQ(ConflictCount(b), 2);

    // The option follows the file here and precedes it in other calls; the tool has to take both
    // orders.
    Result r = Tool(dir, {"conflicts", b, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json doc = ParseOrFail(r);
    EXPECT_EQ(doc["format"], 1);
    EXPECT_EQ(doc["file"], b);
    ASSERT_EQ(doc["conflicts"].size(), 2u) << r.out;

    // Only facts that hold whichever side won are checked in this loop; the row values come after
    // it, once the sides are told apart.
    for (const json& c : doc["conflicts"]) {
        EXPECT_TRUE(c["id"].is_string());
        EXPECT_EQ(c["table"], "t");
        EXPECT_EQ(c["columns"], json::parse(R"(["k1", "k2", "i", "r", "s", "x", "n"])"));
        EXPECT_EQ(c["reason"], "concurrent change");
        EXPECT_TRUE(c["readable"].get<bool>());
        EXPECT_TRUE(std::regex_match(c["detected"].get<std::string>(), kIsoUtc)) << c;
        for (const char* side : {"winner", "loser"}) {
            EXPECT_TRUE(std::regex_match(c[side]["replica"].get<std::string>(), kReplicaId));
            EXPECT_TRUE(std::regex_match(c[side]["time"].get<std::string>(), kIsoUtc));
        }
        EXPECT_NE(c["winner"]["replica"], c["loser"]["replica"]);
    }

    // Which side won depends on the replica ids; look at both versions of each key.
    auto find = [&](const std::string& k1) {
        // The first element of key is k1, which alone tells the two records apart. The lambda
        // returns a copy, or a null value after reporting a failure if no record has that key.
        for (const json& c : doc["conflicts"])
            if (c["key"][0]["value"] == k1) return c;
        ADD_FAILURE() << "no conflict for " << k1;
        return json();
    };
    json updates = find("key");
    EXPECT_EQ(updates["key"], json::parse(R"([{"type": "text", "value": "key"},
                                               {"type": "integer", "value": 1}])"));
    // b set i to 2 and a set it to the smallest 64-bit integer, so a winner with 2 is b's version
    // and a's is the loser. wa and wb refer into updates, which must outlive them.
    const json& wa =
        updates["winner"]["row"]["i"]["value"] == 2 ? updates["loser"] : updates["winner"];
    // Compares addresses, not contents: whichever side wa refers to, wb takes the other.
    const json& wb = &wa == &updates["winner"] ? updates["loser"] : updates["winner"];
    // a's version.
    EXPECT_FALSE(wa["deleted"].get<bool>());
    EXPECT_EQ(wa["row"]["i"], json::parse(R"({"type": "integer", "value": -9223372036854775808})"));
    EXPECT_EQ(wa["row"]["r"]["type"], "real");
    // 0.1 has no exact binary form, so exact equality holds only if the tool prints enough digits
    // to read the same double back.
    EXPECT_EQ(wa["row"]["r"]["value"].get<double>(), 0.1);
    EXPECT_EQ(wa["row"]["s"]["value"], "say \"hi\"\n日本");
    // Text that is valid UTF-8 comes as a plain value alone; the base64 member is for text that is
    // not.
    EXPECT_FALSE(wa["row"]["s"].contains("base64"));
    EXPECT_EQ(wa["row"]["x"]["type"], "blob");
    EXPECT_EQ(wa["row"]["x"]["size"], 3);
    // The length is needed because the first byte is zero: built from the literal alone, the
    // expected string would be empty.
    EXPECT_EQ(Decode64(wa["row"]["x"]["base64"]), std::string("\x00\xff\x80", 3));
    EXPECT_EQ(wa["row"]["n"], json::parse(R"({"type": "null"})"));
    // b's version: text that is not UTF-8 comes with its exact bytes; an empty blob.
    EXPECT_EQ(wb["row"]["r"], json::parse(R"({"type": "real", "value": 2.5})"));
    // Only the type and the exact bytes are checked for this text; what its value member holds is
    // left open.
    EXPECT_EQ(wb["row"]["s"]["type"], "text");
    EXPECT_EQ(Decode64(wb["row"]["s"]["base64"]), "\xff\x41");
    EXPECT_EQ(wb["row"]["x"], json::parse(R"({"type": "blob", "size": 0, "base64": ""})"));

    json deletion = find("gone");
    // If the winner is not the deletion, the loser must be; the check on deleted below confirms it
    // for that case.
    const json& deleted =
        deletion["winner"]["deleted"].get<bool>() ? deletion["winner"] : deletion["loser"];
    const json& updated =
        deletion["winner"]["deleted"].get<bool>() ? deletion["loser"] : deletion["winner"];
    EXPECT_TRUE(deleted["deleted"].get<bool>());
    // A deleted side has no row to show; the record's key still says which row it was.
    EXPECT_TRUE(deleted["row"].is_null());
    EXPECT_EQ(updated["row"]["i"], json::parse(R"({"type": "integer", "value": 5})"));
    // b's update touched only i, yet r is there with its old integer 0: a side carries the whole
    // row, not just the changed columns.
    EXPECT_EQ(updated["row"]["r"], json::parse(R"({"type": "integer", "value": 0})"));

    // The same records as the text form, and none in a replica without conflicts.
    Result text = Tool(dir, {"conflicts", b});
    EXPECT_NE(text.out.find("t key ('key', 1): "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("t key ('gone', 2): "), std::string::npos) << text.out;
    // Cloned from a after the exchange, so it holds the merged rows but no conflict records of its
    // own.
    std::string c = dir.File("c.db");
    MustClone(a, c);
    Result none = Tool(dir, {"conflicts", "--json", c});
    ASSERT_EQ(none.code, 0) << none.err;
    // The member must be present as an empty array; a missing or null one would not compare equal.
    EXPECT_EQ(ParseOrFail(none)["conflicts"], json::array());
}

// Even when --json was asked for, a failure leaves standard output empty, so a script never has to
// parse a partial document.
TEST(ScriptToolTest, JsonFailuresPrintOneLineAndNoDocument) {
    TempDir dir;
    std::string plain = dir.File("plain.db");
    {
        // An ordinary SQLite database that is never initialised as a replica.
        Client c(plain);
        c.Exec("CREATE TABLE t(k PRIMARY KEY)");
    }
    // Failures exit 1, usage errors 2.
    struct Case {
        std::vector<std::string> args;
        int code;
        // A part of the error line, not the whole of it, so paths and prefixes need not be spelled
        // out.
        const char* says;
    } cases[] = {
        {{"status", "--json", dir.File("missing.db")}, 1, "no such file"},
        {{"conflicts", "--json", plain}, 1, "not a replica"},
        {{"status", "--json"}, 2, "usage: quorvel-replica status [--json] DB"},
        {{"init", "--json", plain}, 2, "unknown option '--json' (try init --help)"},
    };
    for (const Case& c : cases) {
        Result r = Tool(dir, c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Opening a missing path with SQLite's default flags can create the file; asking for its
    // status must not leave one behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
}

// What a file looks like from outside: its bytes and its modification time.
struct FileState {
    std::string bytes;
    // Kept beside the bytes because a rewrite with identical content changes only the time.
    int64_t mtime_ns = 0;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005, and
    // present-day times are far beyond 32 bits.
    return {ReadBytes(path), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Two replicas of one set, in step, with tables of a text key under NOCASE, a composite key,
// a rowid table and a WITHOUT ROWID table.
void MakePair(const std::string& a, const std::string& b, bool wal) {
    {
        Client c(a);
        // WAL mode is stored in the database file, so it stays in force after this client is gone.
        if (wal) c.Exec("PRAGMA journal_mode = WAL");
        // loose has no primary key and is not replicated, which is why the verify tests count 3
        // tables. The untyped value columns keep the storage class written, so cases can change
        // the class alone. The row counts 3, 3 and 2 are built into the expected lines.
        c.Exec(
            "CREATE TABLE notes(id TEXT PRIMARY KEY COLLATE NOCASE, body);"
            "CREATE TABLE pairs(x, y, v, PRIMARY KEY(x, y)) WITHOUT ROWID;"
            "CREATE TABLE nums(id INTEGER PRIMARY KEY, v);"
            "CREATE TABLE loose(v);"
            "INSERT INTO notes VALUES ('a', 1), ('b', 'two'), ('c', x'03');"
            "INSERT INTO pairs VALUES (1, 'p', 1.5), (1, 'q', NULL), (2, 'p', 'x');"
            "INSERT INTO nums VALUES (1, 10), (2, 20);"
            "INSERT INTO loose VALUES (1)");
    }
    MustInit(a);
    MustClone(a, b);
}

TEST(ScriptToolTest, VerifyTellsSameFromDifferentTableByTable) {
    // Every case starts from a fresh pair, so none depends on another. In the case with four extra
    // keys in B, the summary counts all 4 but the key line shows 3 and then dots, so an expected
    // list must be cut the same way.
    struct Case {
        const char* name;
        const char* sqlA;  // run on A after the clone (and not exchanged)
        const char* sqlB;
        int code;
        std::vector<std::string> lines;  // lines the output holds (A and B stand for the paths)
    } cases[] = {
        {"in step",
         "",
         "",
         0,
         {"notes: same, 3 rows", "pairs: same, 3 rows", "nums: same, 2 rows",
          "{A} and {B} hold the same rows in 3 tables"}},
        {"tables not replicated and NULL keys do not count",
         "INSERT INTO loose VALUES (2); INSERT INTO notes VALUES (NULL, 'no key')",
         "",
         0,
         {"notes: same, 3 rows", "{A} and {B} hold the same rows in 3 tables"}},
        {"a key only in A",
         "INSERT INTO notes VALUES ('d', 4)",
         "",
         1,
         {"notes: 1 only in {A}, 0 only in {B}, 0 different (4 and 3 rows)", "  only in {A}: ('d')",
          "pairs: same, 3 rows", "{A} and {B} differ in 1 of 3 tables"}},
        {"keys only in B, more than are shown",
         "",
         "INSERT INTO nums VALUES (3, 0), (4, 0), (5, 0), (6, 0)",
         1,
         {"nums: 0 only in {A}, 4 only in {B}, 0 different (2 and 6 rows)",
          "  only in {B}: (3) (4) (5) ..."}},
        {"a value differs only in its storage class",
         "UPDATE notes SET body = 1.0 WHERE id = 'a'",
         "",
         1,
         {"notes: 0 only in {A}, 0 only in {B}, 1 different (3 and 3 rows)", "  different: ('a')"}},
        {"text against the same bytes as a blob",
         "",
         "UPDATE notes SET body = x'74776f' WHERE id = 'b'",
         1,
         {"  different: ('b')"}},
        {"a NOCASE key in another case is the same key with another value",
         "DELETE FROM notes WHERE id = 'c'; INSERT INTO notes VALUES ('C', x'03')",
         "",
         1,
         {"notes: 0 only in {A}, 0 only in {B}, 1 different (3 and 3 rows)", "  different: ('C')"}},
        {"composite keys",
         "DELETE FROM pairs WHERE x = 1 AND y = 'q'",
         "UPDATE pairs SET v = 'y' WHERE x = 2",
         1,
         {"pairs: 0 only in {A}, 1 only in {B}, 1 different (2 and 3 rows)",
          "  only in {B}: (1, 'q')", "  different: (2, 'p')"}},
        {"a table replicated in one only",
         "",
         "CREATE TABLE extra(k TEXT PRIMARY KEY)",
         1,
         {"extra: replicated in {B} only", "{A} and {B} differ in 1 of 4 tables"}},
        {"a table with other columns",
         "ALTER TABLE nums ADD COLUMN w",
         "",
         1,
         {"nums: different columns or keys", "{A} and {B} differ in 1 of 3 tables"}},
    };
    // The whole table runs twice, with a rollback journal and with WAL, and must give the same
    // answers and leave the files alone in both.
    for (bool wal : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wal ? " (WAL)" : ""));
            TempDir dir;
            std::string a = dir.File("a.db"), b = dir.File("b.db");
            MakePair(a, b, wal);
            for (auto [path, sql] : {std::pair{a, c.sqlA}, std::pair{b, c.sqlB}}) {
                if (!*sql) continue;
                {
                    Client client(path);
                    client.Exec(sql);
                }
                // Matches both CREATE TABLE and ALTER TABLE. After such a change the file is
                // initialised again, so that B's new table extra counts as replicated and the
                // total becomes 4.
                if (std::string(sql).find("TABLE") != std::string::npos) MustInit(path);
            }
            // Taken after all setup, so a difference found later can come only from the verify
            // run.
            FileState beforeA = StateOf(a), beforeB = StateOf(b);
            Result r = Tool(dir, {"verify", a, b});
            EXPECT_EQ(r.code, c.code) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            // Takes the line by value and puts the real paths in place of the placeholders, each 3
            // characters long, repeating until none is left.
            auto named = [&](std::string line) {
                for (auto [from, to] : {std::pair{"{A}", a}, std::pair{"{B}", b}})
                    for (size_t at; (at = line.find(from)) != std::string::npos;)
                        line.replace(at, 3, to);
                return line;
            };
            // The newlines on both sides make this a match of a whole line, not a part of one; the
            // one put before the output lets its first line match too.
            for (const std::string& line : c.lines)
                EXPECT_NE(("\n" + r.out).find("\n" + named(line) + "\n"), std::string::npos)
                    << named(line) << " in\n"
                    << r.out;
            EXPECT_TRUE(StateOf(a) == beforeA) << "verify changed A";
            EXPECT_TRUE(StateOf(b) == beforeB) << "verify changed B";
        }
    }
}

TEST(ScriptToolTest, VerifyAfterAnExchangeFindsTheReplicasTheSame) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    MakePair(a, b, false);
    {
        // Both sides change note 'a', which makes a conflict, while the deletion in nums and the
        // new row in pairs do not collide. After the exchange all three tables must still be
        // equal, because both replicas settle on the same winner.
        Client ca(a), cb(b);
        ca.Exec("UPDATE notes SET body = 'from a' WHERE id = 'a'; DELETE FROM nums WHERE id = 1");
        cb.Exec(
            "UPDATE notes SET body = 'from b' WHERE id = 'a'; INSERT INTO pairs VALUES (3, 'r', "
            "0)");
    }
    EXPECT_EQ(Tool(dir, {"verify", a, b}).code, 1);
    MustSync(a, b);
    // The files are given in the other order than before the exchange; the answer must not depend
    // on it.
    Result r = Tool(dir, {"verify", b, a});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("hold the same rows in 3 tables"), std::string::npos) << r.out;
}

// A row of SQLite's result sets holds at most 2,000 values, and a table may have as many
// columns: verify compares tables of every width up to that, a difference in the last column
// or the first found as in a narrow table.
TEST(ScriptToolTest, VerifyComparesTablesOfUpToTwoThousandColumns) {
    // One result row holding both sides of a table would need twice its width: 1998 and 2000
    // values for the first two widths, 3000 and 4000 for the others. The widths thus lie on both
    // sides of the limit, and the last one is the widest table allowed.
    for (int width : {999, 1000, 1500, 2000}) {
        SCOPED_TRACE(std::to_string(width) + " columns");
        TempDir dir;
        std::string a = dir.File("a.db"), b = dir.File("b.db");
        std::string cols;
        // id is the first column, so the loop adds one fewer than width: for 999 it ends at c998,
        // the name that last gets.
        for (int c = 1; c < width; ++c) cols += ", c" + std::to_string(c);
        const std::string last = "c" + std::to_string(width - 1);
        // The temporary client lives until the end of the statement, so it is gone before
        // MustInit. Columns other than id, c1 and the last stay NULL.
        Client(a).Exec("CREATE TABLE wide(id INTEGER PRIMARY KEY" + cols +
                       ");"
                       "INSERT INTO wide(id, c1, " +
                       last +
                       ") VALUES (1, 'x', 1), (2, 'y', 2), "
                       "(3, 'z', 3)");
        MustInit(a);
        MustClone(a, b);
        Result same = Tool(dir, {"verify", a, b});
        EXPECT_EQ(same.code, 0) << same.err;
        EXPECT_EQ(same.out,
                  "wide: same, 3 rows\n" + a + " and " + b + " hold the same rows in 1 table\n");
        // Row 2 changes only from the integer 2 to the text '2', in the last column; row 3 changes
        // from 'z' to NULL near the front. Row 1 is untouched, hence 2 different.
        Client(b).Exec("UPDATE wide SET " + last +
                       " = '2' WHERE id = 2; UPDATE wide SET c1 = "
                       "NULL WHERE id = 3");
        Result differ = Tool(dir, {"verify", a, b});
        EXPECT_EQ(differ.code, 1) << differ.err;
        // rfind from position 0 can match only at the start, so this tests a prefix; the closing
        // summary line is left unchecked.
        EXPECT_EQ(differ.out.rfind("wide: 0 only in " + a + ", 0 only in " + b +
                                       ", 2 different (3 and 3 rows)\n  different: (2) (3)\n",
                                   0),
                  0u)
            << differ.out;
    }
}

// Status 1 means the replicas differ, so anything that prevents a comparison, wrong usage
// included, must give 2 for a script to tell them apart.
TEST(ScriptToolTest, VerifyErrorsExitTwoWithOneLine) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db"), plain = dir.File("plain.db");
    MakePair(a, b, false);
    {
        Client c(plain);
        c.Exec("CREATE TABLE t(k PRIMARY KEY)");
    }
    // The temporary stream is flushed and closed at the end of the statement. The content lacks
    // the header an SQLite file begins with.
    std::ofstream(dir.File("text.db")) << std::string(200, 'x');
    std::string other = dir.File("other.db");
    {
        Client c(other);
        c.Exec("CREATE TABLE notes(id TEXT PRIMARY KEY COLLATE NOCASE, body)");
    }
    // Initialised on its own instead of cloned, which puts it in a different replica set from a
    // and b.
    MustInit(other);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"verify", a}, "usage: quorvel-replica verify A B"},
        {{"verify", a, b, b}, "usage: quorvel-replica verify A B"},
        {{"verify", a, dir.File("missing.db")}, "missing.db: no such file"},
        {{"verify", dir.File("missing.db"), a}, "missing.db: no such file"},
        {{"verify", a, plain}, "plain.db: not a replica"},
        {{"verify", dir.File("text.db"), b}, "text.db: not an SQLite database"},
        {{"verify", a, dir.File("text.db")}, "text.db: not an SQLite database"},
        {{"verify", a, dir.path()}, "not a regular file"},
    };
    for (const Case& c : cases) {
        Result r = Tool(dir, c.args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_EQ(r.out, "") << c.says;
        EXPECT_EQ(Lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));

    // Replicas of different sets are still compared, with a note.
    Result sets = Tool(dir, {"verify", a, other});
    // The status is 1 because the contents differ: other has an empty notes table and lacks the
    // rest. Belonging to another set is not an error in itself, so it is not 2.
    EXPECT_EQ(sets.code, 1) << sets.err;
    EXPECT_NE(sets.out.find("belong to different replica sets"), std::string::npos) << sets.out;
    // The same file twice holds the same rows.
    EXPECT_EQ(Tool(dir, {"verify", a, a}).code, 0);
}

}  // namespace
}  // namespace quorvel::replication::test
