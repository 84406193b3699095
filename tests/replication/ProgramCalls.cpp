// The link(), unlink() and fsync() of the crash and power-loss test programs: the linker's --wrap
// sends the engine's own calls here, so that the kill shim counts links and removals as places
// to die, and the power-loss shim sees the names the program links and removes and the folders
// it syncs.
#include <fcntl.h>
#include <unistd.h>

#include "replication/testing/FaultInjection.h"

extern "C" {
int __real_link(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_fsync(int fd);

int __wrap_link(const char* from, const char* to) {
    return quorvel::replication::testing::ProgramLink(from, to, __real_link);
}
int __wrap_unlink(const char* path) {
    return quorvel::replication::testing::ProgramUnlink(path, __real_unlink);
}
int __wrap_fsync(int fd) { return quorvel::replication::testing::ProgramFsync(fd, __real_fsync); }
}
