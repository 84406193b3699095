// RunLog: the run log LogFile.txt as one synchronization run writes it.
//
// A run opens the log once: it takes the log's length, deletes a log longer than the size limit,
// opens the file (creating it when missing) and places the write position right after the bytes
// it keeps. The run then writes its lines and closes the log. RunLog owns the open file for that
// time; the FileSystem outlives it.
//
// The log is never written over from its first byte. So whatever goes wrong — the length cannot
// be taken, an over-long log cannot be deleted, the file cannot be opened, positioned, written or
// closed — the log takes no further line for the rest of the run (an over-long log that cannot be
// deleted stays as it is), and the failure handler runs once, where the failure is first met.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/FileSystem.h"

namespace quorvel {

class RunLog {
public:
    // A log longer than this is deleted when a run opens it; one of exactly this length stays.
    static constexpr std::int64_t kSizeLimitBytes = 1024 * 1024;

    // onFirstFailure runs at the first failure of this log, and never again.
    RunLog(FileSystem& fileSystem, std::string path, std::function<void()> onFirstFailure);
    ~RunLog();
    RunLog(const RunLog&) = delete;
    RunLog& operator=(const RunLog&) = delete;

    // Takes the length, deletes an over-long log, opens and positions. False on failure.
    bool Open();
    // Writes the bytes at the write position and moves it past them. False when the log takes
    // no lines (never opened, or an earlier step failed) or this write fails.
    bool Write(const std::string& bytes);
    // Closes the file. False when closing fails; true when there was nothing open to close.
    bool Close();

    bool failed() const { return failed_; }

private:
    bool Fail();

    FileSystem& fileSystem_;
    std::string path_;
    std::function<void()> onFirstFailure_;
    std::unique_ptr<WritableFile> file_;
    bool failed_ = false;
};

}  // namespace quorvel
