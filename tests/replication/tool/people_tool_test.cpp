// The replica tool's commands for people: conflicts --restore / --dismiss / --dismiss-all and
// forget with their exit statuses, reissue, and the progress line (drawn only on a terminal).
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "ToolRunner.h"
#include "replication/tool/Commands.h"
#include "replication/tool/ProgressLine.h"

namespace quorvel::replication::test {
namespace {

using Result = ToolResult;

Result Tool(const TempDir& dir, const std::vector<std::string>& args) { return RunTool(dir, args); }

TEST(PeopleToolTest, ResolvingAndForgettingAnswerEveryCaseWithOneLineAndItsStatus) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Client(a).Exec(
        "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT); INSERT INTO notes VALUES "
        "('n1', 'first'), ('n2', 'second')");
    MustInit(a);
    MustClone(a, b);
    // Both files change the same two rows after the clone, so neither edit knows of the other and
    // the sync records two conflicts, the number the first status step expects.
    Client(a).Exec("UPDATE notes SET body = 'a' WHERE id IN ('n1', 'n2')");
    Client(b).Exec("UPDATE notes SET body = 'b' WHERE id IN ('n1', 'n2')");
    // Through a pipe to a file: no progress on standard error.
    Result sync = Tool(dir, {"sync", a, b});
    ASSERT_EQ(sync.code, 0) << sync.err;
    EXPECT_EQ(sync.err, "");

    Result listed = Tool(dir, {"conflicts", a});
    ASSERT_EQ(listed.code, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("^([0-9a-f]{12}) notes key")))
        << listed.out;
    const std::string id = m[1];
    const std::string bId = Client(b).One("SELECT v FROM _quorvel_meta WHERE k = 'replica'");
    char hex[17];
    // One() gives the number behind a two-character type prefix, while forget takes it as 16 hex
    // digits. stoull wraps a negative number to its unsigned form, so an id with the top bit set
    // comes out right as well.
    std::snprintf(hex, sizeof hex, "%016llx", std::stoull(bId.substr(2)));

    // The order matters, as each step works on what the earlier ones left. Two conflicts wait;
    // five digits of an id are enough to dismiss one, the same id is then already resolved, and
    // --dismiss-all finds one more, leaving 0 unresolved and 2 resolved. Likewise forget succeeds
    // once and then answers already done, and the sync after it is refused.
    struct Step {
        std::vector<std::string> args;
        int code;
        const char* words;  // in the output on success, in the one error line otherwise
    } steps[] = {
        {{"status", a}, 0, "conflicts kept: 2 unresolved, 0 resolved\n"},
        {{"conflicts", a, "--dismiss", id.substr(0, 5)}, 0, "dismissed conflict"},
        // A resolved record is kept, but no longer counts among those waiting.
        {{"status", a}, 0, "conflicts kept: 1 unresolved, 1 resolved\n"},
        {{"conflicts", a, "--dismiss", id}, replica_tool::kAlreadyDone, "already resolved"},
        {{"conflicts", a, "--restore=ffffffffffff"},
         replica_tool::kUnknownId,
         "no conflict with id"},
        {{"conflicts", a, "--restore"}, replica_tool::kUsageError, "takes a conflict id"},
        {{"conflicts", a, "--dismiss-all", "--json"}, replica_tool::kUsageError, "takes no --json"},
        {{"conflicts", a, "--dismiss-all"}, 0, "dismissed 1 conflict\n"},
        {{"conflicts", a}, 0, "no unresolved conflicts"},
        {{"status", a}, 0, "conflicts kept: 0 unresolved, 2 resolved\n"},
        {{"status", "--json", a}, 0, "\"conflicts\": 0,\n  \"resolved_conflicts\": 2\n}"},
        {{"conflicts", "--all", a}, 0, "; resolved: dismissed by"},
        {{"conflicts", dir.File("notes.txt"), "--dismiss-all"}, 1, "not an SQLite database"},
        {{"forget", a, "0123456789abcdef"}, replica_tool::kUnknownId, "is known here"},
        {{"forget", a, hex}, 0, "forgot replica"},
        {{"forget", a, hex}, replica_tool::kAlreadyDone, "already forgotten"},
        {{"sync", b, a}, 1, "was forgotten by replica"},
    };
    {
        // The inner scope closes the stream, so the text is written out before the tool opens the
        // file.
        std::ofstream text(dir.File("notes.txt"));
        text << "not a database, but long enough to be read as one would be\n";
    }
    for (const Step& s : steps) {
        std::string shown;
        for (const std::string& x : s.args) shown += x + " ";
        SCOPED_TRACE(shown);
        Result r = Tool(dir, s.args);
        EXPECT_EQ(r.code, s.code) << r.err;
        // Success writes nothing to standard error; a failure writes nothing to standard output
        // and exactly one line to standard error, counted by its newline.
        if (s.code == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find(s.words), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(s.words), std::string::npos) << r.err;
        }
    }
}

