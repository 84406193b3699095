#include "replication/testing/FaultInjection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::replication::testing {

namespace {

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim;
sqlite3_io_methods g_methods;
long g_limit = 0;
long g_count = 0;
bool g_kill = false;  // the kill shim is installed

struct ShimFile {
    sqlite3_file base;  // must come first: SQLite sees this struct as a sqlite3_file
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

void Tick() {
    if (++g_count >= g_limit && g_limit > 0) _exit(kCrashExitCode);
}

int Close(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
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
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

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

// Installs shim (named name, with open and delete as given, every other call forwarded) as the
// default VFS over the real one.
void Install(const char* name, decltype(sqlite3_vfs::xOpen) open,
             decltype(sqlite3_vfs::xDelete) remove, int fileSize) {
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    std::memset(&g_shim, 0, sizeof g_shim);
    g_shim.iVersion = 2;
    g_shim.szOsFile = fileSize;
    g_shim.mxPathname = g_real->mxPathname;
    g_shim.zName = name;
    g_shim.xOpen = open;
    g_shim.xDelete = remove;
    g_shim.xAccess = Access;
    g_shim.xFullPathname = FullPathname;
    g_shim.xRandomness = Randomness;
    g_shim.xSleep = Sleep;
    g_shim.xCurrentTime = CurrentTime;
    g_shim.xGetLastError = GetLastError;
    g_shim.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&g_shim, 1);
}

sqlite3_io_methods MethodsWith(decltype(sqlite3_io_methods::xWrite) write,
                               decltype(sqlite3_io_methods::xTruncate) truncate,
                               decltype(sqlite3_io_methods::xSync) sync) {
    return sqlite3_io_methods{3,
                              Close,
                              Read,
                              write,
                              truncate,
                              sync,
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
}

// Opens the real file behind shim; on success shim's methods are methods.
int OpenReal(sqlite3_filename name, ShimFile* shim, int flags, int* outFlags,
             const sqlite3_io_methods* methods) {
    shim->base.pMethods = nullptr;
    shim->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
    if (!shim->real) return SQLITE_NOMEM;
    std::memset(shim->real, 0, g_real->szOsFile);
    int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        sqlite3_free(shim->real);
        shim->real = nullptr;
        return rc;
    }
    shim->base.pMethods = methods;
    return SQLITE_OK;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    return OpenReal(name, reinterpret_cast<ShimFile*>(f), flags, outFlags, &g_methods);
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    Tick();
    return g_real->xDelete(g_real, name, syncDir);
}

// ---- Power loss ----------------------------------------------------------------------------

constexpr sqlite3_int64 kPage = 4096;

// One unsynced change to a file: the bytes it replaced at offset and the file's size before it.
// Undoing it writes those bytes back and cuts the file to that size.
struct Undo {
    sqlite3_int64 offset;
    std::string old;
    sqlite3_int64 sizeBefore;
};

// A file's content as the disk holds it: what was synced, and the changes made since.
struct Inode {
    // The shim's own descriptor on the file. Never closed: closing any descriptor of a file drops
    // the process's locks on it, and keeping it open lets a deleted file come back.
    int fd = -1;
    sqlite3_int64 syncedSize = 0;
    std::vector<Undo> unsynced;
};

// A directory entry changed since its directory's last sync, as the disk still has it: absent, or
// naming inode.
struct DurableEntry {
    bool present = false;
    Inode* inode = nullptr;
};

struct PowerFile {
    ShimFile shim;  // must come first
    Inode* inode;   // null for files that do not outlive the process (temporary files)
    const char* path;
    bool syncsDirectory;  // its first sync also syncs its directory, as SQLite's unix VFS does
};

sqlite3_io_methods g_powerMethods;
bool g_power = false;   // the power-loss shim is installed
std::string g_cutNote;  // where LosePowerNow says where the power went
bool g_atSync = false;  // the power goes at a sync point rather than as the operation returned
long g_cutAt = 0;
long g_syncs = 0;
PowerLoss g_how = PowerLoss::kDiscard;
unsigned long long g_random = 0;
std::map<std::pair<dev_t, ino_t>, Inode> g_inodes;
std::map<std::string, DurableEntry> g_entries;  // by path, only entries changed since a sync

unsigned long long NextRandom() {  // splitmix64
    unsigned long long z = (g_random += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

sqlite3_int64 SizeOf(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 ? info.st_size : 0;
}

std::string ReadAt(int fd, sqlite3_int64 offset, sqlite3_int64 n) {
    std::string out(static_cast<size_t>(n), '\0');
    sqlite3_int64 done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, out.data() + done, static_cast<size_t>(n - done), offset + done);
        if (r <= 0) break;
        done += r;
    }
    out.resize(static_cast<size_t>(done));
    return out;
}

void WriteAt(int fd, const std::string& bytes, sqlite3_int64 offset) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                             offset + static_cast<sqlite3_int64>(done));
        if (w <= 0) _exit(kCrashExitCode + 1);  // the model cannot be kept: fail loudly
        done += static_cast<size_t>(w);
    }
}

