#include "replication/remote/Copy.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "replication/admin/Admin.h"
#include "replication/remote/Session.h"
#include "replication/remote/Transfer.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

namespace {

// Begin uses this list twice: to refuse leftovers and to register what must be removed.
std::vector<std::string> PartialFiles(const std::string& partial) {
    // Checking the copy opens it, which gives a WAL copy its -wal and -shm.
    return {partial, partial + "-journal", partial + "-wal", partial + "-shm"};
}

// The process's umask, read without changing it where the system tells it.
mode_t CurrentUmask() {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen("/proc/self/status", "r"), std::fclose);
    char line[256];
    while (f && std::fgets(line, sizeof line, f.get()))
        if (std::strncmp(line, "Umask:", 6) == 0)
            return static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The bits a copy of a source with mode gets: the source's, within the umask, and always
// readable and writable by its owner, who must be able to open it as a replica.
mode_t CopyMode(mode_t mode) { return (mode & 0777) | S_IRUSR | S_IWUSR; }

// The private folders of clones being sent: quorvel-clone-PID-XXXXXX in the temporary folder.
constexpr const char* kSendingPrefix = "quorvel-clone-";

// Removes the private folders that clones of this user left when their process was killed
// outright (a signal that can be caught removes its own): a folder whose process is gone.
void RemoveOrphanedCopies(const std::filesystem::path& temp) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(temp, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kSendingPrefix, 0) != 0) continue;
        const std::string rest = name.substr(std::strlen(kSendingPrefix));
        const size_t dash = rest.find('-');
        if (dash == std::string::npos || dash == 0 || rest.find_first_not_of("0123456789") != dash)
            continue;
        struct stat info;
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid())
            continue;
        const long pid = std::atol(rest.substr(0, dash).c_str());
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::filesystem::remove_all(entry.path(), ec);
    }
}

}  // namespace

Status CloneForSending(const std::string& source, const ProgressCallback& progress,
                       posix::FileDescriptor* copy, std::string* newId) {
    std::error_code tempError;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(tempError);
    if (tempError) return Status::Error("cannot find the temporary folder: " + tempError.message());
    RemoveOrphanedCopies(temp);
    std::string dir = (temp / (kSendingPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    // A run ended by a signal while it copies takes its copy with it: the folder is never there
    // without the handler that removes it.
    std::optional<posix::RemoveOnSignal> removeOnSignal;
    {
        const posix::SignalsHeld held;
        if (!::mkdtemp(dir.data()))
            return Status::Error("cannot make a private folder: " +
                                 std::string(std::strerror(errno)));
        std::vector<std::string> files = PartialFiles(dir + "/new.db");
        for (const std::string& f : PartialFiles(dir + "/new.db.quorvel-partial"))
            files.push_back(f);
        removeOnSignal.emplace(files, dir);
    }
    // Gone before the handler is.
    struct RemoveDir {
        std::string dir;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    const std::string path = dir + "/new.db";
    Status st = CloneFile(source, path, newId, progress);
    if (!st) return st;
    *copy = posix::FileDescriptor(posix::OpenRetrying(path, O_RDONLY));
    if (!copy->valid()) {
        (void)ForgetUnbornReplica(source, *newId);
        return Status::Error("cannot read the copy: " + std::string(std::strerror(errno)));
    }
    return Status::Ok();
}

Status SendPieces(Channel& ch, int fd) {
    std::string buf(1 << 20, '\0');
    Status st;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return Status::Error("cannot read the copy: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        if (!(st = ch.Send(Frame{kChunk, buf.substr(0, static_cast<size_t>(n))}))) return st;
    }
    // Sent only after a clean end of file, so a read error cannot pass a shortened copy off as
    // complete.
    return ch.Send(Frame{kEnd, {}});
}

ArrivingReplica::ArrivingReplica(std::string path)
    : path_(std::move(path)), partial_(path_ + ".quorvel-partial") {}

Status ArrivingReplica::SetMode(mode_t mode) {
    if (::fchmod(out_.get(), CopyMode(mode) & ~CurrentUmask()) != 0)
        return FileError(path_, std::strerror(errno));
    return Status::Ok();
}

Status ArrivingReplica::Begin(mode_t mode) {
    if (path_.empty()) return Status::Error("empty path for the new replica");
    struct stat info;
    if (::lstat(path_.c_str(), &info) == 0)
        return FileError(path_, "already exists; clone never overwrites a file");
    if (Status st = CheckNoJournalLeftovers(path_); !st) return st;
    for (const std::string& leftover : PartialFiles(partial_))
        if (::lstat(leftover.c_str(), &info) == 0)
            return FileError(leftover, "already exists; remove it first");
    const posix::SignalsHeld held;
    out_ = posix::FileDescriptor(
        posix::OpenRetrying(partial_, O_WRONLY | O_CREAT | O_EXCL, CopyMode(mode)));
    if (!out_.valid()) return Status::Error(partial_ + ": " + std::strerror(errno), errno);
    remove_.emplace(PartialFiles(partial_));
    removeOnSignal_.emplace(PartialFiles(partial_), "");
    return Status::Ok();
}

Status ArrivingReplica::Receive(Channel& ch) {
    for (;;) {
        Frame f;
        Status st = ch.Receive(&f);
        if (!st) return st;
        if (f.type == kEnd) return Status::Ok();
        if (f.type != kChunk) return Expect(f);
        if (int err = posix::WriteAll(out_.get(), f.payload.data(), f.payload.size()))
            return FileError(StatusCode::kIo, path_, std::strerror(err));
    }
}

Status ArrivingReplica::Publish(const std::string& from) {
    if (::fsync(out_.get()) != 0) return FileError(path_, std::strerror(errno));
    out_.close();
    ReplicaStatus check;
    const std::string damaged =
        "the copy that arrived" + (from.empty() ? "" : " from " + from) + " is not a sound replica";
    if (!FileStatus(partial_, &check)) return FileError(path_, damaged);
    // A copy damaged on the way (a page changed in transit) may still open as a replica; its
    // structure tells.
    {
        sql::Connection db;
        std::string verdict;
        Status st = OpenReplicaFile(partial_, false, &db);
        if (st) {
            sql::Statement q;
            if ((st = q.Prepare(db, "PRAGMA main.quick_check(1)")) && q.Step(&st))
                verdict = q.Text(0);
        }
        if (verdict != "ok")
            return FileError(
                path_,
                damaged + " (" + (verdict.empty() ? st.message() : Printable(verdict)) + ")");
    }
    if (Status st = CheckNoJournalLeftovers(path_); !st) return st;
    if (::link(partial_.c_str(), path_.c_str()) != 0)
        return FileError(path_, errno == EEXIST ? "already exists; clone never overwrites a file"
                                                : std::string(std::strerror(errno)));
    posix::SyncFolder(posix::DirectoryOf(path_));
    return Status::Ok();
}

}  // namespace quorvel::replication
