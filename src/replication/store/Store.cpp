#include "replication/store/Store.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "replication/Replica.h"
#include "replication/sqlite/Interrupt.h"
#include "replication/sqlite/Progress.h"
#include "replication/store/Busy.h"
#include "replication/store/Format.h"

namespace quorvel::replication {

using sql::Ident;

std::string IdText(int64_t id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
    return buf;
}

double NowJulian() {
    using namespace std::chrono;
    double secs = duration<double>(system_clock::now().time_since_epoch()).count();
    return secs / 86400.0 + 2440587.5;
}

std::string TimeText(double julian) {
    if (julian <= 0) return "unknown";
    std::time_t secs = static_cast<std::time_t>((julian - 2440587.5) * 86400.0 + 0.5);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int64_t RandomId() {
    int64_t x = 0;
    while (x <= 0) {
        sqlite3_randomness(sizeof x, &x);
        x &= INT64_MAX;
    }
    return x;
}

namespace {

std::atomic<int64_t> g_busyTimeoutMs{5000};

// Folds ASCII letters only, as SQLite's NOCASE does.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int BusyTimeoutMs() { return static_cast<int>(g_busyTimeoutMs.load()); }

// Whether a failure with SQLite's extended code and the system's errno means the disk (or the
// file size the system allows) is full. SQLite reports some such writes (the -shm file of a WAL
// database among them) as plain I/O errors.
bool DiskFull(int code, int sysErrno) {
    if ((code & 0xff) == SQLITE_FULL) return true;
    return (code & 0xff) == SQLITE_IOERR &&
           (sysErrno == ENOSPC || sysErrno == EDQUOT || sysErrno == EFBIG);
}

// st as a failure about path, of kind code unless st has a kind of its own: "path: " and its
// words, path marked as a file name (a failure of the engine's own may name the file already).
Status AboutFile(StatusCode code, const std::string& path, const Status& st) {
    const StatusCode kind = st.code() == StatusCode::kOther ? code : st.code();
    if (!st.pieces().empty() && st.pieces()[0].file && st.pieces()[0].text == path)
        return st.WithCode(kind);
    const std::string words = st.detail(), named = path + ": ";
    return Status::InFile(
               kind, path,
               words.compare(0, named.size(), named) == 0 ? words.substr(named.size()) : words)
        .WithChanges(st.changes(), st.committedOn());
}

// The failure of an SQLite call on path, from its codes.
Status ErrorFor(const std::string& path, int code, int sysErrno, const Status& st) {
    if (DiskFull(code, sysErrno))
        return Status::InFile(StatusCode::kIo, path, "disk full").NothingChanged();
    switch (code & 0xff) {
        case SQLITE_NOTADB:
            return Status::InFile(StatusCode::kNotReplica, path, "not an SQLite database");
        case SQLITE_CORRUPT:
            return Status::InFile(StatusCode::kDamaged, path,
                                  "the database is damaged (" + st.message() + ")");
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Status::InFile(StatusCode::kBusy, path, "locked by another connection")
                .NothingChanged();
        case SQLITE_READONLY:
            if (code == SQLITE_READONLY_ROLLBACK)
                return Status::InFile(StatusCode::kReadOnly, path,
                                      "a write was cut short and its journal (" + path +
                                          "-journal) needs write access to be played back; open "
                                          "the file once as a user who may write it (any "
                                          "quorvel-replica command does), then try again");
            return Status::InFile(StatusCode::kReadOnly, path, "the file is read-only");
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return AboutFile(StatusCode::kIo, path, st);
        default:
            return AboutFile(StatusCode::kOther, path, st);
    }
}

// Whether the schema of db reads back whole.
bool Readable(const sql::Connection& db, const std::string& schema) {
    sql::Statement s;
    Status st;
    if (!s.Prepare(db, "PRAGMA " + schema + ".quick_check(1)")) return false;
    return s.Step(&st) && s.Text(0) == "ok";
}

// Whether another connection holds a lock on path that keeps a writer out.
bool LockedElsewhere(const std::string& path) {
    sql::Connection probe;
    if (!probe.Open(path, SQLITE_OPEN_READWRITE)) return false;
    sqlite3_busy_timeout(probe.get(), 0);
    Status st = probe.Exec("BEGIN EXCLUSIVE");
    bool held = !st && ((probe.ExtendedCode() & 0xff) == SQLITE_BUSY ||
                        (probe.ExtendedCode() & 0xff) == SQLITE_LOCKED);
    if (st) (void)probe.Exec("ROLLBACK");
    return held;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the file system that holds path has no room left for a page.
bool NoRoomBeside(const std::string& path) {
    struct statvfs fs;
    if (::statvfs(FolderOf(path).c_str(), &fs) != 0) return false;
    return static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < 65536;
}

bool Exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// After a failed open of a WAL-mode file (a full disk, typically), removes the -wal and -shm
// files that the failed open created and SQLite left behind. It takes the file's exclusive lock
// through SQLite first, in the locking mode that needs no -shm: nobody else then has the WAL
// open, and closing that connection removes the -wal as SQLite always does.
void RemoveWalLeftovers(const std::string& path, bool walBefore, bool shmBefore) {
    const std::string wal = path + "-wal", shm = path + "-shm";
    bool newWal = !walBefore && Exists(wal), newShm = !shmBefore && Exists(shm);
    if (!newWal && !newShm) return;
    sql::Connection sole;
    if (!sole.Open(path, SQLITE_OPEN_READWRITE)) return;
    sqlite3_busy_timeout(sole.get(), 0);
    int64_t n = 0;
    if (!sole.Exec("PRAGMA main.locking_mode = EXCLUSIVE") ||
        !sql::QueryInt(sole, "SELECT count(*) FROM main.sqlite_schema", &n))
        return;
    if (newShm) ::unlink(shm.c_str());
    (void)sole.Close();
    struct stat info;
    if (newWal && ::lstat(wal.c_str(), &info) == 0 && info.st_size == 0) ::unlink(wal.c_str());
}

// The super-journal a hot rollback journal names, as SQLite reads it back: its path, then its
// length, a checksum and the journal magic, at the very end of the journal. Empty when the
// journal is missing, not hot or names none; "?" when it cannot be read (so it is kept).
std::string SuperJournalOf(const std::string& journal) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(journal.c_str(), "rb"), std::fclose);
    if (!f) return errno == ENOENT ? "" : "?";
    static const unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    // SQLite writes the header's magic only once the journal is synced, just before the
    // database itself is written: without it the journal is not hot, and nothing plays it back.
    unsigned char head[8], tail[16];
    if (std::fread(head, 1, 8, f.get()) != 8 || std::memcmp(head, kMagic, 8) != 0) return "";
    if (std::fseek(f.get(), -16, SEEK_END) != 0 || std::fread(tail, 1, 16, f.get()) != 16 ||
        std::memcmp(tail + 8, kMagic, 8) != 0)
        return "";
    long size = std::ftell(f.get());
    uint32_t len = uint32_t{tail[0]} << 24 | uint32_t{tail[1]} << 16 | uint32_t{tail[2]} << 8 |
                   uint32_t{tail[3]};
    if (len == 0 || size < 0 || len > static_cast<unsigned long>(size) - 16 || len > 65536)
        return "";
    std::string name(len, '\0');
    if (std::fseek(f.get(), size - 16 - static_cast<long>(len), SEEK_SET) != 0 ||
        std::fread(name.data(), 1, len, f.get()) != len)
        return "?";
    return name;
}

}  // namespace

void SetBusyTimeout(std::chrono::milliseconds wait) {
    g_busyTimeoutMs = std::max<int64_t>(0, std::min<int64_t>(wait.count(), INT32_MAX));
}

std::chrono::milliseconds BusyTimeout() { return std::chrono::milliseconds(BusyTimeoutMs()); }

Status FileError(const std::string& path, const std::string& message) {
    return Status::InFile(StatusCode::kOther, path, message);
}

Status FileError(StatusCode code, const std::string& path, const std::string& message) {
    return Status::InFile(code, path, message);
}

Status ReadError(const std::string& path, const sql::Connection& db, const Status& st) {
    return ErrorFor(path, db.ExtendedCode(), db ? sqlite3_system_errno(db.get()) : 0, st);
}

Status FailureIn(sql::Connection& db, const std::vector<FileRef>& files, size_t likely,
                 const Status& st) {
    if (files.empty()) return st;
    const int code = db.ExtendedCode();
    const int sysErrno = db ? sqlite3_system_errno(db.get()) : 0;
    size_t at = likely < files.size() ? likely : 0;
    switch (code & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            for (size_t i = 0; i < files.size(); ++i) {
                if (!Readable(db, files[i].schema)) {
                    at = i;
                    break;
                }
            }
            break;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: {
            // Our own locks would hide the other connection's: end the transaction first.
            if (db && !sqlite3_get_autocommit(db.get()))
                sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            std::vector<size_t> held;
            for (size_t i = 0; i < files.size(); ++i)
                if (LockedElsewhere(files[i].path)) held.push_back(i);
            if (held.size() == 1) {
                at = held[0];
            } else {
                // Every file, or none any more (the other connection let go meanwhile).
                std::vector<Status::Piece> names;
                for (size_t i = 0; i < files.size(); ++i) {
                    if (i)
                        names.push_back(
                            {i + 1 == files.size() ? (held.empty() ? " or " : " and ") : ", ",
                             false});
                    names.push_back({files[i].path, true});
                }
                names.push_back({": locked by another connection", false});
                return Status::Error(StatusCode::kBusy, std::move(names)).NothingChanged();
            }
            break;
        }
        default:
            if (DiskFull(code, sysErrno))
                for (size_t i = 0; i < files.size(); ++i)
                    if (NoRoomBeside(files[i].path)) {
                        at = i;
                        break;
                    }
    }
    return ErrorFor(files[at].path, code, sysErrno, st);
}

Status CheckFile(const std::string& path, struct stat* info) {
    if (path.empty()) return Status::Error("empty path");
    if (::stat(path.c_str(), info) != 0)
        return errno == ENOENT ? FileError(StatusCode::kNotFound, path, "no such file")
                               : FileError(StatusCode::kIo, path, std::strerror(errno));
    if (!S_ISREG(info->st_mode))
        return FileError(StatusCode::kNotReplica, path, "not a regular file");
    return Status::Ok();
}

void ConfigureConnection(sql::Connection& db) {
    WaitForLocks(db);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    RegisterProgressFunction(db);
    RegisterFoldFunction(db);
}

void PlayBackHotJournal(const std::string& path) {
    struct stat info;
    const std::string journal = path + "-journal";
    if (::stat(journal.c_str(), &info) != 0 || info.st_size == 0) return;
    if (::access(path.c_str(), W_OK) != 0 || ::access(FolderOf(path).c_str(), W_OK) != 0) return;
    // SQLite tells a hot journal from one a live writer holds by the file's locks, and plays it
    // back at the first read; a journal that is not hot is left as it is.
    sql::Connection rw;
    if (!rw.Open(path, SQLITE_OPEN_READWRITE)) return;
    ConfigureConnection(rw);
    int64_t n = 0;
    (void)sql::QueryInt(rw, "SELECT count(*) FROM main.sqlite_schema", &n);
    (void)rw.Close();
}

Status CheckNoJournalLeftovers(const std::string& path) {
    struct stat info;
    for (const char* suffix : {"-wal", "-journal"}) {
        const std::string leftover = path + suffix;
        if (::lstat(leftover.c_str(), &info) == 0)
            return FileError(StatusCode::kRefused, leftover,
                             "already exists (left by an earlier database of that name); SQLite "
                             "would play it into the new file: remove it first");
    }
    return Status::Ok();
}

Status OpenReplicaFile(const std::string& path, bool writable, sql::Connection* db) {
    struct stat info;
    Status st = CheckFile(path, &info);
    if (!st) return st;
    if (!writable) PlayBackHotJournal(path);
    const bool walBefore = Exists(path + "-wal"), shmBefore = Exists(path + "-shm");
    st = db->Open(path, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    if (!st) return FileError(path, st.message());
    ConfigureConnection(*db);
    // Foreign keys are checked as the user's own app would (if it turns them on); FULL sync so
    // a commit survives power loss. foreign_keys must be set outside any transaction.
    st = db->Exec("PRAGMA foreign_keys = ON; PRAGMA main.synchronous = FULL");
    if (st) {
        int64_t n = 0;
        st = sql::QueryInt(*db, "SELECT count(*) FROM main.sqlite_schema", &n);
    }
    if (!st) {
        Status failure = ReadError(path, *db, st);
        (void)db->Close();
        RemoveWalLeftovers(path, walBefore, shmBefore);
        return failure;
    }
    if (writable && sqlite3_db_readonly(db->get(), "main") == 1)
        return FileError(StatusCode::kReadOnly, path, "the file is read-only");
    return Status::Ok();
}

Status AttachReplicaFile(sql::Connection& db, const std::string& path, const std::string& schema) {
    struct stat info;
    Status st = CheckFile(path, &info);
    if (!st) return st;
    const bool walBefore = Exists(path + "-wal"), shmBefore = Exists(path + "-shm");
    sql::Statement attach;
    if (!(st = attach.Prepare(db, "ATTACH ?1 AS " + sql::Ident(schema))))
        return FileError(path, st.message());
    attach.BindText(1, sql::LiteralPath(path));
    bool attached = (st = attach.Run()).ok();
    attach = sql::Statement();
    if (attached) st = db.Exec("PRAGMA " + sql::Ident(schema) + ".synchronous = FULL");
    if (st) {
        int64_t n = 0;
        st = sql::QueryInt(db, "SELECT count(*) FROM " + sql::Ident(schema) + ".sqlite_schema", &n);
    }
    if (!st) {
        Status failure = ReadError(path, db, st);
        if (attached) (void)db.Exec("DETACH " + sql::Ident(schema));
        RemoveWalLeftovers(path, walBefore, shmBefore);
        return failure;
    }
    return Status::Ok();
}

void RemoveStaleSuperJournals(const sql::Connection& db) {
    const char* name = sqlite3_db_filename(db.get(), "main");
    if (!name || !*name) return;
    const std::string mainFile = name;
    const std::string dir = FolderOf(mainFile);
    const std::string prefix = mainFile.substr(mainFile.rfind('/') + 1) + "-mj";
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d.get())) {
        std::string entry = e->d_name;
        if (entry.compare(0, prefix.size(), prefix) != 0) continue;
        // A super-journal lists its child journals, each name ended by a NUL. While one of them
        // names it, SQLite still needs it to roll that file back.
        std::string path = dir + "/" + entry;
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
        if (!f) continue;
        std::string content;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) content.append(buf, n);
        bool childLeft = std::ferror(f.get()) != 0;
        for (size_t start = 0; start < content.size() && !childLeft;) {
            size_t end = content.find('\0', start);
            if (end == std::string::npos) end = content.size();
            if (end > start && SuperJournalOf(content.substr(start, end - start)) == path)
                childLeft = true;
            start = end + 1;
        }
        if (!childLeft) stale.push_back(path);
    }
    d.reset();
    for (const std::string& path : stale) ::unlink(path.c_str());
}

