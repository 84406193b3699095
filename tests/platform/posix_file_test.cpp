// The POSIX helpers shared by the file system and the replication engine: the owning descriptor,
// whole writes, the folder of a path and the files removed when a step fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix/PosixFile.h"

namespace quorvel::posix {
namespace {

// Exercises the helpers against real files. Each fixture test works in a temporary directory of
// its own, created in SetUp and removed with its contents in TearDown, so exclusive creates start
// from names that do not exist yet. Results are checked through plain system calls and streams,
// not through the helpers under test. The folder test needs no files and runs without the fixture.
class PosixFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-pf-XXXXXX").string();
        // mkdtemp writes over the six X's in place, so it needs a writable buffer, and dir takes
        // the name only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    static bool Exists(const std::string& p) {
        struct stat st;
        // lstat looks at the name itself, so a symbolic link counts even when its target is gone.
        return ::lstat(p.c_str(), &st) == 0;
    }
    static std::string Read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir;
};

TEST(PosixDirectoryOfTest, NamesTheFolderThatHoldsThePath) {
    struct Case {
        const char* path;
        const char* folder;
    };
    // A bare name lies in ".", and a file in the root gives "/", not an empty string. "x/" gives
    // "x": only the last slash and what follows it are dropped.
    for (const Case& c : {Case{"a.db", "."}, Case{"/a.db", "/"}, Case{"/x/a.db", "/x"},
                          Case{"x/y/a.db", "x/y"}, Case{"x/", "x"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(DirectoryOf(c.path), c.folder);
    }
}

TEST_F(PosixFileTest, ADescriptorClosesOnceAndMovesItsOwnership) {
    FileDescriptor fd(OpenRetrying(path("f"), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(fd.valid());
    // Kept as a plain number, to probe the descriptor after its owner has closed it.
    const int raw = fd.get();
    FileDescriptor moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(fd.close(), 0);  // nothing to close
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(moved.valid());
    // The raw descriptor is really closed: writing to it fails.
    EXPECT_EQ(::write(raw, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    // An exclusive open of an existing file fails and owns nothing.
    FileDescriptor again(OpenRetrying(path("f"), O_WRONLY | O_CREAT | O_EXCL, 0644));
    EXPECT_FALSE(again.valid());
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(PosixFileTest, WriteAllWritesEveryByteOrSaysWhy) {
    // 3 << 20 is 3,145,728 bytes.
    const std::string bytes(3 << 20, 'q');
    {
        FileDescriptor fd(OpenRetrying(path("big"), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(WriteAll(fd.get(), bytes.data(), bytes.size()), 0);
    }
    EXPECT_EQ(Read(path("big")), bytes);
    FileDescriptor readOnly(OpenRetrying(path("big"), O_RDONLY));
    ASSERT_TRUE(readOnly.valid());
    // The error number is itself the result, not -1 with errno set.
    EXPECT_EQ(WriteAll(readOnly.get(), "x", 1), EBADF);
}

TEST_F(PosixFileTest, RemoveOnExitRemovesWhatWasNotKept) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        std::ofstream(path("a")) << "a";
        std::ofstream(path("b")) << "b";
        {
            // The path that was never made must not keep the other two from being removed.
            RemoveOnExit guard({path("a"), path("b"), path("never-made")});
            if (keep) guard.Keep();
        }
        EXPECT_EQ(Exists(path("a")), keep);
        EXPECT_EQ(Exists(path("b")), keep);
    }
}

}  // namespace
}  // namespace quorvel::posix