// Two desks add the same customer; restoring the losing desk's row keeps the row it replaces as
// a new unresolved conflict, says so, and the record reaches the other desk with the row.
TEST(PeopleToolTest, RestoreKeepsTheRowItReplacesAsANewConflictAndSaysSo) {
    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
    Client(a).Exec("CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT)");
    MustInit(a);
    MustClone(a, b);
    Client(a).Exec("INSERT INTO customers VALUES (1, 'desk 1')");
    Client(b).Exec("INSERT INTO customers VALUES (1, 'desk 2')");
    ASSERT_EQ(Tool(dir, {"sync", a, b}).code, 0);
    // Which desk wins is read from the result and not assumed, so the test holds whichever way the
    // conflict is settled.
    const std::string won = Client(a).One("SELECT name FROM customers");
    // Restored where the lost row was written: the other desk's row is the one replaced.
    const std::string& here = won == "t:desk 1" ? b : a;
    const std::string lost = won == "t:desk 1" ? "desk 2" : "desk 1";
    const std::string kept = won.substr(2);
    Result listed = Tool(dir, {"conflicts", here});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.out, m, std::regex("^([0-9a-f]{12}) customers")))
        << listed.out;
    const std::string id = m[1];

    Result restored = Tool(dir, {"conflicts", here, "--restore", id});
    ASSERT_EQ(restored.code, 0) << restored.err;
    // The pattern spans the whole output, up to the final newline. The match now points into
    // restored.out, which is why the old id was copied out of m before.
    ASSERT_TRUE(std::regex_search(
        restored.out, m,
        std::regex("^restored conflict " + id +
                   ": customers key \\(1\\) holds the lost version again; the row it replaced "
                   "is kept as conflict ([0-9a-f]{12}); the next exchanges carry it\n$")))
        << restored.out;
    const std::string newId = m[1];
    EXPECT_NE(newId, id);
    // One exchange carries the restored row and the new conflict record to the other file; the
    // loop then expects the same answers from both.
    ASSERT_EQ(Tool(dir, {"sync", a, b}).code, 0);
    for (const std::string& f : {a, b}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(Client(f).One("SELECT name FROM customers"), "t:" + lost);
        Result now = Tool(dir, {"conflicts", f});
        // rfind from position 0 returns 0 only if the output starts with this text, so the new
        // conflict must be listed first.
        EXPECT_EQ(
            now.out.rfind(newId + " customers key (1): won [id=1, name='" + lost + "'] by ", 0), 0u)
            << now.out;
        EXPECT_NE(now.out.find("lost [id=1, name='" + kept + "']"), std::string::npos) << now.out;
        EXPECT_NE(now.out.find("; replaced by restoring conflict " + id + "\n"), std::string::npos)
            << now.out;
        // The restored conflict counts as resolved and its replacement as the single unresolved
        // one.
        EXPECT_NE(Tool(dir, {"status", f}).out.find("conflicts kept: 1 unresolved, 1 resolved"),
                  std::string::npos);
    }
}

