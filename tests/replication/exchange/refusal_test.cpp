// Exchanges the engine must refuse: each fails with a clear message and leaves both files byte
// for byte as they were.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

// a and b are two replicas of one set with table t; each case spoils the pair its own way.
struct Refusal {
    const char* name;
    std::function<void(const std::string& a, std::string* b, const TempDir& dir)> spoil;
    const char* message;  // a part of the expected error
    StatusCode code = StatusCode::kRefused;
};

void Overwrite(const std::string& path, long offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

const Refusal kRefusals[] = {
    {"missing target",
     [](const std::string&, std::string* b, const TempDir& d) { *b = d.File("nowhere.db"); },
     "no such file", StatusCode::kNotFound},
    {"not a database",
     [](const std::string&, std::string* b, const TempDir& d) {
         *b = d.File("notes.txt");
         std::ofstream(*b) << "these are not the pages you are looking for\n"
                           << std::string(5000, 'x');
     },
     "not an SQLite database", StatusCode::kNotReplica},
    {"damaged database",
     [](const std::string&, std::string* b, const TempDir&) {
         // Scramble the b-tree page header of the schema table on page 1.
         Overwrite(*b, 100, std::string(12, '\xee'));
     },
     "damaged", StatusCode::kDamaged},
    {"not a replica",
     [](const std::string&, std::string* b, const TempDir& d) {
         *b = d.File("plain.db");
         Sql(*b, "CREATE TABLE t(id TEXT PRIMARY KEY, n)");
     },
     "not a replica", StatusCode::kNotReplica},
    {"different sets",
     [](const std::string&, std::string* b, const TempDir& d) {
         *b = d.File("other.db");
         Sql(*b, "CREATE TABLE t(id TEXT PRIMARY KEY, n)");
         MustInit(*b);
     },
     "different replica sets", StatusCode::kOtherSet},
    {"table columns differ",
     [](const std::string&, std::string* b, const TempDir&) {
         Sql(*b, "ALTER TABLE t ADD COLUMN extra");
         MustInit(*b);
     },
     "table t has different columns"},
    {"table only on one side",
     [](const std::string& a, std::string*, const TempDir&) {
         Sql(a, "CREATE TABLE only_here(id TEXT PRIMARY KEY)");
         MustInit(a);
     },
     "only_here"},
    {"table changed without init",
     [](const std::string&, std::string* b, const TempDir&) {
         Sql(*b, "ALTER TABLE t ADD COLUMN extra");
     },
     "replicated table t changed"},
    {"plain file copy of a replica",
     [](const std::string& a, std::string* b, const TempDir& d) {
         *b = d.File("copy.db");
         std::filesystem::copy_file(a, *b);
     },
     "same replica id"},
    {"same file", [](const std::string& a, std::string* b, const TempDir&) { *b = a; },
     "same file"},
    {"same file through a link",
     [](const std::string& a, std::string* b, const TempDir& d) {
         *b = d.File("link.db");
         std::filesystem::create_symlink(a, *b);
     },
     "same file"},
};

class ReplicaRefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sql(a, "CREATE TABLE t(id TEXT PRIMARY KEY, n); INSERT INTO t VALUES ('x', 1)");
        MustInit(a);
        MustClone(a, b);
        // Pending work on both sides, so a refusal that wrote anything would show.
        Sql(a, "INSERT INTO t VALUES ('from-a', 1)");
        Sql(b, "INSERT INTO t VALUES ('from-b', 1)");
    }
    void ExpectRefusedUnchanged(const std::string& target, const std::string& message,
                                StatusCode code) {
        bool targetExists = std::filesystem::exists(target);
        std::string beforeA = ReadBytes(a), beforeB = targetExists ? ReadBytes(target) : "";
        Status st = Exchange(a, target, nullptr);
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.message().find(message), std::string::npos) << st.message();
        EXPECT_EQ(st.message().find('\n'), std::string::npos);
        EXPECT_EQ(st.code(), code) << st.message();
        EXPECT_TRUE(ReadBytes(a) == beforeA);
        EXPECT_EQ(std::filesystem::exists(target), targetExists);
        if (targetExists) {
            EXPECT_TRUE(ReadBytes(target) == beforeB);
        }
    }

    TempDir dir;
    std::string a = dir.File("a.db"), b = dir.File("b.db");
};

TEST_F(ReplicaRefusalTest, EachBadPairFailsClearlyAndTouchesNothing) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        TempDir d;
        std::string x = d.File("a.db"), y = d.File("b.db");
        std::filesystem::copy_file(a, x);
        std::filesystem::copy_file(b, y);
        std::string target = y;
        r.spoil(x, &target, d);
        std::string saveA = a;
        a = x;
        ExpectRefusedUnchanged(target, r.message, r.code);
        a = saveA;
    }
}

TEST_F(ReplicaRefusalTest, AMissingSourceFails) {
    std::string before = ReadBytes(b);
    Status st = Exchange(dir.File("gone.db"), b, nullptr);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("no such file"), std::string::npos) << st.message();
    EXPECT_FALSE(std::filesystem::exists(dir.File("gone.db")));
    EXPECT_TRUE(ReadBytes(b) == before);
}