bool HasColumn(const sql::Connection& db, const std::string& schema, const std::string& table,
               const std::string& column) {
    sql::Statement s;
    if (!s.Prepare(db, "SELECT 1 FROM pragma_table_info(?1, ?2) WHERE name = ?3")) return false;
    s.BindText(1, table);
    s.BindText(2, schema);
    s.BindText(3, column);
    Status st;
    return s.Step(&st);
}

std::vector<std::string> SplitColumns(const std::string& names) {
    std::vector<std::string> cols;
    for (size_t start = 0;;) {
        size_t end = names.find('\x1f', start);
        cols.push_back(names.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return cols;
}

Status IsReplica(const sql::Connection& db, const std::string& schema, bool* yes) {
    int64_t n = 0;
    Status st = sql::QueryInt(db,
                              "SELECT count(*) FROM " + schema +
                                  ".sqlite_schema WHERE type = 'table' AND name = '_quorvel_meta'",
                              &n);
    *yes = n > 0;
    return st;
}

Status RequireReplica(const sql::Connection& db, const std::string& schema,
                      const std::string& path) {
    bool replica = false;
    Status st = IsReplica(db, schema, &replica);
    if (!st) return ReadError(path, db, st);
    if (!replica)
        return FileError(StatusCode::kNotReplica, path, "not a replica (run init or clone first)");
    return Status::Ok();
}

Status OpenReplica(const std::string& path, bool writable, sql::Connection* db) {
    Status st = OpenReplicaFile(path, writable, db);
    if (!st) return st;
    return RequireReplica(*db, "main", path);
}

Status JournalMode(const sql::Connection& db, const std::string& schema, std::string* mode) {
    sql::Statement s;
    Status st = s.Prepare(db, "PRAGMA " + schema + ".journal_mode");
    if (!st) return st;
    if (s.Step(&st)) *mode = s.Text(0);
    return st;
}

namespace {

// Versions grow by one per change, so no sound file comes anywhere near this; a file above it
// was altered outside the engine, and adopting its clock would end replication for the set.
constexpr int64_t kMaxPlausibleVersion = int64_t{1} << 60;

// The version in column col of s, or a refusal naming where it was found.
Status PlausibleVersion(const Side& side, const sql::Statement& s, int col, const char* what,
                        int64_t* out) {
    *out = s.Int(col);
    if (s.Type(col) == SQLITE_INTEGER && *out >= 0 && *out <= kMaxPlausibleVersion)
        return Status::Ok();
    std::string shown = s.Type(col) == SQLITE_INTEGER ? std::to_string(*out) : s.Text(col);
    return FileError(StatusCode::kDamaged, side.path,
                     std::string("implausible version ") + shown + " in " + what +
                         " (more than 2^60 or not a whole number): the file was "
                         "altered outside the engine and is not used; replace this "
                         "replica with a clone of a sound one");
}

// Every clock table of side's file holds plausible versions only. Walks the (origin, ver) index
// one origin at a time, so the cost grows with the origins, not with the rows.
Status CheckClockRows(const sql::Connection& db, const Side& side) {
    std::vector<std::string> clocks;
    {
        sql::Statement s;
        // The clock tables of the tracked tables (a user table may carry a similar name).
        Status st =
            s.Prepare(db, "SELECT '_quorvel_c' || id FROM " + side.schema + "._quorvel_tables");
        if (!st) return st;
        while (s.Step(&st)) clocks.push_back(s.Text(0));
        if (!st) return st;
    }
    for (const std::string& clock : clocks) {
        const std::string table = side.schema + "." + sql::Ident(clock);
        sql::Statement next, top;
        // A clock table that is missing is reported where the tables are loaded.
        if (!next.Prepare(db, "SELECT min(origin) FROM " + table + " WHERE origin > ?1")) continue;
        Status st;
        // max() alone, so SQLite reads one index entry (a text or real sorts above integers).
        if (!(st = top.Prepare(db, "SELECT max(ver) FROM " + table + " WHERE origin = ?1")))
            return st;
        for (int64_t origin = INT64_MIN;;) {
            next.BindInt(1, origin);
            bool any = next.Step(&st) && next.Type(0) != SQLITE_NULL;
            int64_t found = any ? next.Int(0) : 0;
            next.Reset();
            if (!st) return st;
            if (!any) break;
            origin = found;
            top.BindInt(1, origin);
            int64_t v = 0;
            if (top.Step(&st) && !(st = PlausibleVersion(side, top, 0, "the version of a row", &v)))
                return st;
            top.Reset();
            if (!st) return st;
            if (origin == INT64_MAX) break;
        }
    }
    return Status::Ok();
}

}  // namespace

Status LoadIds(const sql::Connection& db, Side* side) {
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT k, v FROM " + side->schema + "._quorvel_meta");
    if (!st) return st;
    while (s.Step(&st)) {
        std::string k = s.Text(0);
        if (k == "set") side->set = s.Text(1);
        if (k == "replica") side->id = s.Int(1);
        if (k == "format") side->format = static_cast<int>(s.Int(1));
        if (k == "compact") side->compact = s.Int(1) != 0;
        if (k == "clock") {
            Status ps = PlausibleVersion(*side, s, 1, "the replica's clock", &side->clock);
            if (!ps) return ps;
        }
    }
    if (st && (side->set.empty() || side->id <= 0))
        return FileError(StatusCode::kDamaged, side->path, "the replica's identity is missing");
    if (st && side->format > kReplicaFormat)
        return FileError(StatusCode::kRefused, side->path,
                         "written by a newer Quorvel (replica format " +
                             std::to_string(side->format) + "; this version knows " +
                             std::to_string(kReplicaFormat) + " and older); use the newer version");
    return st;
}

Status LoadState(const sql::Connection& db, Side* side) {
    Status st = LoadIds(db, side);
    if (!st) return st;
    const std::string& sc = side->schema;
    side->vec.clear();
    side->peers.clear();
    side->collected.clear();
    sql::Statement s;
    int64_t ver = 0;
    st = s.Prepare(db, "SELECT origin, ver FROM " + sc + "._quorvel_vector");
    if (!st) return st;
    while (s.Step(&st)) {
        if (!(st = PlausibleVersion(*side, s, 1, "the version vector", &ver))) return st;
        side->vec[s.Int(0)] = ver;
    }
    if (!st) return st;
    st = s.Prepare(db, "SELECT replica, origin, ver FROM " + sc + "._quorvel_peers");
    if (!st) return st;
    while (s.Step(&st)) {
        if (!(st = PlausibleVersion(*side, s, 2, "what a peer holds", &ver))) return st;
        // Origin 0 is no replica: its row only records that the peer is known.
        VersionVector& known = side->peers[s.Int(0)];
        if (s.Int(1) != kKnownPeerOrigin) known[s.Int(1)] = ver;
    }
    if (!st) return st;
    st = s.Prepare(db, "SELECT origin, ver FROM " + sc + "._quorvel_collected");
    if (!st) return st;
    while (s.Step(&st)) {
        if (!(st = PlausibleVersion(*side, s, 1, "the collected tombstones", &ver))) return st;
        side->collected[s.Int(0)] = ver;
    }
    if (!st) return st;
    // The clock rows once per call: later loads of the same side within the call see the rows
    // this one checked, plus versions the engine took from a file it checked.
    if (!side->clock_rows_checked) {
        if (!(st = CheckClockRows(db, *side))) return st;
        side->clock_rows_checked = true;
    }
    if (!(st = LoadHistories(db, side))) return st;
    side->clock0 = side->clock;
    side->vec0 = side->vec;
    side->peers0 = side->peers;
    side->collected0 = side->collected;
    return Status::Ok();
}

namespace {

Status SaveVector(sql::Connection& db, const std::string& table, const VersionVector& now,
                  const VersionVector& before) {
    sql::Statement s;
    Status st;
    for (auto& [origin, ver] : now) {
        if (At(before, origin) == ver && before.count(origin)) continue;
        if (!s.get()) {
            st = s.Prepare(db, "INSERT OR REPLACE INTO " + table + "(origin, ver) VALUES(?1, ?2)");
            if (!st) return st;
        }
        s.BindInt(1, origin);
        s.BindInt(2, ver);
        st = s.Run();
        if (!st) return st;
    }
    return st;
}

}  // namespace

Status SaveState(sql::Connection& db, Side* side) {
    const std::string& sc = side->schema;
    Status st;
    if (side->clock != side->clock0) {
        sql::Statement s;
        st = s.Prepare(db, "UPDATE " + sc + "._quorvel_meta SET v = ?1 WHERE k = 'clock'");
        if (!st) return st;
        s.BindInt(1, side->clock);
        if (!(st = s.Run())) return st;
    }
    MarkOwnVersions(side);
    if (!(st = SaveHistories(db, side))) return st;
    if (!(st = SaveVector(db, sc + "._quorvel_vector", side->vec, side->vec0))) return st;
    if (!(st = SaveVector(db, sc + "._quorvel_collected", side->collected, side->collected0)))
        return st;
    sql::Statement p;
    for (auto& [replica, vec] : side->peers) {
        auto old = side->peers0.find(replica);
        if (vec.empty() && old == side->peers0.end()) {
            // A replica known to hold nothing yet: its row keeps it known, so it holds back the
            // collection of tombstones it may still need.
            sql::Statement known;
            if (!(st = known.Prepare(db, "INSERT OR IGNORE INTO " + sc +
                                             "._quorvel_peers(replica, origin, ver) VALUES(?1, "
                                             "?2, 0)")))
                return st;
            known.BindInt(1, replica);
            known.BindInt(2, kKnownPeerOrigin);
            if (!(st = known.Run())) return st;
            continue;
        }
        for (auto& [origin, ver] : vec) {
            if (old != side->peers0.end() && old->second.count(origin) &&
                At(old->second, origin) == ver)
                continue;
            if (!p.get()) {
                st = p.Prepare(db, "INSERT OR REPLACE INTO " + sc +
                                       "._quorvel_peers(replica, origin, ver) VALUES(?1, ?2, ?3)");
                if (!st) return st;
            }
            p.BindInt(1, replica);
            p.BindInt(2, origin);
            p.BindInt(3, ver);
            if (!(st = p.Run())) return st;
        }
    }
    side->clock0 = side->clock;
    side->vec0 = side->vec;
    side->peers0 = side->peers;
    side->collected0 = side->collected;
    return Status::Ok();
}

namespace {

// The tracked tables of side, with the definitions of known (read from the same schema) taken
// as they are instead of read again.
Status ReadTables(const sql::Connection& db, Side* side, std::map<std::string, TableDef> known) {
    side->tables.clear();
    sql::Statement s;
    Status st = s.Prepare(db, "SELECT id, name, shape FROM " + side->schema + "._quorvel_tables");
    if (!st) return st;
    std::optional<TableKinds> kinds;  // read once, when the first table is read anew
    while (s.Step(&st)) {
        TableDef def;
        std::string why;
        std::string name = s.Text(1);
        if (auto it = known.find(name); it != known.end()) {
            def = std::move(it->second);
        } else {
            Status rs;
            if (!kinds && !(rs = ReadTableKinds(db, side->schema, &kinds.emplace())))
                return FileError(side->path, rs.message());
            rs = ReadTableDef(db, side->schema, name, &def, &why, &*kinds);
            if (!rs) return FileError(side->path, "replicated table " + name + ": " + rs.message());
        }
        if (!why.empty() || def.shape != s.Text(2))
            return FileError(StatusCode::kRefused, side->path,
                             "replicated table " + name +
                                 " changed its columns or keys since it was tracked; "
                                 "run init on every replica of the set");
        def.id = s.Int(0);
        side->tables[name] = std::move(def);
    }
    return st;
}

}  // namespace

Status LoadTables(const sql::Connection& db, Side* side) { return ReadTables(db, side, {}); }

Status LoadTablesAgain(const sql::Connection& db, Side* side, int64_t* schemaVersion) {
    int64_t now = 0;
    Status st = sql::QueryInt(db, "PRAGMA " + side->schema + ".schema_version", &now);
    if (!st) return st;
    std::map<std::string, TableDef> known;
    if (now == *schemaVersion) known = std::move(side->tables);
    *schemaVersion = -1;
    if (!(st = ReadTables(db, side, std::move(known)))) return st;
    *schemaVersion = now;
    return Status::Ok();
}

namespace {

// The next version a fold hands out, for _quorvel_fold_seq(). Set by FoldTable before its
// statement runs; one statement runs at a time on a thread.
thread_local int64_t g_foldSeq = 0;

void FoldSeqFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_int64(ctx, ++g_foldSeq);
}

// Whether the first and the last rows of def's pending table come in key order (each key
// above the one before), as after a bulk load: then the fold may follow the written order and
// still hand out versions in key order. Looks at a few rows only; a wrong guess costs time, not
// correctness.
Status PendingLooksSorted(const sql::Connection& db, const std::string& sc, const TableDef& def,
                          bool* sorted) {
    std::string later, earlier;
    for (size_t k = 0; k < def.key.size(); ++k) {
        const std::string kn = "k" + std::to_string(k);
        later += std::string(k ? ", " : "") + "b." + kn + " COLLATE " + def.key_collation[k];
        earlier += std::string(k ? ", " : "") + "a." + kn;
    }
    const std::string pending = def.Pending(sc);
    int64_t unsorted = 0;
    Status st = sql::QueryInt(
        db,
        "SELECT EXISTS (SELECT 1 FROM " + pending + " AS a JOIN " + pending +
            " AS b ON b.rowid = a.rowid + 1 WHERE (a.rowid < (SELECT min(rowid) FROM " + pending +
            ") + 1000 OR a.rowid > (SELECT max(rowid) FROM " + pending + ") - 1000) AND (" + later +
            ") <= (" + earlier + "))",
        &unsorted);
    *sorted = unsorted == 0;
    return st;
}

}  // namespace

void RegisterFoldFunction(sql::Connection& db) {
    // DIRECTONLY: a trigger or view stored in a file cannot call it.
    sqlite3_create_function(db.get(), "_quorvel_fold_seq", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                            nullptr, FoldSeqFunction, nullptr, nullptr);
}

namespace {

// Whether def's versions may be set aside by this fold (see FoldAside); creates the table for
// them if so.
Status MayFoldAside(sql::Connection& db, const Side& side, const TableDef& def,
                    const FoldAside* aside, bool* yes) {
    *yes = false;
    if (!aside || !aside->other || !aside->tables.count(def.name)) return Status::Ok();
    auto other = aside->other->tables.find(def.name);
    if (other == aside->other->tables.end()) return Status::Ok();
    int64_t clocked = 0;
    Status st = sql::QueryInt(db,
                              "SELECT EXISTS (SELECT 1 FROM " + def.Clock(side.schema) +
                                  ") OR EXISTS (SELECT 1 FROM " +
                                  other->second.Clock(aside->other->schema) + ")",
                              &clocked);
    if (!st || clocked) return st;
    // Nor may the other file have set versions aside for the table: they stand for its clock
    // rows.
    sql::Statement q;
    if (!(st =
              q.Prepare(db, "SELECT 1 FROM temp.sqlite_schema WHERE type = 'table' AND name = ?1")))
        return st;
    q.BindText(1, other->second.AsideName(aside->other->schema));
    const bool otherAside = q.Step(&st);
    q = sql::Statement();
    if (!st) return st;
    if (otherAside && (!(st = sql::QueryInt(db,
                                            "SELECT EXISTS (SELECT 1 FROM " +
                                                other->second.Aside(aside->other->schema) + ")",
                                            &clocked)) ||
                       clocked))
        return st;
    std::string keyCols, keys;
    for (size_t k = 0; k < def.key.size(); ++k) {
        keyCols += "k" + std::to_string(k) + " COLLATE " + def.key_collation[k] + ", ";
        keys += std::string(k ? ", " : "") + "k" + std::to_string(k);
    }
    const std::string table = def.Aside(side.schema);
    // The versions set aside are read again within the exchange: a cache as large as the
    // files' keeps them off the temporary file.
    if (!(st = db.Exec("PRAGMA temp.cache_size = -65536"))) return st;
    if (!(st = db.Exec("CREATE TABLE IF NOT EXISTS " + table + "(" + keyCols +
                       "ver INTEGER NOT NULL, origin INTEGER NOT NULL, del INTEGER NOT NULL, "
                       "t REAL, PRIMARY KEY(" +
                       keys + ")) WITHOUT ROWID")))
        return st;
    int64_t used = 0;
    if (!(st = sql::QueryInt(db, "SELECT EXISTS (SELECT 1 FROM " + table + ")", &used))) return st;
    *yes = used == 0;
    return Status::Ok();
}

}  // namespace

Status FoldTable(sql::Connection& db, Side* side, const TableDef& def, int64_t* minted,
                 FoldAside* aside) {
    const std::string& sc = side->schema;
    int64_t any = 0;
    Status st = sql::QueryInt(db, def.AnyPendingSql(sc), &any);
    if (!st || !any) return st;
    ProgressPhase phase("recording changes to " + def.name, CountIfWatched(db, def.Pending(sc)));
    bool setAside = false;
    if (!(st = MayFoldAside(db, *side, def, aside, &setAside))) return st;
    const std::string into = setAside ? def.Aside(sc) : def.Clock(sc);

    // Each key touched gets one version above the clock, handed out in key order, so that the clock
    // rows, the (origin, ver) index and every later pass that follows the index (the exchange
    // reading the versions it carries, the rows it writes, the clean-up) go through the tables in
    // key order rather than at random. The key's last pending row gives its time; whether its
    // version is a tombstone is read from the table itself, so the triggers need not say what
    // happened. Versions of one fold always travel together, so their order among themselves
    // means nothing else.
    std::string keys, pkeys, gkeys, notNull, match, group;
    for (size_t k = 0; k < def.key.size(); ++k) {
        std::string kn = "k" + std::to_string(k);
        keys += kn + ", ";
        pkeys += std::string(k ? ", " : "") + "p." + kn;
        gkeys += std::string(k ? ", " : "") + "g." + kn;
        notNull += std::string(k ? " AND " : "") + "p." + kn + " IS NOT NULL";
        match += std::string(k ? " AND " : "") + "u." + Ident(def.columns[def.key[k]].name) +
                 " COLLATE " + def.key_collation[k] + " = g." + kn;
        group += std::string(k ? ", " : "") + "p." + kn + " COLLATE " + def.key_collation[k];
    }
    // Rows a write only might have removed (see Schema.h): still there, nothing happened to
    // them; gone, they were removed, and the note is a change like the others.
    if (!def.unique.empty()) {
        std::string here;
        for (size_t k = 0; k < def.key.size(); ++k)
            here += std::string(k ? " AND " : "") + "u." + Ident(def.columns[def.key[k]].name) +
                    " COLLATE " + def.key_collation[k] + " = p.k" + std::to_string(k);
        if (!(st = db.Exec("DELETE FROM " + def.Pending(sc) + " AS p WHERE p.t < 0 AND EXISTS " +
                           "(SELECT 1 FROM " + def.User(sc) + " AS u WHERE " + here + "); UPDATE " +
                           def.Pending(sc) + " SET t = -t WHERE t < 0")))
            return st;
        if (!(st = sql::QueryInt(db, def.AnyPendingSql(sc), &any)) || !any) return st;
    }
    // Pending rows that look to be in key order (a bulk load) are taken as written, without
    // sorting: the version is the clock + the rowid, and a key written again further on takes
    // the later one through the ON CONFLICT clause. Otherwise the keys are grouped, max() making
    // the bare columns come from each key's last row, and numbered in key order.
    bool sorted = false;
    if (!(st = PendingLooksSorted(db, sc, def, &sorted))) return st;
    const std::string source =
        sorted ? "(SELECT " + pkeys + ", ?1 + p.rowid AS ver, p.t FROM " + def.Pending(sc) +
                     " AS p WHERE " + notNull + " AND _quorvel_tick() ORDER BY p.rowid)"
               : "(SELECT " + pkeys + ", p.t, max(p.rowid) AS r FROM " + def.Pending(sc) +
                     " AS p WHERE " + notNull + " AND _quorvel_tick() GROUP BY " + group +
                     " ORDER BY " + group + ")";
    // The table is joined rather than probed by a subquery per row, which would open and close
    // a cursor on it for every pending row; a key names at most one of its rows. What is set
    // aside only travels, and the exchange reads whether the row is there as it carries it: its
    // tombstone flag is never read, so the table is not joined for it.
    const std::string del =
        setAside ? "0" : "u." + Ident(def.columns[def.key[0]].name) + " IS NULL";
    const std::string join = setAside ? "" : " LEFT JOIN " + def.User(sc) + " AS u ON " + match;
    sql::Statement s;
    st = s.Prepare(db, "INSERT INTO " + into + "(" + keys + "ver, origin, del, t) SELECT " + gkeys +
                           ", " + (sorted ? "g.ver" : "_quorvel_fold_seq()") + ", ?2, " + del +
                           ", g.t FROM " + source + " AS g" + join +
                           // g.r is used, so no optimizer drops the max() the bare columns
                           // follow.
                           " WHERE " + (sorted ? "true" : "g.r IS NOT NULL") +
                           " ON CONFLICT DO UPDATE SET ver = excluded.ver, "
                           "origin = excluded.origin, del = excluded.del, t = excluded.t");
    if (!st) return st;
    s.BindInt(1, side->clock);
    s.BindInt(2, side->id);
    g_foldSeq = side->clock;
    if (!(st = s.Run())) return st;
    // The clock's (origin, ver) index gives its highest version at once; the table set aside
    // has none, so its highest is the last one handed out (the sorted pass's highest rowid may
    // name a row without a key: a gap, which does no harm).
    int64_t top = 0;
    if (!setAside)
        st = sql::QueryInt(
            db, "SELECT max(ver) FROM " + into + " WHERE origin = " + std::to_string(side->id),
            &top);
    else if (sorted)
        st = sql::QueryInt(
            db, "SELECT " + std::to_string(side->clock) + " + max(rowid) FROM " + def.Pending(sc),
            &top);
    else
        top = g_foldSeq;
    if (!st) return st;
    if (setAside && aside->folded) aside->folded->insert(def.name);
    if (top > side->clock) {
        *minted += top - side->clock;
        side->clock = top;
        side->vec[side->id] = top;
    }
    return db.Exec("DELETE FROM " + def.Pending(sc));
}

Status Fold(sql::Connection& db, Side* side, int64_t* minted, FoldAside* aside) {
    for (auto& [name, def] : side->tables) {
        Status st = FoldTable(db, side, def, minted, aside);
        if (!st) return FileError(side->path, "recording changes to " + name + ": " + st.message());
    }
    MarkOwnVersions(side);
    return Status::Ok();
}

Status TriggersLost(const sql::Connection& db, const std::string& schema, const TableDef& def,
                    bool* lost) {
    sql::Statement q;
    Status st = q.Prepare(db, "SELECT count(*) FROM " + schema +
                                  ".sqlite_schema WHERE type = 'trigger' AND tbl_name = ?1 "
                                  "COLLATE NOCASE AND name IN (?2, ?3, ?4, ?5)");
    if (!st) return st;
    const std::string base = "_quorvel_t" + std::to_string(def.id) + "_";
    q.BindText(1, def.name);
    q.BindText(2, base + "ins");
    q.BindText(3, base + "upd");
    q.BindText(4, base + "updk");
    q.BindText(5, base + "del");
    if (!q.Step(&st)) return st;
    *lost = q.Int(0) != 4;
    return Status::Ok();
}

Status LostTracking(const sql::Connection& db, const Side& side, std::set<std::string>* lost) {
    // One read of the schema's triggers for all tables: a read per table would scan the whole
    // schema each time.
    sql::Statement q;
    Status st = q.Prepare(db, "SELECT name, tbl_name FROM " + side.schema +
                                  ".sqlite_schema WHERE type = 'trigger' AND "
                                  "substr(name, 1, 10) = '_quorvel_t'");
    if (!st) return st;
    std::set<std::pair<std::string, std::string>> present;  // (trigger, table folded to lower case)
    while (q.Step(&st)) present.emplace(q.Text(0), Lower(q.Text(1)));
    if (!st) return st;
    for (auto& [name, def] : side.tables) {
        const std::string base = "_quorvel_t" + std::to_string(def.id) + "_";
        const std::string table = Lower(name);
        for (const char* kind : {"ins", "upd", "updk", "del"})
            if (!present.count({base + kind, table})) {
                lost->insert(name);
                break;
            }
    }
    // Tables marked for a comparison (init after a rebuild) are compared as if rebuilt.
    sql::Statement marked;
    if (!(st = marked.Prepare(db, "SELECT substr(k, 9) FROM " + side.schema +
                                      "._quorvel_meta WHERE k >= 'compare:' AND k < 'compare;'")))
        return st;
    while (marked.Step(&st))
        if (side.tables.count(marked.Text(0))) lost->insert(marked.Text(0));
    return st;
}

namespace {

std::string ComparisonKey(const std::string& table) { return "compare:" + table; }

}  // namespace

Status MarkForComparison(sql::Connection& db, const std::string& schema, const std::string& table) {
    sql::Statement s;
    Status st =
        s.Prepare(db, "INSERT OR REPLACE INTO " + schema + "._quorvel_meta(k, v) VALUES (?1, 1)");
    if (!st) return st;
    s.BindText(1, ComparisonKey(table));
    return s.Run();
}

Status ClearComparison(sql::Connection& db, const std::string& schema, const std::string& table) {
    sql::Statement s;
    Status st = s.Prepare(db, "DELETE FROM " + schema + "._quorvel_meta WHERE k = ?1");
    if (!st) return st;
    s.BindText(1, ComparisonKey(table));
    return s.Run();
}

}  // namespace quorvel::replication
