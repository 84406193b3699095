// Status: the one error type that crosses the platform seam.
//
// Everything below the seam (the operating system, Qt, SQLite) reports failures through a Status
// that carries a human-readable message naming the path or object involved. Nothing above the
// seam sees errno or a raw SQLite result code. A default-constructed Status is success.
#pragma once

#include <string>
#include <utility>

namespace quorvel {

class Status {
public:
    Status() = default;

    static Status Ok() { return Status(); }
    static Status Error(std::string message) { return Status(std::move(message), 0); }
    // A failure of the operating system, with its error number (errno).
    static Status Error(std::string message, int systemError) {
        return Status(std::move(message), systemError);
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    // Empty for success; for a failure, a one-line description for people.
    const std::string& message() const { return message_; }
    // The operating system's error number of the failure (ENOSPC, EACCES...), 0 when the
    // failure has none.
    int systemError() const { return systemError_; }

private:
    Status(std::string message, int systemError)
        : failed_(true), message_(std::move(message)), systemError_(systemError) {}

    bool failed_ = false;
    std::string message_;
    int systemError_ = 0;
};

}  // namespace quorvel
