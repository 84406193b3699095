// Runs the replica tool as a user's shell or script does, and captures what it says.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace quorvel::replication::test {

struct ToolResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Quotes arg for the shell, whatever it holds.
inline std::string ShellQuote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs build/quorvel-replica with the shell words of commandLine; its output goes through
// files in dir.
inline ToolResult RunToolLine(const TempDir& dir, const std::string& commandLine) {
    std::string outFile = dir.File("stdout"), errFile = dir.File("stderr");
    std::string cmd = ShellQuote(std::string(QUORVEL_BUILD_DIR) + "/quorvel-replica") + " " +
                      commandLine + " >" + ShellQuote(outFile) + " 2>" + ShellQuote(errFile);
    int status = std::system(cmd.c_str());
    ToolResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadBytes(outFile);
    r.err = ReadBytes(errFile);
    return r;
}

// Runs build/quorvel-replica with each of args as one argument.
inline ToolResult RunTool(const TempDir& dir, const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + ShellQuote(a);
    return RunToolLine(dir, line);
}

inline int Lines(const std::string& s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace quorvel::replication::test
