// The quorvel-replica program, run as a user would run it.
#include <sys/wait.h>

#include <cstdio>

#include "ToolRunner.h"

namespace quorvel::replication::test {
namespace {

using Result = ToolResult;

// The arguments reach the shell as they stand, so a path joined into them must need no quoting.
// Redirections and several words in one string work for the same reason.
Result Tool(const TempDir& dir, const std::string& args) { return RunToolLine(dir, args); }

TEST(ReplicaToolTest, InitCloneSyncStatusAndConflictsWorkTogether) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    {
        // The block ends the client's life before the tool opens the same file.
        Client c(a);
        // log has no primary key, so init must name it as left out while it takes notes.
        c.Exec(
            "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT); CREATE TABLE log(line);"
            "INSERT INTO notes VALUES ('n1', 'first');");
    }
    Result init = Tool(dir, "init " + a);
    ASSERT_EQ(init.code, 0) << init.err;
    EXPECT_NE(init.out.find("replicated: notes"), std::string::npos) << init.out;
    EXPECT_NE(init.out.find("not replicated: log (no PRIMARY KEY)"), std::string::npos);

    Result clone = Tool(dir, "clone " + a + " " + b);
    ASSERT_EQ(clone.code, 0) << clone.err;
    // b.db exists by now, so the same clone must be refused, with a single line on standard error.
    Result again = Tool(dir, "clone " + a + " " + b);
    EXPECT_NE(again.code, 0);
    EXPECT_EQ(Lines(again.err), 1) << again.err;

    {
        // Both sides change n1 with no sync between, which makes the conflict. n2 exists on b
        // alone and must simply travel.
        Client ca(a), cb(b);
        ca.Exec("UPDATE notes SET body = 'from a' WHERE id = 'n1'");
        cb.Exec(
            "UPDATE notes SET body = 'from b' WHERE id = 'n1'; INSERT INTO notes VALUES "
            "('n2', 'second')");
    }
    // Before the sync a.db still has only n1, hence 1 row, and no conflict is kept because the two
    // edits have not met yet.
    Result st = Tool(dir, "status " + a);
    ASSERT_EQ(st.code, 0) << st.err;
    EXPECT_NE(st.out.find("table notes: 1 rows"), std::string::npos) << st.out;
    EXPECT_NE(st.out.find("conflicts kept: 0"), std::string::npos) << st.out;

    Result sync = Tool(dir, "sync " + a + " " + b);
    ASSERT_EQ(sync.code, 0) << sync.err;
    EXPECT_EQ(Dump(a), Dump(b));
    // The test does not fix which edit wins; it reads the winner from the data. Looking in a.db is
    // enough, since the dumps were just found equal. The row counts and the lost value below
    // follow from this.
    bool aWon = Dump(a).find("from a") != std::string::npos;
    // n2 always moves to a; n1 moves to whichever side lost.
    EXPECT_NE(sync.out.find("rows to " + a + ": " + (aWon ? "1" : "2")), std::string::npos)
        << sync.out;
    // If a won, b receives n1 and the count is 1. If b won, b already holds both rows and the
    // count is 0.
    EXPECT_NE(sync.out.find("rows to " + b + ": " + (aWon ? "1" : "0")), std::string::npos)
        << sync.out;
    EXPECT_NE(sync.out.find("conflicts: 1"), std::string::npos) << sync.out;

    // b.db is asked whichever side won: the conflict must be listed there even when b's own edit
    // was the one kept.
    Result conflicts = Tool(dir, "conflicts " + b);
    ASSERT_EQ(conflicts.code, 0) << conflicts.err;
    EXPECT_EQ(Lines(conflicts.out), 1) << conflicts.out;
    EXPECT_NE(conflicts.out.find("notes key ('n1')"), std::string::npos) << conflicts.out;
    EXPECT_NE(conflicts.out.find(aWon ? "lost [id='n1', body='from b']"
                                      : "lost [id='n1', body='from a']"),
              std::string::npos)
        << conflicts.out;

