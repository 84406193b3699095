// Test-only crash injection for the replication engine. Both shims below install themselves as
// SQLite's default VFS for this process, over the real one, and end the process with
// _exit(kCrashExitCode). They are meant for a forked child of a test; a shim lives until the
// process ends, and a process uses one of them.
#pragma once

namespace quorvel::replication::testing {

inline constexpr int kCrashExitCode = 77;

// Kill at a write: counts every file write, sync, truncate and delete, and every link() and
// unlink() of the program's own that the test program routes through ProgramLink and
// ProgramUnlink (see below); the n-th such call ends the process before it happens, as if the
// process had been killed there.
void CrashAfterWrites(long n);

// How many kill points (writes, syncs, truncates, deletes, links, unlinks) passed so far.
long WritesSoFar();

// Power loss at a sync. Every write goes to the real file at once, but the shim remembers, per
// file, what the writes and truncations since that file's last sync replaced, and which
// directory entries (files created, files deleted) were changed since their directory was last
// synced. When the power goes, all of that is put back on disk as it was at the last sync:
//  - kDiscard: every unsynced write and size change of every file is undone;
//  - kTear: of each file's unsynced writes (split at 4 KiB page boundaries) only a random first
//    part, in the order written, is kept;
// and a file created since its directory's last sync disappears, a file deleted since then comes
// back with the content it had last synced (with kTear, each such change is kept or undone at
// random). A directory counts as synced when SQLite syncs it: at the first sync of a journal or
// WAL file it created, and when it deletes a file asking for the directory to be synced. Shared
// memory (-shm) is not kept: SQLite rebuilds it. Temporary files are not followed. The program's
// own link(), unlink() and fsync() of a directory are seen when the test program routes them
// through ProgramLink, ProgramUnlink and ProgramFsync (see below): a name linked or removed is
// then durable only once its directory is synced, and each directory sync is a sync point. Files
// the program writes itself count as durable, and a file that grew by its own writes before its
// first sync through the shim is cut back to the size it had when the shim first opened it.
enum class PowerLoss { kDiscard, kTear };

// Installs the power-loss shim: at the n-th sync point of this process (each file sync and each
// delete that syncs its directory, over all files; 0: never) the power goes before that sync
// happens. seed chooses what kTear keeps.
void LosePowerAtSync(long n, PowerLoss how, unsigned seed);

// The power goes now, as it would at the next sync point.
[[noreturn]] void LosePowerNow();

// How many sync points went through the power-loss shim so far.
long SyncsSoFar();

// Where the power-loss shim writes, as the power goes, where it went: "sync N" when it went at
// sync point N, "returned N" when LosePowerNow was called after N sync points.
void NoteCutIn(const char* path);

// The program's own directory calls, for the shims: a test program links them in place of the
// C library's (with the linker's --wrap), and each calls real to do the work. Without a shim
// installed they only call real.
int ProgramLink(const char* from, const char* to, int (*real)(const char*, const char*));
int ProgramUnlink(const char* path, int (*real)(const char*));
int ProgramFsync(int fd, int (*real)(int));

}  // namespace quorvel::replication::testing
