// The POSIX file system: reads, raw writes at a position, deletion, the current folder, and the
// atomic replacement (permissions kept, links followed, nothing changed or left over on failure).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "platform/FileSystem.h"

namespace quorvel {
namespace {

// Runs the real file system in a fresh temporary folder and compares contents, permissions, owner
// and folder listing with what each operation promises. The fixture resolves the folder's path and
// fixes the umask before a test, and restores the umask and deletes the folder after it. The
// replacement tests share a pattern: prepare an old file or link, replace it, then check that the
// target holds the right contents and, in most of them, that no extra name is left. Two of them
// fork, because a size limit or a dropped user id applies to the whole process.
class PosixFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // TMPDIR may lead through a symbolic link, while the system reports the current folder
        // with links resolved; without realpath the comparison with currentDirectory could fail.
        // The result is allocated by realpath and has to be freed.
        char* real = ::realpath(pattern.c_str(), nullptr);
        dir = real;
        std::free(real);
        // With a fixed umask the mode of a new file is predictable, whatever the calling shell
        // uses.
        oldMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(oldMask);
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Bypasses the class under test, so that the starting state does not depend on it; binary mode
    // keeps the bytes as given.
    static void WriteFile(const std::string& file, const std::string& contents) {
        std::ofstream(file, std::ios::binary) << contents;
    }
    std::string Read(const std::string& file) {
        std::string contents;
        Status status = fs->readAll(file, &contents);
        EXPECT_TRUE(status) << status.message();
        return contents;
    }
    static mode_t ModeOf(const std::string& file) {
        struct stat st;
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        // The mask drops the file type and keeps the permission, set-id and sticky bits. As stat
        // follows links, a link gives its target's mode.
        return st.st_mode & 07777;
    }
    // The names in a folder, to see that no temporary file was left behind.
    static std::set<std::string> Entries(const std::string& folder) {
        std::set<std::string> names;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.insert(name);
            }
            ::closedir(d);
        }
        return names;
    }

    std::unique_ptr<FileSystem> fs = MakePosixFileSystem();
    std::string dir;
    mode_t oldMask = 0;
};

TEST_F(PosixFileSystemTest, WritesRawBytesAtAPositionAndKeepsWhatTheFileHolds) {
    std::string file = path("LogFile.txt");
    EXPECT_FALSE(fs->exists(file));
    EXPECT_EQ(fs->fileSize(file), std::nullopt);

    std::unique_ptr<WritableFile> out;
    ASSERT_TRUE(fs->openForWrite(file, &out));
    ASSERT_TRUE(out->write("hello\r\n"));
    // Byte 2 is the first l of "hello": XY covers both l's and the rest stays.
    ASSERT_TRUE(out->seek(2));
    ASSERT_TRUE(out->write("XY"));
    ASSERT_TRUE(out->close());
    EXPECT_EQ(Read(file), "heXYo\r\n");

    // Opening again keeps the bytes; writing at the end appends.
    ASSERT_TRUE(fs->openForWrite(file, &out));
    ASSERT_TRUE(out->seek(*fs->fileSize(file)));
    ASSERT_TRUE(out->write("同期"));
    out.reset();  // the destructor closes
    EXPECT_EQ(Read(file), "heXYo\r\n同期");
    // 7 bytes from before and two characters of three UTF-8 bytes each: 7 + 6 = 13.
    EXPECT_EQ(fs->fileSize(file), 13);
    EXPECT_TRUE(fs->exists(file));

    ASSERT_TRUE(fs->remove(file));
    EXPECT_FALSE(fs->exists(file));
}

TEST_F(PosixFileSystemTest, ReadsEmptyAndBinaryFilesWhole) {
    WriteFile(path("empty"), "");
    // The length is given because the text holds a zero byte, where a plain C string would end.
    std::string binary("a\0b\r\n\xff", 6);
    WriteFile(path("binary"), binary);
    EXPECT_EQ(Read(path("empty")), "");
    EXPECT_EQ(Read(path("binary")), binary);
}

