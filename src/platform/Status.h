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
    static Status Error(std::string message) { return Status(std::move(message)); }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    // Empty for success; for a failure, a one-line description for people.
    const std::string& message() const { return message_; }

private:
    explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

    bool failed_ = false;
    std::string message_;
};

}  // namespace quorvel