// A file copied by hand: the tool's sync refuses with the reissue command, which then gives the
// copy an id of its own; its wrong uses answer with one line and their status.
TEST(PeopleToolTest, ReissueSeparatesACopyAndAnswersBadUsesWithOneLine) {
    TempDir dir;
    std::string a = dir.File("a.db"), c = dir.File("c.db");
    Client(a).Exec(
        "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT); INSERT INTO notes VALUES "
        "('n1', 'first')");
    MustInit(a);
    // A plain copy takes the replica id along, so the insert into c below leaves two files with
    // one id and different contents.
    std::filesystem::copy_file(a, c);
    Client(c).Exec("INSERT INTO notes VALUES ('n2', 'on the copy')");
    Result refused = Tool(dir, {"sync", a, c});
    ASSERT_EQ(refused.code, 1);
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    std::smatch m;
    // The refusal holds the command ready to use; the groups take its path, the 16-digit id and
    // the version, which feed the steps below.
    ASSERT_TRUE(std::regex_search(
        refused.err, m, std::regex("quorvel-replica reissue (\\S+) ([0-9a-f]{16}) ([0-9]+)")))
        << refused.err;
    const std::string id = m[2], after = m[3];
    EXPECT_EQ(std::string(m[1]), c);
    // The four bad uses come first and must leave c as it was, since the fifth step still reissues
    // it with the id and version from the refusal. The last one repeats the sync that was refused
    // at the start, now with success.
    struct Step {
        std::vector<std::string> args;
        int code;
        const char* words;
    } steps[] = {
        {{"reissue", c, "xyz", "0"}, replica_tool::kUnknownId, "is not a replica id"},
        {{"reissue", c, id, "-1"}, 1, "is not a version"},
        {{"reissue", c, id},
         replica_tool::kUsageError,
         "usage: quorvel-replica reissue DB REPLICA_ID VERSION"},
        {{"reissue", c, "0123456789abcdef", "0"}, replica_tool::kUnknownId, "holds no versions"},
        {{"reissue", c, id, after}, 0, "(this file's new id)"},
        {{"sync", a, c}, 0, "rows to"},
    };
    for (const Step& s : steps) {
        std::string shown;
        for (const std::string& x : s.args) shown += x + " ";
        SCOPED_TRACE(shown);
        Result r = Tool(dir, s.args);
        EXPECT_EQ(r.code, s.code) << r.err;
        if (s.code == 0) {
            EXPECT_NE(r.out.find(s.words), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(s.words), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(Dump(a), Dump(c));
}

TEST(ProgressLineTest, TextTellsDoneTotalRateAndTimeLeft) {
    struct Case {
        Progress p;
        double elapsed;
        // Widest line allowed, in characters. With 20, the last case keeps 19, "tracking notes:
        // 412", leaving one column free.
        size_t width;
        const char* text;
    } cases[] = {
        {{"tracking notes", 412000, 1000000, "rows"},
         2.0,
         200,
         "tracking notes: 412,000 of 1,000,000 rows (41%), 206,000 rows/s, 3 s left"},
        {{"copying", 3 << 20, 12 << 20, "bytes"},
         1.0,
         200,
         "copying: 3.0 of 12.0 MiB (25%), 3.0 MiB/s, 3 s left"},
        {{"exchanging rows", 10, 100000, "rows"},
         1.0,
         200,
         "exchanging rows: 10 of 100,000 rows (0%), 10 rows/s, 2 h 46 min left"},
        {{"tracking notes", 5, 0, "rows"}, 0.0, 200, "tracking notes: 5 rows"},
        {{"tracking notes", 5, 10, "rows"}, 0.5, 200, "tracking notes: 5 of 10 rows (50%)"},
        {{"tracking notes", 412000, 1000000, "rows"}, 2.0, 20, "tracking notes: 412"},
    };
    // The rate is done over elapsed, and the time left is the remainder over the rate: 412,000
    // rows in 2 s make 206,000 a second, and 588,000 remaining take 2.85 s, shown as 3. In the
    // third case 99,990 / 10 is 9,999 s, so 2 h 46 min. A total of 0 drops the total and the
    // percentage, and after only 0.5 s no rate is shown.
    for (const Case& c : cases)
        EXPECT_EQ(replica_tool::ProgressText(c.p, c.elapsed, c.width), c.text);
}

TEST(ProgressLineTest, DrawsInPlaceOnlyWhenEnabledAndClearsAtTheEnd) {
    for (bool enabled : {false, true}) {
        char* buf = nullptr;
        size_t size = 0;
        // The stream sets buf and size when it is flushed or closed, so they are read after
        // fclose; the buffer then belongs to the test, which frees it.
        FILE* out = open_memstream(&buf, &size);
        // The line reads the time through the lambda, so the test moves the clock by assigning now
        // and does not sleep.
        double now = 0;
        {
            // The line must go before out is closed, because its end writes the final clearing
            // sequence.
            replica_tool::ProgressLine line(out, enabled, 80, [&] { return now; });
            ProgressCallback cb = line.Callback();
            EXPECT_EQ(static_cast<bool>(cb), enabled);
            if (cb) {
                cb({"tracking t", 1, 10, "rows"});  // within the quiet start: not drawn
                now = 1.0;
                cb({"tracking t", 5, 10, "rows"});
                now = 1.1;
                cb({"tracking t", 6, 10, "rows"});  // too soon after the last draw
                now = 1.5;
                cb({"tracking t", 8, 10, "rows"});
            }
        }
        std::fclose(out);
        std::string text(buf, size);
        std::free(buf);
        if (!enabled) {
            EXPECT_EQ(text, "");
            continue;
        }
        // Each draw returns to the start of the line and erases whatever is left of the older text
        // with \033[K. At 1.5 s the rate is 8 / 1.5, shown as 5, and the 2 rows left need under
        // half a second, shown as 1 s rather than 0.
        EXPECT_EQ(text,
                  "\rtracking t: 5 of 10 rows (50%), 5 rows/s, 1 s left\033[K"
                  "\rtracking t: 8 of 10 rows (80%), 5 rows/s, 1 s left\033[K\r\033[K");
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvel::replication::test
