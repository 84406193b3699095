// The ssh command line, and what a remote shell makes of it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LinkTestUtil.h"
#include "SshServer.h"
#include "TestUtil.h"
#include "replication/remote/link/Channel.h"
#include "replication/remote/link/Wire.h"

namespace quorvel::replication {
namespace {

using namespace linktest;
using test::ScopedEnv;
using test::SshServer;
using test::TempDir;

// The ssh command line

TEST(RemoteCommandLineTest, WordsOfSshOptionsHostAndCommand) {
    using Words = std::vector<std::string>;
    // An optional without a value leaves its environment variable unset, while an empty string
    // sets it to nothing; the two are different inputs.
    struct Case {
        std::optional<std::string> ssh;
        std::optional<std::string> replica;
        RemoteLocation location;
        Words argv;
    };
    // What the remote command starts with when QUORVEL_REMOTE_REPLICA is unset or empty; a set
    // value replaces the program and its options but not the word serve.
    const std::string cmd = "quorvel-replica serve ";
    // The expected order is the words of QUORVEL_SSH, then BatchMode, port and user, then -- so
    // that nothing after it reads as an option, then the host and the whole remote command as one
    // word. A relative path that starts with a dash gets ./ in front, so -rf.db becomes
    // './-rf.db', while /-abs.db stays as it is. Inside double quotes a backslash goes only before
    // characters it can escape: \$ gives $, but \n stays two characters.
    const Case cases[] = {
        {std::nullopt,
         std::nullopt,
         At("db.example", "/srv/a.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "db.example", cmd + "'/srv/a.db'"}},
        {std::nullopt,
         std::nullopt,
         At("db.example", "a.db", 2222, "ann"),
         {"ssh", "-o", "BatchMode=yes", "-p", "2222", "-l", "ann", "--", "db.example",
          cmd + "'a.db'"}},
        {std::nullopt,
         std::nullopt,
         At("::1", "-rf.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "::1", cmd + "'./-rf.db'"}},
        {std::nullopt,
         std::nullopt,
         At("h", "/-abs.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "h", cmd + "'/-abs.db'"}},
        {"/usr/bin/ssh -F '/home/ann/my config' -i \"key \\\"x\\\" \\n\\$\"",
         std::nullopt,
         At("h", "/a"),
         {"/usr/bin/ssh", "-F", "/home/ann/my config", "-i", "key \"x\" \\n$", "-o",
          "BatchMode=yes", "--", "h", cmd + "'/a'"}},
        {"  ssh\t-o ProxyJump=bastion\\ host\n-v ''  ",
         std::nullopt,
         At("h", "/a"),
         {"ssh", "-o", "ProxyJump=bastion host", "-v", "", "-o", "BatchMode=yes", "--", "h",
          cmd + "'/a'"}},
        {"ssh -o 'a'\"b\"c\\d",
         std::nullopt,
         At("h", "/a"),
         {"ssh", "-o", "abcd", "-o", "BatchMode=yes", "--", "h", cmd + "'/a'"}},
        {std::nullopt,
         "/opt/q/bin/quorvel-replica --quiet",
         At("h", "/it's.db"),
         {"ssh", "-o", "BatchMode=yes", "--", "h",
          "/opt/q/bin/quorvel-replica --quiet serve '/it'\\''s.db'"}},
        {std::nullopt, "", At("h", "/a"), {"ssh", "-o", "BatchMode=yes", "--", "h", cmd + "'/a'"}},
    };
    for (const Case& c : cases) {
        ScopedEnv ssh("QUORVEL_SSH", c.ssh);
        ScopedEnv replica("QUORVEL_REMOTE_REPLICA", c.replica);
        Words argv;
        Status built = RemoteCommandLine(c.location, &argv);
        ASSERT_TRUE(built.ok()) << built.message();
        EXPECT_EQ(argv, c.argv) << c.ssh.value_or("(no QUORVEL_SSH)");
    }
}

TEST(RemoteCommandLineTest, UnsplittableSshCommandsAreRefused) {
    struct Case {
        std::string ssh;
        std::string message;
    };
    // An escaped quote does not close the string, so "a\" is still open at its end. Unlike an
    // empty QUORVEL_REMOTE_REPLICA, which falls back to the default, an empty or blank QUORVEL_SSH
    // is an error.
    const Case cases[] = {
        {"ssh -F 'my config", "QUORVEL_SSH cannot be split into words: an unclosed '"},
        {"ssh -F \"my config", "QUORVEL_SSH cannot be split into words: an unclosed \""},
        {"ssh -F \"a\\\"", "QUORVEL_SSH cannot be split into words: an unclosed \""},
        {"ssh \\", "QUORVEL_SSH cannot be split into words: a \\ at the end"},
        {"", "QUORVEL_SSH is set but names no command"},
        {" \t\n", "QUORVEL_SSH is set but names no command"},
    };
    for (const Case& c : cases) {
        ScopedEnv ssh("QUORVEL_SSH", c.ssh);
        std::vector<std::string> argv{"left", "over"};
        EXPECT_EQ(RemoteCommandLine(At("h", "/a"), &argv).message(), c.message) << c.ssh;
    }
}

// Runs the remote command the way sshd does (the login shell with -c), with the replica tool
// replaced by a script that writes the arguments it got, one per NUL.
std::vector<std::string> ArgumentsOnTheFarSide(const TempDir& dir, const std::string& path) {
    const std::string seen = dir.File("seen");
    // printf repeats its format for each argument, and an argument cannot contain a NUL, so blanks
    // and line breaks inside one cannot be mistaken for a boundary.
    WriteScript(dir.File("show-args"), "printf '%s\\0' \"$@\" > '" + seen + "'\n");
    ScopedEnv ssh("QUORVEL_SSH", std::nullopt);
    // The value goes into the remote command unquoted, so the directory's path must hold nothing
    // the shell would split or expand.
    ScopedEnv replica("QUORVEL_REMOTE_REPLICA", dir.File("show-args"));
    std::vector<std::string> argv;
    EXPECT_TRUE(RemoteCommandLine(At("h", path), &argv).ok());
    // The cases share the directory: without this, a command that never ran the script would be
    // judged by the previous case's arguments.
    unlink(seen.c_str());
    // The outer shell receives the remote command as $1 and does not parse it; only the inner sh
    // -c does, once. The cd puts the files a glob could match, and any file a stray touch would
    // create, in the test's own directory.
    const std::string run = "cd '" + dir.path() + "' && /bin/sh -c \"$1\"";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", run.c_str(), "sh", argv.back().c_str(), nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and buffers copied from the
        // parent, and the nonzero status fails the check below.
        _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv.back();
    std::vector<std::string> args;
    const std::string text = ReadFile(seen);
    // For "-n.db" the text is serve, NUL, ./-n.db, NUL: the NULs at 5 and 13 give two arguments,
    // and start reaches 14, the size. An empty argument would still be kept as an empty string.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

TEST(RemoteCommandLineTest, ThePathReachesTheRemoteShellAsOneArgument) {
    TempDir dir;
    { std::ofstream(dir.File("x.db")) << ""; }  // for a glob to match, were it expanded
    struct Case {
        std::string path;
        std::string seen;
    };
    // Only the path with a leading dash may arrive changed; quotes, blanks, expansions and the
    // tilde must come through literally.
    const Case cases[] = {
        {"/srv/plain.db", "/srv/plain.db"},
        {"it's a.db", "it's a.db"},
        {"/srv/with  two   blanks/a b.db", "/srv/with  two   blanks/a b.db"},
        {"x.db; touch injected", "x.db; touch injected"},
        {"$(touch injected).db", "$(touch injected).db"},
        {"`touch injected`.db", "`touch injected`.db"},
        {"a\"b\\c'd'.db", "a\"b\\c'd'.db"},
        {"*.db", "*.db"},
        {"line\nbreak.db", "line\nbreak.db"},
        {"$HOME/a.db", "$HOME/a.db"},
        {"-n.db", "./-n.db"},
        {"~root/a.db", "~root/a.db"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ArgumentsOnTheFarSide(dir, c.path), (std::vector<std::string>{"serve", c.seen}))
            << c.path;
    }
    // One check after the loop covers all the cases, since nothing removes the file between them.
    EXPECT_FALSE(std::filesystem::exists(dir.File("injected")));
}

}  // namespace
}  // namespace quorvel::replication