    Result after = Tool(dir, "status " + b);
    EXPECT_NE(after.out.find("conflicts kept: 1"), std::string::npos) << after.out;
    // After a two-way sync the other replica must have everything b.db holds.
    EXPECT_NE(after.out.find("lacks 0 of this replica's changes"), std::string::npos) << after.out;
}

// A conflict on large values is listed by their size and digest, one short line each, unless
// --full asks for them whole.
TEST(ReplicaToolTest, ConflictsShowLargeValuesBySizeAndDigestUnlessAskedInFull) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    {
        Client c(a);
        c.Exec("CREATE TABLE f(id TEXT PRIMARY KEY, body BLOB, note TEXT)");
        c.Exec("INSERT INTO f VALUES ('k', x'00', 'small')");
    }
    ASSERT_EQ(Tool(dir, "init " + a).code, 0);
    ASSERT_EQ(Tool(dir, "clone " + a + " " + b).code, 0);
    {
        Client ca(a), cb(b);
        // 1025 bytes each: just over the limit. The digest of 1025 zero bytes is a known value.
        ca.Exec("UPDATE f SET body = zeroblob(1025), note = 'from a'");
        // SQLite's printf repeats a %c character as often as the precision says, so this note is
        // 1025 times 'b'. The bodies are equal on both sides; the notes differ.
        cb.Exec("UPDATE f SET body = zeroblob(1025), note = printf('%.1025c', 'b')");
    }
    ASSERT_EQ(Tool(dir, "sync " + a + " " + b).code, 0);
    const std::string zeros =
        "<blob of 1025 bytes, sha256 "
        "c55b90509b8cb9bac53fbdddfc93d4e572685c509f1218423c43a5d6013bbd48>";
    // Both notes are expected on the one line, the long one as size and digest and the short one
    // as it is, so the check does not depend on which side won.
    Result brief = Tool(dir, "conflicts " + a);
    ASSERT_EQ(brief.code, 0) << brief.err;
    EXPECT_EQ(Lines(brief.out), 1) << brief.out;
    EXPECT_NE(brief.out.find("body=" + zeros), std::string::npos) << brief.out;
    EXPECT_NE(brief.out.find("note=<text of 1025 bytes, sha256 "), std::string::npos) << brief.out;
    EXPECT_NE(brief.out.find("note='from a'"), std::string::npos) << brief.out;
    EXPECT_LT(brief.out.size(), 1000u);
    Result full = Tool(dir, "conflicts --full " + a);
    ASSERT_EQ(full.code, 0) << full.err;
    EXPECT_EQ(Lines(full.out), 1);
    // A blob is written as two hexadecimal digits a byte, so 1025 zero bytes give 2050 zeros.
    EXPECT_NE(full.out.find("body=X'" + std::string(2050, '0') + "'"), std::string::npos);
    EXPECT_NE(full.out.find("note='" + std::string(1025, 'b') + "'"), std::string::npos);
    EXPECT_EQ(full.out.find("sha256"), std::string::npos);
}

// Texts holding a NUL, a line break or another control character are shown whole on the one
// line, as SQL that gives them back: two different lost values never read the same.
TEST(ReplicaToolTest, ConflictsShowControlCharactersAsSqlOnTheOneLine) {
    // Printable runs are quoted and control characters become char(...) joined by ||, with
    // neighbours sharing one call, as in char(13,10). A tab stays as it is inside the quotes, and
    // an empty text is still shown as ''.
    struct Case {
        const char* sql;    // the lost value, as SQL
        const char* shown;  // as conflicts shows it
    } cases[] = {
        {"'x' || char(0) || 'y'", "'x'||char(0)||'y'"},
        {"'x' || char(0) || 'z'", "'x'||char(0)||'z'"},
        {"'line 1' || char(10) || 'line 2'", "'line 1'||char(10)||'line 2'"},
        {"char(0)", "char(0)"},
        {"char(13, 10) || 'it''s' || char(27)", "char(13,10)||'it''s'||char(27)"},
        {"'tab' || char(9) || 'ok'", "'tab\tok'"},
        {"''", "''"},
    };
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Client(a).Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
    ASSERT_EQ(Tool(dir, "init " + a).code, 0);
    ASSERT_EQ(Tool(dir, "clone " + a + " " + b).code, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = std::to_string(i + 1);
        // Both sides insert the same id with different values, so every case gives one conflict.
        // Ids start at 1: case 0 is row 1.
        Client(a).Exec("INSERT INTO t VALUES (" + id + ", " + cases[i].sql + ")");
        Client(b).Exec("INSERT INTO t VALUES (" + id + ", 'plain')");
    }
    ASSERT_EQ(Tool(dir, "sync " + a + " " + b).code, 0);
    Result listed = Tool(dir, "conflicts " + a);
    ASSERT_EQ(listed.code, 0) << listed.err;
    // One line for each case also proves that the value holding char(10) did not break its line in
    // two.
    EXPECT_EQ(Lines(listed.out), static_cast<int>(std::size(cases))) << listed.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // For case 0 this is "[id=1, v='x'||char(0)||'y']". The closing bracket makes sure that
        // nothing follows the value.
        const std::string row = "[id=" + std::to_string(i + 1) + ", v=" + cases[i].shown + "]";
        EXPECT_NE(listed.out.find(row + " by "), std::string::npos) << row << "\n" << listed.out;
    }
}