TEST_F(PosixFileSystemTest, FailuresNameThePathAndGiveTheSystemsReason) {
    std::string missing = path("missing/Quorvel.ini");
    std::unique_ptr<WritableFile> out;
    std::string contents = "stale";
    struct Case {
        const char* name;
        Status status;
        std::string path;
        int error;
    };
    // The calls run while the array is built, in this order, so the checks after the loop cover
    // what all seven failures left behind.
    const Case cases[] = {
        {"read missing", fs->readAll(missing, &contents), missing, ENOENT},
        {"read a folder", fs->readAll(dir, &contents), dir, EISDIR},
        {"remove missing", fs->remove(missing), missing, ENOENT},
        {"open in a missing folder", fs->openForWrite(missing, &out), missing, ENOENT},
        {"replace in a missing folder", fs->replaceAtomically(missing, "x"), missing, ENOENT},
        {"replace a folder", fs->replaceAtomically(dir, "x"), dir, EISDIR},
        {"change to a missing folder", fs->setCurrentDirectory(missing), missing, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.status);
        // The exact wording is left open; only the path and the system's reason must appear.
        EXPECT_NE(c.status.message().find(c.path), std::string::npos) << c.status.message();
        EXPECT_NE(c.status.message().find(std::strerror(c.error)), std::string::npos)
            << c.status.message();
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(contents, "");
    EXPECT_EQ(fs->fileSize(dir), std::nullopt);
    EXPECT_FALSE(fs->exists(path("missing")));
    // Neither the missing folder nor a temporary file was created on the way to a failure.
    EXPECT_TRUE(Entries(dir).empty());
}

TEST_F(PosixFileSystemTest, ChangesTheCurrentFolder) {
    // The current folder belongs to the whole process, so it is put back before TearDown deletes
    // dir and other tests run.
    std::string before = fs->currentDirectory();
    ASSERT_TRUE(fs->setCurrentDirectory(dir));
    EXPECT_EQ(fs->currentDirectory(), dir);
    // Written by its full path and then found by its bare name, which shows that relative names
    // follow the new folder.
    WriteFile(path("here.txt"), "x");
    EXPECT_TRUE(fs->exists("here.txt"));
    ASSERT_TRUE(fs->setCurrentDirectory(before));
    EXPECT_EQ(fs->currentDirectory(), before);
}

TEST_F(PosixFileSystemTest, ReplaceCreatesANewFileWithTheUsualPermissions) {
    std::string file = path("Quorvel.ini");
    ASSERT_TRUE(fs->replaceAtomically(file, "Interval=10\r\n"));
    EXPECT_EQ(Read(file), "Interval=10\r\n");
    EXPECT_EQ(ModeOf(file), 0644u);  // 0666 less the umask 022
    EXPECT_EQ(Entries(dir), std::set<std::string>{"Quorvel.ini"});
}

TEST_F(PosixFileSystemTest, ReplaceKeepsTheOldFilesPermissions) {
    // None of these is 0644, the mode of a new file here, so a replacement that did not carry the
    // mode over would show. The old text is longer, so writing over it in place would leave a
    // tail.
    for (mode_t mode : {0600u, 0640u, 0755u}) {
        SCOPED_TRACE(mode);
        std::string file = path("Quorvel.ini");
        WriteFile(file, "old contents, longer than the new");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(fs->replaceAtomically(file, "new"));
        EXPECT_EQ(Read(file), "new");
        EXPECT_EQ(ModeOf(file), mode);
        EXPECT_EQ(Entries(dir), std::set<std::string>{"Quorvel.ini"});
    }
}

TEST_F(PosixFileSystemTest, ReplaceThroughASymbolicLinkReplacesTheFileItPointsTo) {
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    WriteFile(path("real/Quorvel.ini"), "old");
    ASSERT_EQ(::chmod(path("real/Quorvel.ini").c_str(), 0600), 0);
    // A chain: an absolute link to a relative link to the file.
    ASSERT_EQ(::symlink("real/Quorvel.ini", path("middle").c_str()), 0);
    ASSERT_EQ(::symlink(path("middle").c_str(), path("Quorvel.ini").c_str()), 0);

    // A rename onto a link replaces the link itself, so the chain has to be followed first:
    // Quorvel.ini to middle, then to real/Quorvel.ini, counted from the folder that holds middle.
    ASSERT_TRUE(fs->replaceAtomically(path("Quorvel.ini"), "new"));

    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file.
    ASSERT_EQ(::lstat(path("Quorvel.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat(path("middle").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Read(path("real/Quorvel.ini")), "new");
    EXPECT_EQ(ModeOf(path("real/Quorvel.ini")), 0600u);
    EXPECT_EQ(Entries(path("real")), std::set<std::string>{"Quorvel.ini"});
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"Quorvel.ini", "middle", "real"}));
}

TEST_F(PosixFileSystemTest, ReplaceThroughADanglingLinkCreatesItsTarget) {
    // The relative target counts from the link's folder and not from the current folder, so the
    // new file must appear beside the link.
    ASSERT_EQ(::symlink("target.ini", path("Quorvel.ini").c_str()), 0);
    ASSERT_TRUE(fs->replaceAtomically(path("Quorvel.ini"), "new"));
    struct stat st;
    ASSERT_EQ(::lstat(path("Quorvel.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Read(path("target.ini")), "new");
}

TEST_F(PosixFileSystemTest, ReplaceThroughALinkLoopFails) {
    ASSERT_EQ(::symlink("b", path("a").c_str()), 0);
    ASSERT_EQ(::symlink("a", path("b").c_str()), 0);
    // Each link leads to the other, so there is no final target; following them has to end with
    // ELOOP instead of going on forever.
    Status status = fs->replaceAtomically(path("a"), "x");
    ASSERT_FALSE(status);
    EXPECT_NE(status.message().find(std::strerror(ELOOP)), std::string::npos);
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"a", "b"}));
}

// A write that fails part way, for root too: the file size limit makes the system refuse bytes
// past it. It applies to the whole process, so the replacement runs in a child.
TEST_F(PosixFileSystemTest, ReplaceThatFailsWhileWritingLeavesTheOldFileAndNoTemporary) {
    std::string file = path("Quorvel.ini");
    WriteFile(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit, so it neither returns into the test runner nor flushes output
    // buffers copied from the parent. Its exit code carries the result: 0 for the expected
    // failure, 1 for another outcome, 2 if the limit could not be set.
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // fail the write with EFBIG instead of a signal
        rlimit limit{1024, 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        // 4096 bytes against a limit of 1024: the first 1024 can be written before the system
        // refuses more, so the failure comes with a partly written file to clean up.
        Status status = MakePosixFileSystem()->replaceAtomically(file, std::string(4096, 'n'));
        bool named = !status && status.message().find(file) != std::string::npos &&
                     status.message().find(std::strerror(EFBIG)) != std::string::npos;
        ::_exit(named ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // A child killed by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the replacement did not fail as expected";

    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(ModeOf(file), 0640u);
    EXPECT_EQ(Entries(dir), std::set<std::string>{"Quorvel.ini"});
}

// As another user than root where the test runs as root, so that the permission applies.
TEST_F(PosixFileSystemTest, ReplaceLeavesAReadOnlyFileAsItIs) {
    const uid_t nobody = 65534;
    std::string file = path("Quorvel.ini");
    WriteFile(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    // Root passes permission checks, so the child switches to another user. That user owns the
    // file, which is still read-only to it, and could not enter the folder as mkdtemp made it,
    // with mode 0700.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // the folder itself is writable
    }

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
        Status status = MakePosixFileSystem()->replaceAtomically(file, "new");
        // A rename needs write permission on the folder only, so the system would let a new file
        // take this one's place; the refusal has to come from looking at the file's own
        // permission.
        bool refused = !status && status.message().find(std::strerror(EACCES)) != std::string::npos;
        ::_exit(refused ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "a read-only file was replaced";
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Entries(dir), std::set<std::string>{"Quorvel.ini"});
}

TEST_F(PosixFileSystemTest, ReplaceByRootKeepsTheOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    std::string file = path("Quorvel.ini");
    WriteFile(file, "old");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // A file that root creates belongs to root, so the old owner and group have to be carried over
    // to the new file.
    ASSERT_TRUE(fs->replaceAtomically(file, "new"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace quorvel
