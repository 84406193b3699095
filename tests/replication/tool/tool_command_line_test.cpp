// The replica tool's command line, run through the program as a shell runs it: the forms it
// accepts, its usage errors (exit 2, one line in its own words), help, and output that cannot be
// written.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ToolRunner.h"

namespace quorvel::replication::test {
namespace {

// Replaces {A}, {B} and {C} in text by the quoted paths of a.db, b.db and c.db in dir, or by
// the paths themselves when quote is false.
std::string Named(std::string text, const TempDir& dir, bool quote) {
    for (auto [mark, name] : {std::pair{"{A}", "a.db"}, {"{B}", "b.db"}, {"{C}", "c.db"}}) {
        const std::string path = quote ? ShellQuote(dir.File(name)) : dir.File(name);
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, path);
    }
    return text;
}

// Two replicas of one set, with a row, in step.
void MakePair(const TempDir& dir) {
    {
        Client c(dir.File("a.db"));
        c.Exec(
            "CREATE TABLE notes(id TEXT PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, "
            "'x')");
    }
    MustInit(dir.File("a.db"));
    MustClone(dir.File("a.db"), dir.File("b.db"));
}

struct Case {
    const char* line;  // shell words; {A} and {B} name two replicas of a set, {C} a new file
    int code;
    const char* out;  // a part of standard output (on success)
    const char* err;  // standard error exactly, or empty
};

void Check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        MakePair(dir);
        ToolResult r = RunToolLine(dir, Named(c.line, dir, true));
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.out.find(Named(c.out, dir, false)), std::string::npos) << r.out;
        EXPECT_EQ(r.err, Named(c.err, dir, false));
    }
}

// Every form the tool accepted before still means what it meant.
TEST(ToolCommandLineTest, AcceptsTheFormsItAlwaysAccepted) {
    Check({
        {"sync {A} {B}", 0, "rows to {B}: 0\n", ""},
        {"sync {A} {B} --busy-timeout=100", 0, "conflicts: 0\n", ""},
        {"sync --busy-timeout=0 {A} {B}", 0, "conflicts: 0\n", ""},
        {"status {A}", 0, "table notes: 1 rows\n", ""},
        {"status --json {A}", 0, "\"format\": 1", ""},
        {"status {A} --json --json", 0, "\"format\": 1", ""},
        {"conflicts {A}", 0, "no unresolved conflicts\n", ""},
        {"conflicts --all --full {A}", 0, "no conflicts\n", ""},
        {"conflicts {A} --json --all", 0, "\"conflicts\": []", ""},
        {"conflicts {A} --dismiss-all", 0, "dismissed 0 conflicts\n", ""},
        {"conflicts --dismiss-all {A}", 0, "dismissed 0 conflicts\n", ""},
        {"conflicts {A} --restore=ffffffffffff", 3, "",
         "quorvel-replica: {A}: no conflict with id ffffffffffff (conflicts --all lists them "
         "all)\n"},
        {"conflicts {A} --dismiss ffffffffffff", 3, "",
         "quorvel-replica: {A}: no conflict with id ffffffffffff (conflicts --all lists them "
         "all)\n"},
        {"verify {A} {B}", 0, "hold the same rows in 1 table\n", ""},
        {"clone {A} {C}", 0, "new replica ", ""},
        {"status -", 1, "", "quorvel-replica: -: no such file\n"},
        // A word after the command that begins with a single "-" is an operand, in its place.
        {"status -x.db", 1, "", "quorvel-replica: -x.db: no such file\n"},
        {"status \"$(printf '\\0370')\"", 1, "",
         "quorvel-replica: \x1f"
         "0: no such file\n"},
        {"verify -x.db {C}", 2, "", "quorvel-replica: -x.db: no such file\n"},
        {"verify {C} -x.db", 2, "", "quorvel-replica: {C}: no such file\n"},
        {"conflicts {A} --restore -x", 3, "",
         "quorvel-replica: {A}: '-x' is not a conflict id (4 to 12 hexadecimal digits, as "
         "conflicts lists them)\n"},
        {"--help", 0, "  sync SOURCE TARGET\n", ""},
        {"-h", 0, "  sync SOURCE TARGET\n", ""},
        {"help", 0, "  sync SOURCE TARGET\n", ""},
        {"sync --help", 0, "usage: quorvel-replica sync SOURCE TARGET\n", ""},
        {"conflicts {A} -h", 0, "usage: quorvel-replica conflicts [--all]", ""},
        {"--version", 0, "quorvel-replica (Quorvel) ", ""},
        // Commands that change a replica's bookkeeping still refuse other machines, as before.
        {"init ssh://host/x.db", 1, "",
         "quorvel-replica: init works on replicas of this machine only; run it on host\n"},
        {"verify {A} ssh://host/x.db", 2, "",
         "quorvel-replica: verify works on replicas of this machine only; run it on host\n"},
        {"conflicts ssh://host/x.db --dismiss-all", 1, "",
         "quorvel-replica: conflicts --dismiss-all works on replicas of this machine only; run "
         "it on host\n"},
    });
}