// Root ignores mode bits, so for root the file is made immutable, which binds root too.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
        if (geteuid() != 0) {
            ::chmod(path_.c_str(), 0444);
            return;
        }
        int fd = ::open(path_.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~ReadOnlyFile() {
        if (immutable_) {
            int fd = ::open(path_.c_str(), O_RDONLY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
        ::chmod(path_.c_str(), 0644);
    }
    bool works() const { return geteuid() != 0 || immutable_; }

private:
    std::string path_;
    bool immutable_ = false;
};

TEST_F(ReplicaRefusalTest, AReadOnlyTargetFails) {
    ReadOnlyFile ro(b);
    if (!ro.works()) GTEST_SKIP() << "cannot make a file read-only for root here";
    int fd = ::open(b.c_str(), O_WRONLY);
    ASSERT_LT(fd, 0) << "the file is still writable";
    ExpectRefusedUnchanged(b, "read-only", StatusCode::kReadOnly);
}

TEST_F(ReplicaRefusalTest, AFullDiskFailsWithBothFilesAsTheyWere) {
    // Enough new data that b must grow.
    Sql(a,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO t SELECT 'row' || i, randomblob(300) FROM n");
    std::string beforeA = ReadBytes(a), beforeB = ReadBytes(b);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No file of this process may grow past b's present size.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = beforeB.size();
        setrlimit(RLIMIT_FSIZE, &lim);
        Status st = Exchange(a, b, nullptr);
        _exit(st.ok() ? 0 : (st.message().find('\n') == std::string::npos ? 3 : 4));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "expected a one-line failure";
    EXPECT_TRUE(ReadBytes(a) == beforeA);
    EXPECT_TRUE(ReadBytes(b) == beforeB);
    Client ca(a), cb(b);
    EXPECT_EQ(ca.One("PRAGMA integrity_check"), "t:ok");
    EXPECT_EQ(cb.One("PRAGMA integrity_check"), "t:ok");
    // With room again the same exchange goes through.
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
}

// In WAL mode even opening a file writes: SQLite creates the -wal and sizes the -shm. On a full
// disk that fails as an I/O error of the -shm; it is reported as a full disk, against the file
// that could not be opened, and the files the failed open created are removed.
TEST_F(ReplicaRefusalTest, AFullDiskInWalModeSaysSoAndLeavesNothingBeside) {
    for (const std::string& p : {a, b}) Sql(p, "PRAGMA journal_mode = WAL");
    for (bool sourceFull : {true, false}) {
        SCOPED_TRACE(sourceFull ? "no room for the source's -shm" : "no room for the target's");
        // Only the file whose -shm is missing needs room: the other's is made beforehand, and
        // kept while a reader holds it open.
        const std::string& full = sourceFull ? a : b;
        Client holder(sourceFull ? b : a);
        holder.Exec("BEGIN; SELECT count(*) FROM t");
        ASSERT_FALSE(std::filesystem::exists(full + "-shm"));
        std::string before = ReadBytes(full);
        std::string resultFile = dir.File("result");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 4096;  // less than one -shm region
            setrlimit(RLIMIT_FSIZE, &lim);
            Status st = Exchange(a, b, nullptr);
            std::ofstream(resultFile) << (st.ok() ? std::string("ok") : st.message());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        holder.Exec("COMMIT");
        std::string message = ReadBytes(resultFile);
        EXPECT_EQ(message, full + ": disk full; nothing was changed");
        EXPECT_FALSE(std::filesystem::exists(full + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(full + "-shm"));
        EXPECT_TRUE(ReadBytes(full) == before);
    }
    MustSync(a, b);
    EXPECT_EQ(Dump(a), Dump(b));
}

TEST_F(ReplicaRefusalTest, CloneNeverOverwritesAndRefusesNonReplicas) {
    std::string before = ReadBytes(b);
    std::string id;
    Status st = Clone(a, b, &id);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("already exists"), std::string::npos) << st.message();
    EXPECT_TRUE(ReadBytes(b) == before);
    Sql(dir.File("plain.db"), "CREATE TABLE z(x)");
    EXPECT_FALSE(Clone(dir.File("plain.db"), dir.File("new.db"), &id).ok());
    EXPECT_FALSE(std::filesystem::exists(dir.File("new.db")));
    // What an interrupted clone leaves behind is refused, not reused: a journal beside the
    // partial copy would be played back onto the next one.
    for (const char* leftover : {".quorvel-partial", ".quorvel-partial-journal"}) {
        SCOPED_TRACE(leftover);
        std::string path = dir.File(std::string("new.db") + leftover);
        std::ofstream(path) << "left over";
        st = Clone(a, dir.File("new.db"), &id);
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.message().find(leftover), std::string::npos) << st.message();
        EXPECT_FALSE(std::filesystem::exists(dir.File("new.db")));
        EXPECT_EQ(ReadBytes(path), "left over");
        std::filesystem::remove(path);
    }
    MustClone(a, dir.File("new.db"));
}

}  // namespace
}  // namespace quorvel::replication::test
