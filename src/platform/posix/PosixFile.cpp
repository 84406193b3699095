/*
 * Wraps raw descriptors and system calls in retry loops and scope-bound cleanup. Paths left over
 * from a failed step are unlinked by a destructor, those of an interrupted run by a signal
 * handler. That handler can reach no object, so the live RemoveOnSignal lends it pointers into its
 * own strings through file-level variables, and its destructor puts the earlier signal actions
 * back before clearing them.
 */
#include "platform/posix/PosixFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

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
    // The number is given up before ::close runs, so neither the destructor nor a second call
    // closes it again, even after a failure; by then it could belong to another file.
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
        // A write may take only part: if 4 of 10 bytes go out, the next round starts at the fifth
        // with 6 left.
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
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

namespace {

constexpr int kRemovalSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What the handler reads: set before the handler is installed, cleared after it is taken away.
const char* const* volatile removalPaths = nullptr;
volatile size_t removalCount = 0;
volatile sig_atomic_t removalFolderLast = 0;
struct sigaction removalBefore[std::size(kRemovalSignals)];

void RemoveAndRaise(int signal) {
    const size_t count = removalCount;
    const char* const* paths = removalPaths;
    for (size_t k = 0; paths != nullptr && k < count; ++k) {
        // Files come first because rmdir needs an empty folder: with two files and a folder, only
        // k = 2 gets rmdir.
        if (k + 1 == count && removalFolderLast)
            ::rmdir(paths[k]);
        else
            ::unlink(paths[k]);
    }
    // The signal is blocked while its handler runs, so the raise below stays pending until return
    // and then meets the restored action.
    for (size_t k = 0; k < std::size(kRemovalSignals); ++k)
        if (kRemovalSignals[k] == signal) ::sigaction(signal, &removalBefore[k], nullptr);
    ::raise(signal);
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(std::vector<std::string> files, std::string folder)
    : paths_(std::move(files)) {
    // installed_ stays false here, so this object's destructor leaves the first one's handlers
    // alone.
    if (removalPaths != nullptr) return;
    const bool withFolder = !folder.empty();
    if (withFolder) paths_.push_back(std::move(folder));
    static std::vector<const char*> pointers;
    pointers.clear();
    // Taken only after the folder is appended, since growing paths_ can move its strings.
    for (const std::string& p : paths_) pointers.push_back(p.c_str());
    removalCount = pointers.size();
    removalFolderLast = withFolder ? 1 : 0;
    removalPaths = pointers.data();
    struct sigaction action {};
    action.sa_handler = RemoveAndRaise;
    sigemptyset(&action.sa_mask);
    for (int s : kRemovalSignals) sigaddset(&action.sa_mask, s);
    for (size_t k = 0; k < std::size(kRemovalSignals); ++k)
        ::sigaction(kRemovalSignals[k], &action, &removalBefore[k]);
    installed_ = true;
}

SignalsHeld::SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : kRemovalSignals) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
}

// Restoring the saved mask, not unblocking, keeps signals held that were already blocked before.
SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

RemoveOnSignal::~RemoveOnSignal() {
    if (!installed_) return;
    for (size_t k = 0; k < std::size(kRemovalSignals); ++k)
        ::sigaction(kRemovalSignals[k], &removalBefore[k], nullptr);
    removalPaths = nullptr;
    removalCount = 0;
}

}  // namespace quorvel::posix