TEST(ToolCommandLineTest, TakesOptionsAnywhereWithTheirValuesEitherWay) {
    Check({
        {"--busy-timeout=100 sync {A} {B}", 0, "rows to {B}: 0\n", ""},
        {"--busy-timeout 100 sync {A} {B}", 0, "rows to {B}: 0\n", ""},
        {"sync {A} --busy-timeout 100 {B}", 0, "rows to {B}: 0\n", ""},
        {"sync {A} {B} --busy-timeout 1 --busy-timeout=2", 0, "rows to {B}: 0\n", ""},
        {"conflicts --restore ffffffffffff {A}", 3, "",
         "quorvel-replica: {A}: no conflict with id ffffffffffff (conflicts --all lists them "
         "all)\n"},
        // A command's own options go before it too.
        {"--json status {A}", 0, "\"format\": 1", ""},
        {"--all conflicts --full {A}", 0, "no conflicts\n", ""},
        {"--dismiss-all conflicts {A}", 0, "dismissed 0 conflicts\n", ""},
        {"--restore=ffffffffffff conflicts {A}", 3, "",
         "quorvel-replica: {A}: no conflict with id ffffffffffff (conflicts --all lists them "
         "all)\n"},
        {"sync -- {A} {B}", 0, "rows to {B}: 0\n", ""},
        {"-- sync {A} {B}", 0, "rows to {B}: 0\n", ""},
        // After "--" a word is an operand, whatever it looks like.
        {"status -- --json", 1, "", "quorvel-replica: --json: no such file\n"},
        {"status -- -q", 1, "", "quorvel-replica: -q: no such file\n"},
        // A file may be named like a command.
        {"status sync", 1, "", "quorvel-replica: sync: no such file\n"},
        // serve's path comes from the near side as it is: one beginning with "-" is a path.
        {"serve -x.db </dev/null", 1, "", "quorvel-replica: the near side closed the connection\n"},
        {"help sync", 0, "usage: quorvel-replica sync SOURCE TARGET\n\nRuns one two-way exchange",
         ""},
        {"help conflicts", 0, "--dismiss-all marks every unresolved one", ""},
        {"help report", 0, "usage: quorvel-replica report [--json] [SYNC_LIST]\n", ""},
        {"report --help", 0, "\n--busy-timeout MS, --busy-timeout=MS: how long to wait", ""},
        {"--json report --busy-timeout 100 {C}", 1, "",
         "quorvel-replica: Quorvel.ini（設定ファイル）が見つかりませんでした: {C}\n"},
        {"help --help", 0, "  help [COMMAND]\n", ""},
        {"status --help", 0, "\n--busy-timeout MS, --busy-timeout=MS: how long to wait", ""},
        {"--help verify", 0, "usage: quorvel-replica verify A B\n", ""},
        {"sync --frobnicate --help", 0, "usage: quorvel-replica sync SOURCE TARGET\n", ""},
    });
}

