// FaultyFileSystem: chosen failures over a real file system (see the header).

#include "platform/sim/FaultyFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {

namespace {

// The error number goes in twice, as text in the message and as the status code, so a caller that
// checks the code sees the same errno as from a real failure.
Status Injected(const std::string& what, const std::string& path, int error) {
    return Status::Error(what + " " + path + ": " + std::strerror(error), error);
}

}  // namespace

// A file opened through the wrapper: forwards to the real file and applies the byte limit and
// the close fault that were set when it was opened.
class FaultyWritableFile : public WritableFile {
public:
    // The limit and the close fault are copies taken at opening. The owner is held by reference
    // for its call log, so it must outlive the file.
    FaultyWritableFile(FaultyFileSystem& owner, std::string path,
                       std::unique_ptr<WritableFile> file, std::optional<std::int64_t> limit,
                       bool failClose)
        : owner_(owner),
          path_(std::move(path)),
          file_(std::move(file)),
          limit_(limit),
          failClose_(failClose) {}

    Status seek(std::int64_t offset) override {
        owner_.record("seek", path_);
        return file_->seek(offset);
    }

    Status write(const std::string& bytes) override {
        owner_.record("write", path_);
        if (limit_) {
            // The limit counts bytes written since opening, not the file offset, so a seek back
            // gives no room back. Never below zero, even for a negative limit.
            std::int64_t room = std::max<std::int64_t>(0, *limit_ - written_);
            if (static_cast<std::int64_t>(bytes.size()) > room) {
                // What still fits reaches the real file, as on a disk that fills up. With a limit
                // of 10 and 8 written, a write of 5 bytes stores 2 and returns ENOSPC; the next
                // non-empty write stores nothing.
                if (room > 0) {
                    file_->write(bytes.substr(0, static_cast<size_t>(room)));
                    written_ += room;
                }
                return Injected("cannot write to", path_, ENOSPC);
            }
        }
        Status status = file_->write(bytes);
        if (status) written_ += static_cast<std::int64_t>(bytes.size());
        return status;
    }

    Status close() override {
        owner_.record("close", path_);
        // The real file is closed first, even if a fault is due, and its own error takes
        // precedence over the injected one.
        Status status = file_->close();
        if (status && failClose_) return Injected("cannot close", path_, EIO);
        return status;
    }

private:
    FaultyFileSystem& owner_;
    std::string path_;
    std::unique_ptr<WritableFile> file_;
    std::optional<std::int64_t> limit_;
    bool failClose_;
    std::int64_t written_ = 0;
};

FaultyFileSystem::FaultyFileSystem(std::unique_ptr<FileSystem> base) : base_(std::move(base)) {}

void FaultyFileSystem::failWriteAfterBytes(const std::string& pathPart, std::int64_t bytes) {
    writeLimits_.push_back({pathPart, bytes});
}

// Files already open keep the limit and close fault they were opened with; the call log stays too.
void FaultyFileSystem::clearFaults() {
    removeFaults_.clear();
    readFaults_.clear();
    openFaults_.clear();
    closeFaults_.clear();
    replaceFaults_.clear();
    chdirFaults_.clear();
    writeLimits_.clear();
}

// A fault hits every path that contains its text, with case significant: "a.mdb" also matches
// "data.mdb.bak".
bool FaultyFileSystem::Matches(const std::vector<std::string>& faults, const std::string& path) {
    return std::any_of(faults.begin(), faults.end(), [&](const std::string& part) {
        return path.find(part) != std::string::npos;
    });
}

// Callers log before they look for a fault, so calls made to fail appear in the log as well.
void FaultyFileSystem::record(const std::string& operation, const std::string& path) {
    calls_.push_back(operation + " " + path);
}

bool FaultyFileSystem::exists(const std::string& path) {
    record("exists", path);
    return base_->exists(path);
}

std::optional<std::int64_t> FaultyFileSystem::fileSize(const std::string& path) {
    record("fileSize", path);
    return base_->fileSize(path);
}

Status FaultyFileSystem::remove(const std::string& path) {
    record("remove", path);
    if (Matches(removeFaults_, path)) return Injected("cannot delete", path, EACCES);
    return base_->remove(path);
}

Status FaultyFileSystem::readAll(const std::string& path, std::string* contents) {
    record("readAll", path);
    if (Matches(readFaults_, path)) {
        // Emptied so that the caller cannot take earlier contents for the result of the failed
        // read.
        contents->clear();
        return Injected("cannot read", path, EACCES);
    }
    return base_->readAll(path, contents);
}

Status FaultyFileSystem::openForWrite(const std::string& path,
                                      std::unique_ptr<WritableFile>* file) {
    record("openForWrite", path);
    // The caller's pointer stays null on every failure below.
    file->reset();
    if (Matches(openFaults_, path)) return Injected("cannot open", path, EACCES);
    std::unique_ptr<WritableFile> real;
    Status status = base_->openForWrite(path, &real);
    if (!status) return status;
    std::optional<std::int64_t> limit;
    for (const WriteLimit& l : writeLimits_) {
        if (path.find(l.pathPart) != std::string::npos) {
            // Where several limits match, the smallest holds, whatever their order: 100 and 40
            // give 40. Without a match the file has no limit.
            limit = limit ? std::min(*limit, l.bytes) : l.bytes;
        }
    }
    *file = std::make_unique<FaultyWritableFile>(*this, path, std::move(real), limit,
                                                 Matches(closeFaults_, path));
    return Status::Ok();
}

Status FaultyFileSystem::replaceAtomically(const std::string& path, const std::string& contents) {
    record("replaceAtomically", path);
    // The first matching fault decides the error code. The real file system is not called then, so
    // the old contents stay; write limits play no part here.
    for (const ReplaceFault& fault : replaceFaults_) {
        if (path.find(fault.pathPart) != std::string::npos) {
            return Injected("cannot write", path, fault.error);
        }
    }
    return base_->replaceAtomically(path, contents);
}

std::string FaultyFileSystem::currentDirectory() {
    // Logged without record(), as there is no path to append.
    calls_.push_back("currentDirectory");
    return base_->currentDirectory();
}

Status FaultyFileSystem::setCurrentDirectory(const std::string& path) {
    record("setCurrentDirectory", path);
    if (Matches(chdirFaults_, path)) return Injected("cannot change to folder", path, ENOENT);
    return base_->setCurrentDirectory(path);
}

}  // namespace quorvel
