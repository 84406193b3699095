// FaultyFileSystem: the chosen calls fail with a real-looking reason and change nothing; all
// other calls reach the wrapped file system.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/sim/FaultyFileSystem.h"
#include "platform/sim/SimPlatform.h"

namespace quorvel {
namespace {

// Checks the fault-injecting file system against real files in a fresh temporary folder. The
// fixture writes a log and a settings file with known contents; a test sets faults by path, makes
// calls through the wrapper and compares the status and the bytes on disk. Read goes to the
// wrapped file system through base(), so a read fault set by the test cannot hide what the disk
// holds.
class FaultyFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-faulty-XXXXXX";
        // mkdtemp fills in the X's in place, so it needs dir's own buffer, and the file paths can
        // only be built after it.
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        log = dir + "/LogFile.txt";
        ini = dir + "/Quorvel.ini";
        std::ofstream(log) << "old log";
        std::ofstream(ini) << "Interval=10";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string Read(const std::string& file) {
        std::string contents;
        EXPECT_TRUE(faulty.base().readAll(file, &contents));
        return contents;
    }

    FaultyFileSystem faulty;
    std::string dir, log, ini;
};

TEST_F(FaultyFileSystemTest, ChosenCallsFailWithTheSystemsWordingAndChangeNothing) {
    faulty.failRemove("LogFile.txt");
    faulty.failOpenForWrite("LogFile.txt");
    faulty.failRead("Quorvel.ini");
    faulty.failReplace("Quorvel.ini");
    // The folder exists, so the ENOENT expected below comes from the fault and not from the
    // system.
    faulty.failSetCurrentDirectory(dir);

    std::unique_ptr<WritableFile> file;
    std::string contents = "stale";
    struct Case {
        const char* name;
        Status status;
        std::string message;
    };
    // The calls run here, in the order of the list, before the first check, so the checks after
    // the loop see what all five left behind.
    const Case cases[] = {
        {"remove", faulty.remove(log), "cannot delete " + log + ": " + std::strerror(EACCES)},
        {"open", faulty.openForWrite(log, &file),
         "cannot open " + log + ": " + std::strerror(EACCES)},
        {"read", faulty.readAll(ini, &contents),
         "cannot read " + ini + ": " + std::strerror(EACCES)},
        {"replace", faulty.replaceAtomically(ini, "new"),
         "cannot write " + ini + ": " + std::strerror(EACCES)},
        {"chdir", faulty.setCurrentDirectory(dir),
         "cannot change to folder " + dir + ": " + std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.status);
        EXPECT_EQ(c.status.message(), c.message);
    }
    // A failed open hands out no file, and a failed read empties the caller's string instead of
    // leaving "stale" in it.
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(contents, "");
    EXPECT_EQ(Read(log), "old log");
    EXPECT_EQ(Read(ini), "Interval=10");

    // Other paths and other calls pass through.
    EXPECT_TRUE(faulty.exists(log));
    // "Interval=10" has 11 bytes; the read and replace faults on this path do not touch fileSize.
    EXPECT_EQ(faulty.fileSize(ini), 11);
    EXPECT_TRUE(faulty.replaceAtomically(dir + "/other.ini", "x"));
    EXPECT_TRUE(faulty.readAll(log, &contents));
    EXPECT_EQ(contents, "old log");

    faulty.clearFaults();
    EXPECT_TRUE(faulty.remove(log));
    EXPECT_FALSE(faulty.exists(log));
    EXPECT_EQ(faulty.calls().front(), "remove " + log);
}

TEST_F(FaultyFileSystemTest, WritesStopAtTheByteLimitAsOnAFullDisk) {
    faulty.failWriteAfterBytes("LogFile.txt", 5);
    std::unique_ptr<WritableFile> file;
    ASSERT_TRUE(faulty.openForWrite(log, &file));
    ASSERT_TRUE(file->seek(0));
    EXPECT_TRUE(file->write("abc"));
    // "abc" used 3 of the 5 bytes, so only "de" fits. The write fails although part of it reached
    // the file, and "h" then finds no room.
    Status full = file->write("defg");
    EXPECT_FALSE(full);
    EXPECT_EQ(full.message(), "cannot write to " + log + ": " + std::strerror(ENOSPC));
    EXPECT_FALSE(file->write("h"));
    EXPECT_TRUE(file->close());
    EXPECT_EQ(Read(log), "abcdeog");  // what fitted, over the old bytes
}

TEST_F(FaultyFileSystemTest, CloseFaultClosesTheFileAndReportsAFailure) {
    faulty.failClose("LogFile.txt");
    std::unique_ptr<WritableFile> file;
    ASSERT_TRUE(faulty.openForWrite(log, &file));
    // Without a seek, writing starts at byte 0 and covers three of the seven old bytes. They reach
    // the file although close fails, so a failed close does not mean an unchanged file.
    EXPECT_TRUE(file->write("new"));
    EXPECT_FALSE(file->close());
    EXPECT_EQ(Read(log), "new log");
}

TEST_F(FaultyFileSystemTest, PlatformWrapsItsFileSystem) {
    SimPlatform platform;
    FaultyFileSystem& installed = platform.useFaultyFileSystem();
    installed.failRemove("");
    // The fault was set on the returned reference and is met through the platform, since both are
    // the same object.
    EXPECT_FALSE(platform.fileSystem().remove(log));
    EXPECT_TRUE(platform.fileSystem().exists(log));
    EXPECT_EQ(&platform.fileSystem(), &installed);
}

}  // namespace
}  // namespace quorvel