// A command line that is not understood exits 2 with one line, and does nothing.
TEST(ToolCommandLineTest, UsageErrorsExitTwoWithOneLine) {
    Check({
        {"frobnicate", 2, "", "quorvel-replica: unknown command 'frobnicate' (try --help)\n"},
        // Words that look like the parser's own stand-ins for words beginning with "-".
        {"\"$(printf '\\0370')\" {A}", 2, "",
         "quorvel-replica: unknown command '\x1f"
         "0' (try --help)\n"},
        {"--busy-timeout \"$(printf '\\0370')\" status {A}", 2, "",
         "quorvel-replica: --busy-timeout takes a number of milliseconds\n"},
        {"help frobnicate", 2, "", "quorvel-replica: unknown command 'frobnicate' (try --help)\n"},
        {"-- frobnicate {A}", 2, "",
         "quorvel-replica: unknown command 'frobnicate' (try --help)\n"},
        {"-q", 2, "", "quorvel-replica: unknown option '-q' (try --help)\n"},
        {"-q status {A}", 2, "", "quorvel-replica: unknown option '-q' (try status --help)\n"},
        {"status -q {A}", 2, "", "quorvel-replica: unknown option '-q' (try status --help)\n"},
        {"status {A} -hq", 2, "", "quorvel-replica: unknown option '-hq' (try status --help)\n"},
        {"sync {A} {B} -q", 2, "", "quorvel-replica: unknown option '-q' (try sync --help)\n"},
        {"status --frobnicate {A}", 2, "",
         "quorvel-replica: unknown option '--frobnicate' (try status --help)\n"},
        {"init --json {A}", 2, "", "quorvel-replica: unknown option '--json' (try init --help)\n"},
        {"--json init {A}", 2, "", "quorvel-replica: unknown option '--json' (try init --help)\n"},
        {"--full status {A}", 2, "",
         "quorvel-replica: unknown option '--full' (try status --help)\n"},
        {"-hq", 2, "", "quorvel-replica: unknown option '-hq' (try --help)\n"},
        {"--dismiss-all conflicts {A} --dismiss-all", 2, "",
         "quorvel-replica: give one of --restore, --dismiss and --dismiss-all\n"},
        {"--dismiss-all conflicts {A} --json", 2, "",
         "quorvel-replica: --dismiss-all takes no --json, --full or --all\n"},
        {"status --json=1 {A}", 2, "",
         "quorvel-replica: unknown option '--json=1' (try status --help)\n"},
        {"status --jso {A}", 2, "",
         "quorvel-replica: unknown option '--jso' (try status --help)\n"},
        {"sync {A}", 2, "", "quorvel-replica: usage: quorvel-replica sync SOURCE TARGET\n"},
        {"sync {A} {B} {B}", 2, "", "quorvel-replica: usage: quorvel-replica sync SOURCE TARGET\n"},
        {"sync -- {A}", 2, "", "quorvel-replica: usage: quorvel-replica sync SOURCE TARGET\n"},
        {"help sync status", 2, "", "quorvel-replica: usage: quorvel-replica help [COMMAND]\n"},
        {"status --busy-timeout=soon {A}", 2, "",
         "quorvel-replica: --busy-timeout takes a number of milliseconds\n"},
        {"status {A} --busy-timeout", 2, "",
         "quorvel-replica: --busy-timeout takes a number of milliseconds\n"},
        {"--busy-timeout=-5 status {A}", 2, "",
         "quorvel-replica: --busy-timeout takes a number of milliseconds\n"},
        {"--busy-timeout=5", 2, "", "quorvel-replica: no command given (try --help)\n"},
        {"conflicts {A} --restore", 2, "",
         "quorvel-replica: --restore takes a conflict id (conflicts lists them)\n"},
        {"conflicts {A} --dismiss=", 2, "",
         "quorvel-replica: --dismiss takes a conflict id (conflicts lists them)\n"},
        {"conflicts {A} --restore 1234 --dismiss 1234", 2, "",
         "quorvel-replica: give one of --restore, --dismiss and --dismiss-all\n"},
        {"conflicts {A} --dismiss-all --dismiss-all", 2, "",
         "quorvel-replica: give one of --restore, --dismiss and --dismiss-all\n"},
        {"conflicts {A} --dismiss-all --full", 2, "",
         "quorvel-replica: --dismiss-all takes no --json, --full or --all\n"},
        {"verify {A}", 2, "", "quorvel-replica: usage: quorvel-replica verify A B\n"},
        {"report {A} {B}", 2, "",
         "quorvel-replica: usage: quorvel-replica report [--json] [SYNC_LIST]\n"},
        {"report --full {A}", 2, "",
         "quorvel-replica: unknown option '--full' (try report --help)\n"},
        {"clone {A} {C} --frobnicate", 2, "",
         "quorvel-replica: unknown option '--frobnicate' (try clone --help)\n"},
    });
    // Nothing ran: the new file of the refused clone was not made.
    TempDir dir;
    MakePair(dir);
    ASSERT_EQ(RunToolLine(dir, Named("clone {A} {C} -q", dir, true)).code, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.File("c.db")));
}

