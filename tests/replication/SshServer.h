// The test fixture's face of SshDaemon (tests/sshd/SshDaemon.h): Start() as a gtest assertion.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "SshDaemon.h"

namespace quorvel::replication::test {

// Sets (or, given no value, unsets) an environment variable for one scope and puts back what
// was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) before_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (before_)
            ::setenv(name_, before_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

class SshServer : public SshDaemon {
public:
    ::testing::AssertionResult Start() {
        const std::string failure = SshDaemon::Start();
        if (failure.empty()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure;
    }
};

}  // namespace quorvel::replication::test
