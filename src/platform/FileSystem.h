// The file system as the tool uses it: existence, length, deletion, whole-file reads, writing
// raw bytes at a position, and replacing a file atomically.
//
// Paths are UTF-8 texts passed to the operating system as they are. Every failure comes back as a
// Status whose message names the path and gives the system's reason. PosixFileSystem is the real
// implementation; tests wrap it (FaultyFileSystem in the simulated platform) to fail chosen calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Status.h"

namespace quorvel {

// A file open for writing raw bytes. Closing is explicit so that its failure can be seen; the
// destructor closes too and drops any error.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Moves the write position to offset bytes from the start.
    virtual Status seek(std::int64_t offset) = 0;
    // Writes all of bytes at the write position and moves the position past them.
    virtual Status write(const std::string& bytes) = 0;
    virtual Status close() = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual bool exists(const std::string& path) = 0;
    // The length in bytes, or nullopt when there is no such file.
    virtual std::optional<std::int64_t> fileSize(const std::string& path) = 0;
    virtual Status remove(const std::string& path) = 0;
    virtual Status readAll(const std::string& path, std::string* contents) = 0;
    // Opens for writing raw bytes, creating the file when missing and keeping what it holds.
    // The write position starts at 0.
    virtual Status openForWrite(const std::string& path, std::unique_ptr<WritableFile>* file) = 0;
    // Replaces the file at path with contents so that at every moment the path names either the
    // old file or the new one, whole: writes a temporary file beside it, flushes it to disk,
    // renames it over the old one and flushes the folder. Keeps the old file's permissions;
    // where path is a symbolic link, replaces the file it points to. On failure the old file is
    // left as it was and no temporary file remains.
    virtual Status replaceAtomically(const std::string& path, const std::string& contents) = 0;

    virtual std::string currentDirectory() = 0;
    virtual Status setCurrentDirectory(const std::string& path) = 0;
};

// The operating system's file system.
std::unique_ptr<FileSystem> MakePosixFileSystem();

}  // namespace quorvel
