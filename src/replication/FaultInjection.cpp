/*
 * Wraps SQLite's real default VFS so that a test can stop the process at a chosen step of its file
 * work. CrashAfterWrites fills the method tables and registers the shim; from then on, opens
 * through the default VFS land in Open, which pairs each shim file with a real one. Later calls on
 * that file reach the real one through Real, and the calls that change storage pass Tick first.
 * The counter and limit are shared by the whole process, so CrashAfterWrites has to run before the
 * connections to be counted are opened.
 */
#include "replication/FaultInjection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

namespace quorvel::replication::testing {

namespace {

// Null until the shim is installed, so it also serves as the "already installed" mark.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim;
sqlite3_io_methods g_methods;
long g_limit = 0;
long g_count = 0;

struct ShimFile {
    sqlite3_file base;  // must come first: SQLite sees this struct as a sqlite3_file
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

void Tick() {
    // The count goes up before the test, so with a limit of 3 two calls pass and the third exits
    // before reaching the real file. A limit of 0 or less only counts. _exit skips destructors and
    // atexit handlers, so no cleanup touches the files on the way out.
    if (++g_count >= g_limit && g_limit > 0) _exit(kCrashExitCode);
}

int Close(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    // Open allocated the real file apart from the shim, so it is freed here, after its own xClose
    // has used it.
    sqlite3_free(r);
    return rc;
}
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return Real(f)->pMethods->xRead(Real(f), p, n, o);
}
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    Tick();
    return Real(f)->pMethods->xWrite(Real(f), p, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    Tick();
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
    // Data from earlier writes is already with the operating system, so exiting here loses the
    // sync but not those writes.
    Tick();
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
    return Real(f)->pMethods->xShmMap(Real(f), pg, sz, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
    *pp = nullptr;  // no memory-mapped reads: every access goes through Read
    (void)f;
    (void)o;
    (void)n;
    return SQLITE_OK;
}
// Nothing to release, since Fetch never hands out a page.
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* shim = reinterpret_cast<ShimFile*>(f);
    // SQLite calls xClose only on a file whose pMethods is set, so this stays null until the real
    // open has succeeded; a failed open then frees its memory here and not a second time in Close.
    shim->base.pMethods = nullptr;
    shim->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
    if (!shim->real) return SQLITE_NOMEM;
    std::memset(shim->real, 0, g_real->szOsFile);
    // The real VFS is passed its own struct, not the shim's, because its methods may read their
    // settings from it.
    int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        sqlite3_free(shim->real);
        shim->real = nullptr;
        return rc;
    }
    shim->base.pMethods = &g_methods;
    return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    // In rollback-journal mode, deleting the journal is what commits, so a crash just before it is
    // a case of its own.
    Tick();
    return g_real->xDelete(g_real, name, syncDir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_real->xFullPathname(g_real, name, n, out);
}
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int GetLastError(sqlite3_vfs*, int n, char* s) { return g_real->xGetLastError(g_real, n, s); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
    return g_real->xCurrentTimeInt64(g_real, t);
}

}  // namespace

void CrashAfterWrites(long n) {
    g_limit = n;
    g_count = 0;
    // A later call only sets a new limit and restarts the count. Looking up the default VFS again
    // would find the shim itself, and each forwarded call would then recurse.
    if (g_real) return;
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    // Filled by position, so the order must match SQLite's struct. Version 3 tells SQLite that the
    // shared-memory and fetch methods are present.
    g_methods = sqlite3_io_methods{3,
                                   Close,
                                   Read,
                                   Write,
                                   Truncate,
                                   Sync,
                                   FileSize,
                                   Lock,
                                   Unlock,
                                   CheckReservedLock,
                                   FileControl,
                                   SectorSize,
                                   DeviceCharacteristics,
                                   ShmMap,
                                   ShmLock,
                                   ShmBarrier,
                                   ShmUnmap,
                                   Fetch,
                                   Unfetch};
    std::memset(&g_shim, 0, sizeof g_shim);
    g_shim.iVersion = 2;
    // SQLite allocates this many bytes per open file: room for the shim's part only, as Open
    // allocates the real part.
    g_shim.szOsFile = sizeof(ShimFile);
    g_shim.mxPathname = g_real->mxPathname;
    g_shim.zName = "quorvel-crash";
    g_shim.xOpen = Open;
    g_shim.xDelete = Delete;
    g_shim.xAccess = Access;
    g_shim.xFullPathname = FullPathname;
    g_shim.xRandomness = Randomness;
    g_shim.xSleep = Sleep;
    g_shim.xCurrentTime = CurrentTime;
    g_shim.xGetLastError = GetLastError;
    g_shim.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 1 makes the shim the default, so code that opens databases without naming a VFS goes
    // through it unchanged.
    sqlite3_vfs_register(&g_shim, 1);
}

long WritesSoFar() { return g_count; }

}  // namespace quorvel::replication::testing