// A write through SQLite's incremental blob I/O, which no trigger sees: sync leaves the files
// different, rescan records it and they end the same.
TEST(ReplicaToolTest, RescanRecordsAWriteNoTriggerSaw) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Client(a).Exec("CREATE TABLE t(id TEXT PRIMARY KEY, v); INSERT INTO t VALUES ('x', x'0000');");
    ASSERT_EQ(Tool(dir, "init " + a).code, 0);
    ASSERT_EQ(Tool(dir, "clone " + a + " " + b).code, 0);
    {
        Client c(a);
        sqlite3_blob* blob = nullptr;
        // The first 1 is the rowid, which the only row of a fresh table has; the second opens the
        // blob for writing.
        ASSERT_EQ(sqlite3_blob_open(c.get(), "main", "t", "v", 1, 1, &blob), SQLITE_OK);
        // Incremental writes cannot change a blob's size; the two bytes just fill x'0000'.
        ASSERT_EQ(sqlite3_blob_write(blob, "AB", 2, 0), SQLITE_OK);
        sqlite3_blob_close(blob);
    }
    // The sync succeeds although it misses the write. Only verify shows the difference, with exit
    // code 1.
    ASSERT_EQ(Tool(dir, "sync " + a + " " + b).code, 0);
    EXPECT_EQ(Tool(dir, "verify " + a + " " + b).code, 1);
    Result rescan = Tool(dir, "rescan " + a + " " + b + " t");
    ASSERT_EQ(rescan.code, 0) << rescan.err;
    // The found row counts as a change made on a.db, so it goes to b.db alone and raises no
    // conflict.
    EXPECT_EQ(rescan.out, "rows to " + b + ": 1\nrows to " + a + ": 0\nconflicts: 0\n");
    EXPECT_EQ(Tool(dir, "verify " + a + " " + b).code, 0);
    // A wrong number of words is a usage error and exits 2. An unknown table or a path on another
    // machine is well formed but refused, and exits 1.
    struct Bad {
        std::string args;
        const char* says;
        int code;  // 2: a usage error
    } bad[] = {
        {"rescan " + a, "usage: quorvel-replica rescan DB PEER [TABLE]", 2},
        {"rescan " + a + " " + b + " t u", "usage", 2},
        {"rescan " + a + " " + b + " nope", "no replicated table named nope", 1},
        {"rescan ssh://far/x.db " + b, "works on replicas of this machine only; run it on far", 1},
    };
    for (const Bad& x : bad) {
        Result r = Tool(dir, x.args);
        EXPECT_EQ(r.code, x.code) << x.args;
        EXPECT_EQ(Lines(r.err), 1) << x.args << ": " << r.err;
        EXPECT_NE(r.err.find(x.says), std::string::npos) << x.args << ": " << r.err;
    }
}

TEST(ReplicaToolTest, HelpAndErrors) {
    TempDir dir;
    Result help = Tool(dir, "--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("sync SOURCE TARGET"), std::string::npos);
    for (const char* cmd : {"init", "clone", "sync", "status", "conflicts", "compact", "forget",
                            "verify", "rescan", "report"}) {
        Result h = Tool(dir, std::string(cmd) + " --help");
        EXPECT_EQ(h.code, 0) << cmd;
        EXPECT_NE(h.out.find(std::string("usage: quorvel-replica ") + cmd), std::string::npos);
        // Every command takes it, so every command's help says so.
        EXPECT_NE(h.out.find("--busy-timeout=MS"), std::string::npos) << cmd;
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the tool reads it.
    std::ofstream(dir.File("text.db")) << "plain text, not a database, long enough to tell......"
                                          "................................................\n";
    struct Bad {
        std::string args;
        const char* says;
    } bad[] = {
        {"frobnicate", "unknown command"},
        {"sync " + dir.File("a.db"), "usage"},
        {"status " + dir.File("missing.db"), "no such file"},
        {"conflicts " + dir.File("text.db"), "not an SQLite database"},
        {"sync " + dir.File("text.db") + " " + dir.File("missing.db"), "no such file"},
        {"status --frobnicate " + dir.File("text.db"), "unknown option"},
        {"status --busy-timeout=soon " + dir.File("text.db"), "milliseconds"},
    };
    // Only failure is asked for here, not one code, because usage errors and files that cannot be
    // used exit differently.
    for (const Bad& b : bad) {
        Result r = Tool(dir, b.args);
        EXPECT_NE(r.code, 0) << b.args;
        EXPECT_EQ(Lines(r.err), 1) << b.args << ": " << r.err;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << b.args << ": " << r.err;
    }
    // SQLite can create a database it is asked to open, so naming a missing file in status or sync
    // must not leave a new one behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
}

}  // namespace
}  // namespace quorvel::replication::test
