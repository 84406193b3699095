// The operating system's file system through POSIX calls. Every failure is turned into a Status
// here, once: the message names the path and ends with the system's reason (strerror), which the
// user interface shows on a line of its own.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/posix/PosixFile.h"

namespace quorvel {
namespace {

using posix::DirectoryOf;
using posix::FileDescriptor;
using posix::OpenRetrying;
using posix::WriteAll;

std::string Reason(int error) { return std::strerror(error); }

Status Failure(const std::string& what, const std::string& path, int error) {
    return Status::Error(what + " " + path + ": " + Reason(error), error);
}

std::string BaseNameOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that writing through path reaches: path itself, or, where path is a symbolic link,
// the end of its chain of links (which need not exist yet: a dangling link gets its target
// created). Fails with ELOOP on a chain that does not end.
int ResolveLinks(const std::string& path, std::string* resolved) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            *resolved = current;  // missing: the replacement creates it
            return 0;
        }
        if (!S_ISLNK(st.st_mode)) {
            // Prefer the canonical name, so that the temporary file lands beside the real file.
            char* real = ::realpath(current.c_str(), nullptr);
            if (real != nullptr) {
                *resolved = real;
                std::free(real);
            } else {
                *resolved = current;
            }
            return 0;
        }
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length < 0) return errno;
        if (static_cast<size_t>(length) >= target.size()) return ENAMETOOLONG;
        std::string next(target.data(), static_cast<size_t>(length));
        current = (!next.empty() && next[0] == '/') ? next : DirectoryOf(current) + "/" + next;
    }
    return ELOOP;
}

mode_t DefaultCreationMode() {
    // umask can only be read by setting it; set it straight back.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

class PosixWritableFile : public WritableFile {
public:
    PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    Status seek(std::int64_t offset) override {
        if (fd_.get() < 0) return Failure("cannot seek in", path_, EBADF);
        if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            return Failure("cannot seek in", path_, errno);
        }
        return Status::Ok();
    }

    Status write(const std::string& bytes) override {
        if (fd_.get() < 0) return Failure("cannot write to", path_, EBADF);
        if (int error = WriteAll(fd_.get(), bytes.data(), bytes.size())) {
            return Failure("cannot write to", path_, error);
        }
        return Status::Ok();
    }

    Status close() override {
        if (fd_.get() < 0) return Status::Ok();
        if (int error = fd_.close()) return Failure("cannot close", path_, error);
        return Status::Ok();
    }

private:
    std::string path_;
    FileDescriptor fd_;
};

class PosixFileSystem : public FileSystem {
public:
    bool exists(const std::string& path) override {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    std::optional<std::int64_t> fileSize(const std::string& path) override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
        return static_cast<std::int64_t>(st.st_size);
    }

    Status remove(const std::string& path) override {
        if (::unlink(path.c_str()) != 0) return Failure("cannot delete", path, errno);
        return Status::Ok();
    }

    Status readAll(const std::string& path, std::string* contents) override {
        contents->clear();
        FileDescriptor fd(OpenRetrying(path, O_RDONLY));
        if (fd.get() < 0) return Failure("cannot read", path, errno);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return Failure("cannot read", path, errno);
        if (S_ISDIR(st.st_mode)) return Failure("cannot read", path, EISDIR);
        std::string data;
        if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return Failure("cannot read", path, errno);
            }
            if (got == 0) break;
            data.append(buffer, static_cast<size_t>(got));
        }
        *contents = std::move(data);
        return Status::Ok();
    }

    Status openForWrite(const std::string& path, std::unique_ptr<WritableFile>* file) override {
        file->reset();
        int fd = OpenRetrying(path, O_WRONLY | O_CREAT, 0666);
        if (fd < 0) return Failure("cannot open", path, errno);
        *file = std::make_unique<PosixWritableFile>(path, fd);
        return Status::Ok();
    }

    Status replaceAtomically(const std::string& path, const std::string& contents) override {
        std::string target;
        if (int error = ResolveLinks(path, &target)) return Failure("cannot write", path, error);

        struct stat old;
        bool replacing = false;
        mode_t mode;
        if (::stat(target.c_str(), &old) == 0) {
            if (S_ISDIR(old.st_mode)) return Failure("cannot write", path, EISDIR);
            // Renaming needs only the folder's permission; a file the user may not write (made
            // read-only, say) stays as it is, as writing it in place would.
            if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
                return Failure("cannot write", path, errno);
            }
            replacing = true;
            mode = old.st_mode & 07777;
        } else if (errno == ENOENT) {
            mode = DefaultCreationMode();
        } else {
            return Failure("cannot write", path, errno);
        }

        // mkostemp opens with O_EXCL under a name no other file has.
        std::string folder = DirectoryOf(target);
        std::string tempPath = folder + "/." + BaseNameOf(target) + ".XXXXXX";
        std::vector<char> pattern(tempPath.begin(), tempPath.end());
        pattern.push_back('\0');
        FileDescriptor temp(::mkostemp(pattern.data(), O_CLOEXEC));
        if (temp.get() < 0) return Failure("cannot write", path, errno);
        tempPath = pattern.data();

        int error = WriteAll(temp.get(), contents.data(), contents.size());
        if (error == 0 && ::fsync(temp.get()) != 0) error = errno;
        // Keep the owner where we may (root editing a user's file); otherwise the file becomes
        // ours, as any rewrite by us would. Before fchmod, since chown clears set-id bits.
        if (error == 0 && replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
            if (::fchown(temp.get(), old.st_uid, old.st_gid) != 0) {
                // Not allowed: the file becomes ours.
            }
        }
        if (error == 0 && ::fchmod(temp.get(), mode) != 0) error = errno;
        if (error == 0) error = temp.close();
        if (error == 0 && ::rename(tempPath.c_str(), target.c_str()) != 0) error = errno;
        if (error != 0) {
            ::unlink(tempPath.c_str());
            return Failure("cannot write", path, error);
        }

        // The new file is in place; flushing the folder makes the rename itself durable. A file
        // system that cannot flush a folder has still replaced the file, so that is no failure.
        posix::SyncFolder(folder);
        return Status::Ok();
    }

    std::string currentDirectory() override {
        std::vector<char> buffer(PATH_MAX);
        for (;;) {
            if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
            if (errno != ERANGE) return std::string();
            buffer.resize(buffer.size() * 2);
        }
    }

    Status setCurrentDirectory(const std::string& path) override {
        if (::chdir(path.c_str()) != 0) return Failure("cannot change to folder", path, errno);
        return Status::Ok();
    }
};

}  // namespace

std::unique_ptr<FileSystem> MakePosixFileSystem() { return std::make_unique<PosixFileSystem>(); }

}  // namespace quorvel
