// Small POSIX file helpers shared by the file system and the replication engine: a descriptor
// that closes itself, retried opens and writes, and flushing a folder so that a new or renamed
// name in it survives power loss. Failures come back as errno values; each caller turns them
// into its own message.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::posix {

// Owns a file descriptor and closes it at the end of its scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; returns 0 or the errno of close(). Closing a descriptor drops the process's
    // POSIX locks on its file, so callers that share a file with SQLite close it deliberately.
    int close();

private:
    int fd_;
};

// open() with O_CLOEXEC, retried when a signal interrupts it; -1 and errno on failure.
int OpenRetrying(const std::string& path, int flags, mode_t mode = 0);

// Writes all of size bytes to fd at its position; returns 0 or the errno of the failing write
// (EIO for a write that makes no progress).
int WriteAll(int fd, const char* data, size_t size);

// The folder that holds path: "." for a bare name, "/" for a name at the root.
std::string DirectoryOf(const std::string& path);

// Flushes folder, so that names created, linked or renamed in it are durable. Best effort: a
// file system that cannot flush a folder has still made the change.
void SyncFolder(const std::string& folder);

// Removes the files it names at the end of its scope unless told to keep them: what a step that
// fails half way leaves on disk.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    ~RemoveOnExit();
    void Keep() { paths_.clear(); }

private:
    std::vector<std::string> paths_;
};

// While it lives, SIGTERM, SIGHUP and SIGINT first remove the files it names and then the folder
// (empty by then; none when folder is empty), and the signal then has the effect it had before (the
// process ends, or a handler of the program runs). For a private copy that must not outlive an
// interrupted run. One at a time: a second one made while the first lives removes nothing on a
// signal.
class RemoveOnSignal {
public:
    RemoveOnSignal(std::vector<std::string> files, std::string folder);
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
    ~RemoveOnSignal();

private:
    std::vector<std::string> paths_;  // the files, then the folder
    bool installed_ = false;
};

// Holds SIGTERM, SIGHUP and SIGINT back on this thread while it lives; one that arrives meanwhile
// takes effect when it ends. Around making a file and its RemoveOnSignal, so that no signal
// falls between the two.
class SignalsHeld {
public:
    SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld();

private:
    sigset_t before_;
};

}  // namespace quorvel::posix