TEST(ToolCommandLineTest, NoArgumentsPrintsTheUsageOnStandardErrorAndExitsTwo) {
    TempDir dir;
    ToolResult r = RunToolLine(dir, "");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: quorvel-replica ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  verify A B\n"), std::string::npos) << r.err;
}

// Output that cannot be written (a full disk) fails the command, whatever it did: a script must
// not take lost results for success.
TEST(ToolCommandLineTest, EveryCommandFailsWhenItsOutputCannotBeWritten) {
    struct Full {
        const char* line;
        int code;
    } cases[] = {
        {"init {A}", 1},
        {"clone {A} {C}", 1},
        {"sync {A} {B}", 1},
        {"compact {A}", 1},
        {"status {A}", 1},
        {"status --json {A}", 1},
        {"conflicts {A}", 1},
        {"conflicts --json {A}", 1},
        {"conflicts {A} --dismiss-all", 1},
        {"verify {A} {B}", 2},
        {"--help", 1},
        {"sync --help", 1},
        {"help status", 1},
        {"--version", 1},
        {"forget {A} {B_ID}", 1},
    };
    for (const Full& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        MakePair(dir);
        // forget takes the id as conflicts and status show it: 16 hexadecimal digits.
        const std::string bId =
            Client(dir.File("b.db")).One("SELECT v FROM _quorvel_meta WHERE k = 'replica'");
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", std::stoull(bId.substr(2)));
        std::string line = Named(c.line, dir, true);
        if (size_t at = line.find("{B_ID}"); at != std::string::npos) line.replace(at, 6, hex);
        const std::string errFile = dir.File("stderr");
        const std::string cmd = ShellQuote(std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica") +
                                " " + line + " >/dev/full 2>" + ShellQuote(errFile);
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_EQ(ReadBytes(errFile), "quorvel-replica: cannot write the output\n");
    }
    // report says so in words of its own, once.
    TempDir dir;
    MakePair(dir);
    {
        std::ofstream list(dir.File("Quorvel.ini"), std::ios::binary);
        list << "SourceFile=a.db\r\nTargetFile=b.db\r\n";
    }
    const std::string errFile = dir.File("stderr");
    const std::string cmd = ShellQuote(std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica") +
                            " report " + ShellQuote(dir.File("Quorvel.ini")) + " >/dev/full 2>" +
                            ShellQuote(errFile);
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadBytes(errFile), "quorvel-replica: standard output: No space left on device\n");
}

}  // namespace
}  // namespace quorvel::replication::test
