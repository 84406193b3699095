#include "sync/RunLog.h"

#include <utility>

namespace quorvel {

RunLog::RunLog(FileSystem& fileSystem, std::string path, std::function<void()> onFirstFailure)
    : fileSystem_(fileSystem), path_(std::move(path)), onFirstFailure_(std::move(onFirstFailure)) {}

// A run that ends on an unexpected way out still releases the file; WritableFile's destructor
// closes it and drops any error.
RunLog::~RunLog() = default;

bool RunLog::Open() {
    std::int64_t kept = 0;
    if (fileSystem_.exists(path_)) {
        const std::optional<std::int64_t> size = fileSystem_.fileSize(path_);
        // Without its length the end of the log is unknown, and writing at 0 would overwrite it.
        if (!size) return Fail();
        kept = *size;
        if (kept > kSizeLimitBytes) {
            if (!fileSystem_.remove(path_).ok()) return Fail();
            kept = 0;
        }
    }
    std::unique_ptr<WritableFile> file;
    if (!fileSystem_.openForWrite(path_, &file).ok() || file == nullptr) return Fail();
    file_ = std::move(file);
    if (!file_->seek(kept).ok()) return Fail();
    return true;
}

bool RunLog::Write(const std::string& bytes) {
    if (failed_ || file_ == nullptr) return false;
    if (!file_->write(bytes).ok()) return Fail();
    return true;
}

bool RunLog::Close() {
    if (file_ == nullptr) return true;
    std::unique_ptr<WritableFile> file = std::move(file_);
    if (!file->close().ok()) return Fail();
    return true;
}

bool RunLog::Fail() {
    // After a failure the write position can't be trusted: release the file, take no more lines.
    if (file_ != nullptr) {
        std::unique_ptr<WritableFile> file = std::move(file_);
        file->close();
    }
    if (!failed_) {
        failed_ = true;
        if (onFirstFailure_) onFirstFailure_();
    }
    return false;
}

}  // namespace quorvel