// The record of the file at path (opened now if new to the shim), or null when it is missing.
Inode* InodeAt(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto [it, added] = g_inodes.try_emplace({info.st_dev, info.st_ino});
    if (!added) {
        ::close(fd);  // the record keeps a descriptor of its own open
        return &it->second;
    }
    it->second.fd = fd;
    it->second.syncedSize = info.st_size;
    return &it->second;
}

// Notes that the entry at path changes now, unless it already changed since the last sync of
// its directory (the disk then still has the older state).
void EntryChanges(const std::string& path, bool present, Inode* inode) {
    g_entries.try_emplace(path, DurableEntry{present, inode});
}

void DirectorySynced(const std::string& dir) {
    for (auto it = g_entries.begin(); it != g_entries.end();)
        it = DirectoryOf(it->first) == dir ? g_entries.erase(it) : std::next(it);
}

// Undoes a file's unsynced changes, all of them or those after a random first part.
void RestoreInode(Inode& inode) {
    size_t keep = 0;
    if (g_how == PowerLoss::kTear) keep = NextRandom() % (inode.unsynced.size() + 1);
    for (size_t i = inode.unsynced.size(); i-- > keep;) {
        const Undo& u = inode.unsynced[i];
        WriteAt(inode.fd, u.old, u.offset);
        if (::ftruncate(inode.fd, u.sizeBefore) != 0) _exit(kCrashExitCode + 1);
    }
    // Growth behind the shim's back before the first change it saw was never synced either.
    if (keep == 0 && SizeOf(inode.fd) > inode.syncedSize &&
        ::ftruncate(inode.fd, inode.syncedSize) != 0)
        _exit(kCrashExitCode + 1);
}

void RestoreEntry(const std::string& path, const DurableEntry& entry) {
    if (g_how == PowerLoss::kTear && NextRandom() % 2 == 0) return;  // this change reached the disk
    if (!entry.present) {
        ::unlink(path.c_str());
        return;
    }
    std::string content = ReadAt(entry.inode->fd, 0, SizeOf(entry.inode->fd));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) _exit(kCrashExitCode + 1);
    WriteAt(fd, content, 0);
    ::close(fd);
}

int PowerWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    Inode* inode = reinterpret_cast<PowerFile*>(f)->inode;
    if (inode) {
        sqlite3_int64 size = SizeOf(inode->fd);
        for (sqlite3_int64 at = o, end = o + n; at < end;) {
            sqlite3_int64 next = std::min(end, (at / kPage + 1) * kPage);
            std::string old = at < size ? ReadAt(inode->fd, at, std::min(next, size) - at) : "";
            inode->unsynced.push_back(Undo{at, std::move(old), size});
            size = std::max(size, next);
            at = next;
        }
    }
    return Real(f)->pMethods->xWrite(Real(f), p, n, o);
}

int PowerTruncate(sqlite3_file* f, sqlite3_int64 size) {
    Inode* inode = reinterpret_cast<PowerFile*>(f)->inode;
    if (inode) {
        sqlite3_int64 before = SizeOf(inode->fd);
        std::string tail = size < before ? ReadAt(inode->fd, size, before - size) : "";
        inode->unsynced.push_back(Undo{std::min(size, before), std::move(tail), before});
    }
    return Real(f)->pMethods->xTruncate(Real(f), size);
}

int PowerSync(sqlite3_file* f, int flags) {
    auto* file = reinterpret_cast<PowerFile*>(f);
    if (!file->inode) return Real(f)->pMethods->xSync(Real(f), flags);
    if (++g_syncs == g_cutAt) g_atSync = true, LosePowerNow();
    int rc = Real(f)->pMethods->xSync(Real(f), flags);
    if (rc != SQLITE_OK) return rc;
    file->inode->unsynced.clear();
    file->inode->syncedSize = SizeOf(file->inode->fd);
    if (file->syncsDirectory) {
        file->syncsDirectory = false;
        DirectorySynced(DirectoryOf(file->path));
    }
    return rc;
}

int PowerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* file = reinterpret_cast<PowerFile*>(f);
    file->inode = nullptr;
    file->path = name;
    file->syncsDirectory = false;
    const int type = flags & 0x0FFF00;  // SQLITE_OPEN_MAIN_DB and the other file kinds
    const bool journal = type == SQLITE_OPEN_MAIN_JOURNAL || type == SQLITE_OPEN_SUPER_JOURNAL ||
                         type == SQLITE_OPEN_WAL;
    const bool durable =
        name && !(flags & SQLITE_OPEN_DELETEONCLOSE) && (journal || type == SQLITE_OPEN_MAIN_DB);
    const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
    const bool existed = durable && ::access(name, F_OK) == 0;
    int rc = OpenReal(name, &file->shim, flags, outFlags, &g_powerMethods);
    if (rc != SQLITE_OK || !durable) return rc;
    file->inode = InodeAt(name);
    if (!file->inode) return SQLITE_CANTOPEN;
    if (create && !existed) EntryChanges(name, false, nullptr);
    file->syncsDirectory = create && journal;
    return SQLITE_OK;
}

int PowerDelete(sqlite3_vfs*, const char* name, int syncDir) {
    if (syncDir && ++g_syncs == g_cutAt) g_atSync = true, LosePowerNow();
    Inode* inode = InodeAt(name);
    int rc = g_real->xDelete(g_real, name, syncDir);
    if (rc != SQLITE_OK) return rc;
    if (syncDir)
        DirectorySynced(DirectoryOf(name));
    else if (inode)
        EntryChanges(name, true, inode);
    return rc;
}

}  // namespace

void CrashAfterWrites(long n) {
    g_limit = n;
    g_count = 0;
    g_kill = true;
    if (g_real) return;
    g_methods = MethodsWith(Write, Truncate, Sync);
    Install("quorvel-crash", Open, Delete, sizeof(ShimFile));
}

long WritesSoFar() { return g_count; }

void LosePowerAtSync(long n, PowerLoss how, unsigned seed) {
    g_cutAt = n;
    g_syncs = 0;
    g_how = how;
    g_random = seed;
    g_power = true;
    if (g_real) return;
    g_powerMethods = MethodsWith(PowerWrite, PowerTruncate, PowerSync);
    Install("quorvel-power-loss", PowerOpen, PowerDelete, sizeof(PowerFile));
}

void LosePowerNow() {
    // File contents first: a deleted file that comes back takes its inode's restored content.
    for (auto& [key, inode] : g_inodes) RestoreInode(inode);
    for (auto& [path, entry] : g_entries) RestoreEntry(path, entry);
    if (!g_cutNote.empty()) {
        const std::string note = (g_atSync ? "sync " : "returned ") + std::to_string(g_syncs);
        int fd = ::open(g_cutNote.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAt(fd, note, 0);
            ::close(fd);
        }
    }
    _exit(kCrashExitCode);
}

long SyncsSoFar() { return g_syncs; }

void NoteCutIn(const char* path) { g_cutNote = path ? path : ""; }

int ProgramLink(const char* from, const char* to, int (*real)(const char*, const char*)) {
    if (g_kill) Tick();
    const int rc = real(from, to);
    if (rc == 0 && g_power) EntryChanges(to, false, nullptr);
    return rc;
}

int ProgramUnlink(const char* path, int (*real)(const char*)) {
    if (g_kill) Tick();
    Inode* inode = g_power ? InodeAt(path) : nullptr;
    const int rc = real(path);
    if (rc == 0 && inode) EntryChanges(path, true, inode);
    return rc;
}

int ProgramFsync(int fd, int (*real)(int)) {
    struct stat info;
    if (!g_power || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return real(fd);
    if (++g_syncs == g_cutAt) g_atSync = true, LosePowerNow();
    const int rc = real(fd);
    char dir[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), dir, sizeof dir - 1);
    if (rc == 0 && n > 0) DirectorySynced(std::string(dir, static_cast<size_t>(n)));
    return rc;
}

}  // namespace quorvel::replication::testing
