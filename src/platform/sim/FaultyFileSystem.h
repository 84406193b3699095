// FaultyFileSystem: a file system for tests that fails the calls a test chooses and hands every
// other call to the file system it wraps (which it owns).
//
// A fault names a path by a piece of it: a call fails when its path contains that text (an empty
// text matches every path). The failure is a Status worded like the real file system's, ending in
// the system's reason, e.g. "cannot delete /w/LogFile.txt: Permission denied". Faults stay until
// clearFaults(). Every call is also written to a log that tests can read.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace quorvel {

class FaultyFileSystem : public FileSystem {
public:
    explicit FaultyFileSystem(std::unique_ptr<FileSystem> base = MakePosixFileSystem());

    // remove() fails with EACCES.
    void failRemove(const std::string& pathPart) { removeFaults_.push_back(pathPart); }
    // readAll() fails with EACCES.
    void failRead(const std::string& pathPart) { readFaults_.push_back(pathPart); }
    // openForWrite() fails with EACCES.
    void failOpenForWrite(const std::string& pathPart) { openFaults_.push_back(pathPart); }
    // Files opened for writing take bytes up to the given count in all (counted per opened
    // file); the write that goes past it writes what fits and fails with ENOSPC, as a full disk
    // does, and so does every later write.
    void failWriteAfterBytes(const std::string& pathPart, std::int64_t bytes);
    // close() of a file opened for writing fails with EIO (after closing it).
    void failClose(const std::string& pathPart) { closeFaults_.push_back(pathPart); }
    // replaceAtomically() fails with the error (EACCES unless given) and leaves the file as it
    // was.
    void failReplace(const std::string& pathPart, int error = EACCES) {
        replaceFaults_.push_back(ReplaceFault{pathPart, error});
    }
    // setCurrentDirectory() fails with ENOENT.
    void failSetCurrentDirectory(const std::string& pathPart) { chdirFaults_.push_back(pathPart); }
    void clearFaults();

    // One line per call, "operation path", e.g. "remove /w/LogFile.txt", "write /w/LogFile.txt".
    const std::vector<std::string>& calls() const { return calls_; }
    FileSystem& base() { return *base_; }

    // FileSystem
    bool exists(const std::string& path) override;
    std::optional<std::int64_t> fileSize(const std::string& path) override;
    Status remove(const std::string& path) override;
    Status readAll(const std::string& path, std::string* contents) override;
    Status openForWrite(const std::string& path, std::unique_ptr<WritableFile>* file) override;
    Status replaceAtomically(const std::string& path, const std::string& contents) override;
    std::string currentDirectory() override;
    Status setCurrentDirectory(const std::string& path) override;

private:
    friend class FaultyWritableFile;
    struct ReplaceFault {
        std::string pathPart;
        int error;
    };
    struct WriteLimit {
        std::string pathPart;
        std::int64_t bytes;
    };
    static bool Matches(const std::vector<std::string>& faults, const std::string& path);
    void record(const std::string& operation, const std::string& path);

    std::unique_ptr<FileSystem> base_;
    std::vector<std::string> removeFaults_;
    std::vector<std::string> readFaults_;
    std::vector<std::string> openFaults_;
    std::vector<std::string> closeFaults_;
    std::vector<ReplaceFault> replaceFaults_;
    std::vector<std::string> chdirFaults_;
    std::vector<WriteLimit> writeLimits_;
    std::vector<std::string> calls_;
};

}  // namespace quorvel
