/*
 * Carries raw POSIX calls through interruptions and short writes, and keeps each descriptor with
 * one owner, -1 meaning none. Destructors and the folder flush drop their errors; the other calls
 * report theirs.
 */
#include "platform/posix/PosixFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::posix {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
    // Cleared before closing, so even after a failed close the destructor cannot close a number
    // that may since have been reused.
    int fd = std::exchange(fd_, -1);
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        // A short write goes on from where it stopped: 4 of 10 bytes written leaves 6.
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/a" the substr below would give an empty string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void SyncFolder(const std::string& folder) {
    FileDescriptor dir(OpenRetrying(folder, O_RDONLY | O_DIRECTORY));
    if (dir.valid()) ::fsync(dir.get());
}

RemoveOnExit::~RemoveOnExit() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
}

}  // namespace quorvel::posix
