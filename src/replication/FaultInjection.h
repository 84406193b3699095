// Test-only crash injection for the replication engine.
//
// CrashAfterWrites(n) installs, as SQLite's default VFS for this process, a shim over the real
// one that counts every file write, sync, truncate and delete; the n-th such call ends the
// process with _exit(kCrashExitCode) before it happens, as if the process had been killed there.
// Meant for a forked child of a test; the shim lives until the process ends.
#pragma once

namespace quorvel::replication::testing {

inline constexpr int kCrashExitCode = 77;

void CrashAfterWrites(long n);

// How many write, sync, truncate and delete calls went through the shim so far.
long WritesSoFar();

}  // namespace quorvel::replication::testing
